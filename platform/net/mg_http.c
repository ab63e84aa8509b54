/* HTTP client: the response head parser and the protocol handler of mg_http_connect. */
#include <string.h>

#include "mg_net_i.h"

/* Parses HTTP response heads in place and turns the bytes received on a client connection into
   head and message events. The parsed strings point into the input buffer, so they hold only while
   those bytes stay put. The client handler parses the head once, keeps its length and the body
   length in the connection's private state, and waits for the whole body. It then parses again,
   since the buffer may have moved between reads, reports the message and removes its bytes. The
   request parser shares the line, header and lookup helpers. */
bool mg_http_is_token_char(char ch) {
    /* Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
       unsigned they fail the second. */
    if (ch <= 0x20 || ch >= 0x7f) return false;
    return strchr("()<>@,;:\\\"/[]?={}", ch) == NULL;
}

static struct mg_str mg_trim(struct mg_str s) {
    while (s.len && (s.buf[0] == ' ' || s.buf[0] == '\t')) {
        s.buf++;
        s.len--;
    }
    while (s.len && (s.buf[s.len - 1] == ' ' || s.buf[s.len - 1] == '\t')) s.len--;
    return s;
}

/* Length of the head (up to and including the empty line), 0 when it is not complete yet. */
size_t mg_http_head_length(const char* buf, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (buf[i] != '\n') continue;
        if (i + 1 < len && buf[i + 1] == '\n') return i + 2;
        /* Bare newlines count as well as CRLF. In "A\r\n\r\n" the first newline is at index 2, so
           this returns 5, the full length. */
        if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    }
    return 0;
}

/* The next line of [at, end): its text without the terminator; at moves past it. */
struct mg_str mg_http_next_line(const char** at, const char* end) {
    const char* start = *at;
    const char* nl = memchr(start, '\n', (size_t)(end - start));
    const char* stop = nl ? nl : end;
    *at = nl ? nl + 1 : end;
    size_t len = (size_t)(stop - start);
    if (len && start[len - 1] == '\r') len--;
    return mg_str_n(start, len);
}

/* Stores header lines in order until the empty one. hm must arrive zeroed, because the first slot
   with an empty name is the end mark for mg_http_get_header. On false, hm may be partly filled. */
bool mg_http_parse_headers(const char* at, const char* end, struct mg_http_message* hm) {
    struct mg_str line;
    size_t count = 0;
    for (;;) {
        line = mg_http_next_line(&at, end);
        if (line.len == 0) break;
        /* Folded continuation lines are obsolete and a known smuggling vector. */
        if (line.buf[0] == ' ' || line.buf[0] == '\t') return false;
        const char* colon = memchr(line.buf, ':', line.len);
        /* Refusing an empty name keeps a stored header from looking like the end mark. */
        if (!colon || colon == line.buf) return false;
        struct mg_str name = mg_str_n(line.buf, (size_t)(colon - line.buf));
        for (size_t i = 0; i < name.len; i++) {
            /* A space is no token character, so "Name : x" is refused here too. */
            if (!mg_http_is_token_char(name.buf[i])) return false;
        }
        if (count == MG_MAX_HTTP_HEADERS) return false;
        hm->headers[count].name = name;
        hm->headers[count].value = mg_trim(mg_str_n(colon + 1, (size_t)(line.buf + line.len - colon - 1)));
        count++;
    }
    return true;
}

int mg_http_parse_response(const char* buf, size_t len, struct mg_http_message* hm) {
    memset(hm, 0, sizeof(*hm));
    size_t scan = len < MG_MAX_HTTP_HEAD ? len : MG_MAX_HTTP_HEAD;
    size_t head_len = mg_http_head_length(buf, scan);
    /* No empty line yet: wait for more bytes, unless the limit is already reached and waiting
       cannot help. */
    if (head_len == 0) return len >= MG_MAX_HTTP_HEAD ? -1 : 0;
    const char* at = buf;
    const char* end = buf + head_len;

    /* Status line: HTTP/x.y SP 3DIGIT [SP reason] */
    struct mg_str line = mg_http_next_line(&at, end);
    /* Twelve is the length of the shortest accepted line, such as "HTTP/1.1 200". */
    if (line.len < 12 || memcmp(line.buf, "HTTP/", 5) != 0) return -1;
    const char* sp = memchr(line.buf, ' ', line.len);
    if (!sp) return -1;
    hm->proto = mg_str_n(line.buf, (size_t)(sp - line.buf));
    const char* code = sp + 1;
    size_t left = (size_t)(line.buf + line.len - code);
    if (left < 3) return -1;
    for (int i = 0; i < 3; i++) {
        if (code[i] < '0' || code[i] > '9') return -1;
    }
    if (left > 3 && code[3] != ' ') return -1;
    hm->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (hm->status < 100) return -1;
    /* For "200 OK" left is 6, so the reason is the 2 bytes after the space; for "200" or "200 " it
       is empty. */
    hm->reason = left > 4 ? mg_str_n(code + 4, left - 4) : mg_str_n(code + 3, 0);

    if (!mg_http_parse_headers(at, end, hm)) return -1;
    hm->head = mg_str_n(buf, head_len);
    hm->message = hm->head;
    hm->body = mg_str_n(buf + head_len, 0);
    return (int)head_len;
}

/* Returns the first match, as a pointer into hm, so it must not outlive hm. */
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name) {
    struct mg_str wanted = mg_str(name);
    for (size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len; i++) {
        if (mg_strcaseeq(hm->headers[i].name, wanted)) return &hm->headers[i].value;
    }
    return NULL;
}

long long mg_http_content_length(struct mg_http_message* hm) {
    struct mg_str* value = mg_http_get_header(hm, "Content-Length");
    /* Eighteen digits stay below the long long maximum of about 9.2e18, so the sum below cannot
       overflow. */
    if (!value || value->len == 0 || value->len > 18) return -1;
    long long length = 0;
    for (size_t i = 0; i < value->len; i++) {
        if (value->buf[i] < '0' || value->buf[i] > '9') return -1;
        length = length * 10 + (value->buf[i] - '0');
    }
    return length;
}

static bool mg_http_is_chunked(struct mg_http_message* hm) {
    struct mg_str* te = mg_http_get_header(hm, "Transfer-Encoding");
    return te && !mg_strcaseeq(*te, mg_str("identity"));
}

static void mg_http_client_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    struct mg_conn_private* p = c->priv;
    if (ev != MG_EV_READ && ev != MG_EV_CLOSE) return;
    struct mg_http_message hm;
    /* One read may hold several responses, so this goes on until the buffer is empty, a response
       is incomplete or the handler is detached. */
    while (c->pfn) {
        if (!p->http_head_done) {
            int n = mg_http_parse_response((const char*)c->recv.buf, c->recv.len, &hm);
            if (n < 0) {
                if (ev != MG_EV_CLOSE) mg_error(c, "Invalid HTTP response");
                return;
            }
            if (n == 0) return;
            p->http_head_done = true;
            p->http_head_len = (size_t)n;
            p->http_body_len =
                hm.status == 204 || hm.status == 304 || hm.status < 200 ? 0 : mg_http_content_length(&hm);
            if (c->fn) c->fn(c, MG_EV_HTTP_HDRS, &hm);
            if (!c->pfn || c->is_closing) return; /* detached: the rest is the handler's */
            if (mg_http_is_chunked(&hm)) {
                mg_error(c, "Chunked transfer coding is not supported");
                return;
            }
        }
        size_t have = c->recv.len - p->http_head_len;
        /* With a known length, a close does not complete a short body, and no message event is
           sent for it. */
        bool complete = p->http_body_len >= 0 ? have >= (size_t)p->http_body_len : ev == MG_EV_CLOSE;
        if (!complete) return;
        size_t body = p->http_body_len >= 0 ? (size_t)p->http_body_len : have;
        /* hm is local to this call, so a head parsed during an earlier read has to be parsed
           again. */
        mg_http_parse_response((const char*)c->recv.buf, c->recv.len, &hm);
        hm.body = mg_str_n((const char*)c->recv.buf + p->http_head_len, body);
        hm.message = mg_str_n((const char*)c->recv.buf, p->http_head_len + body);
        if (c->fn) c->fn(c, MG_EV_HTTP_MSG, &hm);
        /* This comes after the callback because hm points into these bytes. Anything behind them
           belongs to the next response. */
        mg_iobuf_del(&c->recv, 0, p->http_head_len + body);
        p->http_head_done = false;
        p->http_head_len = 0;
        p->http_body_len = -1;
        if (ev == MG_EV_CLOSE || c->recv.len == 0) return;
    }
}

struct mg_connection* mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if (c) c->pfn = mg_http_client_handler;
    return c;
}

/* With pfn cleared, the client handler's loop stops and leaves c->recv to the new owner. */
void mg_http_detach(struct mg_connection* c) {
    c->pfn = NULL;
    c->priv->http_head_done = false;
    c->priv->deadline = 0; /* the new owner keeps its own times */
}
