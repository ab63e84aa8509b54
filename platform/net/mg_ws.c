/* WebSocket on the HTTP server: the upgrade, the client frame parser with reassembly, the protocol
 * handler of upgraded connections (PING and CLOSE answered here) and frame sending. */
#include <stdio.h>
#include <string.h>

#include "kelo_check.h"
#include "mbedtls/base64.h"
#include "mbedtls/sha1.h"
#include "mg_net_i.h"

/* The fixed string that the WebSocket standard has the server append to the client's key before
   hashing. */
#define MG_WS_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

/* --- Frame parser -------------------------------------------------------------------------------------- */

void mg_ws_rx_free(struct mg_ws_rx* rx) {
    mg_iobuf_free(&rx->frag);
    rx->frag_op = 0;
    rx->frag_done = false;
}

static bool mg_ws_opcode_known(uint8_t op) {
    return op == WEBSOCKET_OP_CONTINUE || op == WEBSOCKET_OP_TEXT || op == WEBSOCKET_OP_BINARY ||
           op == WEBSOCKET_OP_CLOSE || op == WEBSOCKET_OP_PING || op == WEBSOCKET_OP_PONG;
}

static int mg_ws_fail(uint16_t* close_code, uint16_t code) {
    *close_code = code;
    return -1;
}

/* Returns the bytes the frame took, 0 when more input is needed, or -1 with close_code set. A
   positive result with out->flags 0 is a fragment stored without completing a message. out->data
   points into buf or, for a reassembled message, into rx->frag, which the next call frees. */
int mg_ws_next(struct mg_ws_rx* rx, uint8_t* buf, size_t len, size_t limit, struct mg_ws_message* out,
               uint16_t* close_code) {
    memset(out, 0, sizeof(*out));
    *close_code = 0;
    /* The reassembled message given out by the previous call had to stay alive for its receiver;
       now it can go, and frag_op is cleared for the next one. */
    if (rx->frag_done) mg_ws_rx_free(rx);
    if (len < 2) return 0;
    uint8_t b0 = buf[0];
    uint8_t b1 = buf[1];
    uint8_t op = b0 & 0x0Fu;
    bool fin = (b0 & MG_WS_FIN) != 0;
    bool is_control = (op & 0x08u) != 0;
    /* No extension was agreed, so RSV bits have no meaning. */
    if ((b0 & 0x70u) || !mg_ws_opcode_known(op)) return mg_ws_fail(close_code, MG_WS_CLOSE_PROTOCOL_ERROR);
    if (!(b1 & 0x80u)) return mg_ws_fail(close_code, MG_WS_CLOSE_PROTOCOL_ERROR); /* clients must mask */
    if (is_control && (!fin || (b1 & 0x7Fu) > MG_WS_MAX_CONTROL)) {
        return mg_ws_fail(close_code, MG_WS_CLOSE_PROTOCOL_ERROR);
    }
    /* A nonzero frag_op means a fragmented message is open. A continuation needs one, and a new
       text or binary frame must not start inside one; control frames may come between the
       fragments. */
    if (op == WEBSOCKET_OP_CONTINUE && !rx->frag_op) return mg_ws_fail(close_code, MG_WS_CLOSE_PROTOCOL_ERROR);
    if (!is_control && op != WEBSOCKET_OP_CONTINUE && rx->frag_op) {
        return mg_ws_fail(close_code, MG_WS_CLOSE_PROTOCOL_ERROR);
    }

    size_t head = 2;
    uint64_t payload = b1 & 0x7Fu;
    if (payload == 126) {
        if (len < 4) return 0;
        /* The extended length is big-endian: bytes 01 2C give 300. */
        payload = ((uint64_t)buf[2] << 8) | buf[3];
        head = 4;
    } else if (payload == 127) {
        if (len < 10) return 0;
        payload = 0;
        for (int i = 2; i < 10; i++) payload = (payload << 8) | buf[i];
        if (payload >> 63) return mg_ws_fail(close_code, MG_WS_CLOSE_PROTOCOL_ERROR);
        head = 10;
    }
    const uint8_t* mask = buf + head;
    head += 4;
    /* A frame that cannot fit the receive buffer would never complete. */
    if (payload > limit || head + payload > limit) return mg_ws_fail(close_code, MG_WS_CLOSE_TOO_BIG);
    /* Up to here buf is unchanged, so the same frame can be parsed again from its start when more
       bytes have come. */
    if (len < head + payload) return 0;

    uint8_t* data = buf + head;
    /* Unmasking is done in place and a second pass would mask the data again, so the caller must
       remove the returned bytes before the next call. */
    for (size_t i = 0; i < (size_t)payload; i++) data[i] ^= mask[i & 3u];
    int used = (int)(head + payload);

    if (is_control) {
        /* A CLOSE payload is empty or starts with a two-byte status code, so a single byte is
           malformed. */
        if (op == WEBSOCKET_OP_CLOSE && payload == 1) return mg_ws_fail(close_code, MG_WS_CLOSE_PROTOCOL_ERROR);
        out->data = mg_str_n((const char*)data, (size_t)payload);
        out->flags = (uint8_t)(MG_WS_FIN | op);
        return used;
    }
    if (op != WEBSOCKET_OP_CONTINUE && fin) {
        out->data = mg_str_n((const char*)data, (size_t)payload);
        out->flags = (uint8_t)(MG_WS_FIN | op);
        return used;
    }
    /* The limit also holds for the sum of the fragments, not just for each frame; otherwise many
       small frames could grow the buffer without end. */
    if (rx->frag.len + payload > limit) return mg_ws_fail(close_code, MG_WS_CLOSE_TOO_BIG);
    /* Only the first fragment carries the message type; it is kept for the flags of the finished
       message. */
    if (op != WEBSOCKET_OP_CONTINUE) rx->frag_op = op;
    if (payload) mg_iobuf_add(&rx->frag, rx->frag.len, data, (size_t)payload);
    if (fin) {
        out->data = mg_str_n((const char*)rx->frag.buf, rx->frag.len);
        out->flags = (uint8_t)(MG_WS_FIN | rx->frag_op);
        rx->frag_done = true;
    }
    return used;
}

/* --- Sending ------------------------------------------------------------------------------------------- */

size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op) {
    kelo_check(c->is_websocket);
    kelo_check(op == WEBSOCKET_OP_TEXT || op == WEBSOCKET_OP_BINARY || op == WEBSOCKET_OP_PING ||
               op == WEBSOCKET_OP_PONG || op == WEBSOCKET_OP_CLOSE);
    kelo_check(!(op & 0x08) || len <= MG_WS_MAX_CONTROL);
    struct mg_conn_private* p = c->priv;
    /* No frame may follow a CLOSE. The result 0 tells the caller that nothing was sent. */
    if (p->ws_close_sent) return 0;
    uint8_t head[10];
    size_t head_len = 2;
    head[0] = (uint8_t)(MG_WS_FIN | (unsigned)op);
    /* The shortest length form is used: 300 becomes 126, 01, 2C, and 70000 becomes 127 followed by
       00 00 00 00 00 01 11 70. The mask bit stays clear, as a server's frames are unmasked. */
    if (len < 126) {
        head[1] = (uint8_t)len;
    } else if (len <= 0xFFFFu) {
        head[1] = 126;
        head[2] = (uint8_t)(len >> 8);
        head[3] = (uint8_t)len;
        head_len = 4;
    } else {
        head[1] = 127;
        for (int i = 0; i < 8; i++) head[2 + i] = (uint8_t)((uint64_t)len >> (56 - 8 * i));
        head_len = 10;
    }
    mg_send(c, head, head_len);
    if (len) mg_send(c, buf, len);
    /* Set after sending, since the test above would otherwise hold back the CLOSE itself. */
    if (op == WEBSOCKET_OP_CLOSE) p->ws_close_sent = true;
    return head_len + len;
}

/* Sends CLOSE with the status code (0: none) and closes once it is out; later input is dropped. */
static void mg_ws_close(struct mg_connection* c, uint16_t code) {
    uint8_t payload[2] = {(uint8_t)(code >> 8), (uint8_t)code};
    mg_ws_send(c, payload, code ? sizeof(payload) : 0, WEBSOCKET_OP_CLOSE);
    c->is_draining = true;
}

/* --- Protocol handler ---------------------------------------------------------------------------------- */

void mg_ws_recv(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    /* One read may hold several frames. The conditions are tested again each round because an
       event handler may close the connection or send a CLOSE. */
    while (!c->is_closing && !p->ws_close_sent && c->recv.len > 0) {
        struct mg_ws_message m;
        uint16_t code;
        int n = mg_ws_next(&p->ws_rx, c->recv.buf, c->recv.len, MG_MAX_RECV_SIZE, &m, &code);
        if (n == 0) break;
        if (n < 0) {
            MG_DEBUG(("%lu WebSocket protocol error, closing with %u", c->id, (unsigned)code));
            mg_ws_close(c, code);
            break;
        }
        uint8_t op = MG_WS_OPCODE(m.flags);
        if (m.flags && (op & 0x08u)) {
            /* The handler sees the control frame before the answer goes out. If it sends a CLOSE
               itself, the PONG or second CLOSE below is dropped by mg_ws_send. */
            mg_call(c, MG_EV_WS_CTL, &m);
            if (op == WEBSOCKET_OP_PING) {
                mg_ws_send(c, m.data.buf, m.data.len, WEBSOCKET_OP_PONG);
            } else if (op == WEBSOCKET_OP_CLOSE) {
                uint16_t echo = 0;
                /* The casts to uint8_t keep a signed char from extending its sign: bytes 03 E8
                   give 1000. A CLOSE without a code is echoed without one. */
                if (m.data.len >= 2) echo = (uint16_t)(((uint8_t)m.data.buf[0] << 8) | (uint8_t)m.data.buf[1]);
                mg_ws_close(c, echo);
            }
        } else if (m.flags) {
            mg_call(c, MG_EV_WS_MSG, &m);
        }
        /* Must come after the events and the PONG, since m.data may point into these bytes. A
           handler that needs the data later has to copy it. */
        mg_iobuf_del(&c->recv, 0, (size_t)n);
    }
    /* Drops whatever is left behind a CLOSE, including the frame that caused a protocol error. */
    if (p->ws_close_sent) c->recv.len = 0;
}

static void mg_ws_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    if (ev == MG_EV_READ) {
        mg_ws_recv(c);
    } else if (ev == MG_EV_CLOSE) {
        /* Frees a message whose last fragment never came. */
        mg_ws_rx_free(&c->priv->ws_rx);
    }
}

/* --- Upgrade ------------------------------------------------------------------------------------------- */

bool mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* extra_headers) {
    kelo_check(c && hm && !c->is_websocket);
    struct mg_conn_private* p = c->priv;
    struct mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
    struct mg_str* version = mg_http_get_header(hm, "Sec-WebSocket-Version");
    /* The limit of 64 is the room for the key in text below. */
    if (!key || key->len == 0 || key->len > 64 || !version || !mg_strcaseeq(*version, mg_str("13"))) {
        MG_DEBUG(("%lu refused WebSocket upgrade: %s", c->id, key && key->len ? "version" : "no key"));
        mg_http_reply(c, 400, "Sec-WebSocket-Version: 13\r\nConnection: close\r\n", "%s\n", "Bad Request");
        p->http_stop = true;
        p->deadline = 0;
        c->is_draining = true;
        return false;
    }
    char text[64 + sizeof(MG_WS_GUID)];
    memcpy(text, key->buf, key->len);
    memcpy(text + key->len, MG_WS_GUID, sizeof(MG_WS_GUID) - 1);
    uint8_t digest[20];
    kelo_check(mbedtls_sha1((const unsigned char*)text, key->len + sizeof(MG_WS_GUID) - 1, digest) == 0);
    /* The 20-byte digest becomes 28 base64 characters, which fit with the terminating NUL. */
    unsigned char accept[32];
    size_t accept_len = 0;
    kelo_check(mbedtls_base64_encode(accept, sizeof(accept), &accept_len, digest, sizeof(digest)) == 0);
    /* The blank line that ends the head follows extra_headers directly, so each line in it must
       end with CRLF. */
    mg_printf(c,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: %.*s\r\n%s\r\n",
              (int)accept_len, (const char*)accept, extra_headers ? extra_headers : "");
    /* The request's own bytes are removed by the server after this event; frames behind them are
     * parsed then. */
    c->pfn = mg_ws_handler;
    /* Must be set before the open event, as mg_ws_send checks it and the handler may send at once.
       Those frames go behind the 101 reply, which was sent first. */
    c->is_websocket = true;
    p->http_head_done = false;
    p->deadline = 0;
    mg_call(c, MG_EV_WS_OPEN, hm);
    return true;
}
