/* Manager, connections over netconns, the poll, wake-ups, timers, strings and buffers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "lwip/dns.h"
#include "lwip/tcpip.h"
#include "mg_net_i.h"
#include "net_arrival.h"

/* Runs the connections, timers and wake-ups of a manager over lwIP netconns. mg_mgr_poll drives
   it: it sleeps on an event flag until there is something to do, then delivers wake-ups, runs due
   timers, serves the connections and last frees those marked closing. Handlers run inside that
   pass; an error just sets is_closing, so a connection stays valid until the pass ends. Received
   bytes gather in recv, and senders append to send for the pass to write out. Other threads get in
   through the locked wake-up queue, the event flag and lwIP's core lock. */
int mg_log_level = MG_LL_INFO;

/* --- Strings and buffers ------------------------------------------------------------------------------- */

struct mg_str mg_str(const char* s) {
    /* A view of the caller's characters, not a copy; NULL gives an empty string. */
    struct mg_str str = {s, s ? strlen(s) : 0};
    return str;
}

struct mg_str mg_str_n(const char* s, size_t n) {
    struct mg_str str = {s, n};
    return str;
}

/* Changes the ASCII letters alone, whatever the locale. */
static char mg_lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? (char)(ch + 'a' - 'A') : ch; }

bool mg_strcaseeq(struct mg_str a, struct mg_str b) {
    if (a.len != b.len) return false;
    for (size_t i = 0; i < a.len; i++) {
        if (mg_lower(a.buf[i]) != mg_lower(b.buf[i])) return false;
    }
    return true;
}

size_t mg_iobuf_add(struct mg_iobuf* io, size_t ofs, const void* data, size_t len) {
    /* An offset past the end means append, so no gap can arise. */
    if (ofs > io->len) ofs = io->len;
    if (io->len + len > io->size) {
        /* The capacity is rounded up to whole MG_IO_SIZE blocks: one byte more than a block takes
           two. Growing moves the data, so pointers into io->buf do not outlive an add. */
        size_t size = (io->len + len + MG_IO_SIZE - 1) / MG_IO_SIZE * MG_IO_SIZE;
        uint8_t* buf = calloc(1, size);
        if (io->len) memcpy(buf, io->buf, io->len);
        free(io->buf);
        io->buf = buf;
        io->size = size;
    }
    if (ofs < io->len) memmove(io->buf + ofs + len, io->buf + ofs, io->len - ofs);
    /* With data NULL the room is made and counted in len but not filled; the receive paths and
       mg_vprintf write into it afterwards. */
    if (data && len) memcpy(io->buf + ofs, data, len);
    io->len += len;
    return len;
}

size_t mg_iobuf_del(struct mg_iobuf* io, size_t ofs, size_t len) {
    if (ofs >= io->len) return 0;
    /* A length past the end is cut to what is there, and the return value is what was really
       removed. The capacity stays for later use. */
    if (len > io->len - ofs) len = io->len - ofs;
    memmove(io->buf + ofs, io->buf + ofs + len, io->len - ofs - len);
    io->len -= len;
    return len;
}

void mg_iobuf_free(struct mg_iobuf* io) {
    free(io->buf);
    io->buf = NULL;
    io->size = io->len = 0;
}

/* --- Events -------------------------------------------------------------------------------------------- */

void mg_call(struct mg_connection* c, int ev, void* ev_data) {
    /* The protocol handler goes first, so it has updated its state by the time the user's handler
       sees the event. Each pointer is read just before its call, as the first handler may change
       them. */
    if (c->pfn) c->pfn(c, ev, ev_data);
    if (c->fn) c->fn(c, ev, ev_data);
}

void mg_error(struct mg_connection* c, const char* format, ...) {
    /* Longer messages are cut to 159 characters. The buffer is on the stack, so a handler that
       wants to keep the text has to copy it. */
    char message[160];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    MG_ERROR(("%lu %s", c->id, message));
    /* Set before the event, so that handlers see the connection as closing and mg_send refuses new
       data. Nothing is freed here; mg_close_marked does that at the end of the poll, which is why
       callers may still touch c afterwards. */
    c->is_closing = true;
    mg_call(c, MG_EV_ERROR, message);
}

/* Runs in the stack's thread (or in a netconn caller's): only the events that mean "something to do".
 * The minus events come from our own reads and writes and would wake the poll for nothing. A connection
 * the listener holds but the poll has not accepted yet still has the stack's "no socket" mark for an
 * argument (it inherits only the callback); its bytes wait for the accept, which serves it at once. */
static void mg_netconn_event(struct netconn* nc, enum netconn_evt evt, u16_t len) {
    (void)len;
    if (evt == NETCONN_EVT_RCVMINUS || evt == NETCONN_EVT_SENDMINUS) return;
    if (nc->callback_arg.socket == -1) return;
    struct mg_mgr_private* mp = netconn_get_callback_arg(nc);
    if (mp) kelo_event_flag_set(mp->flag, MG_FLAG_IO);
}

static const char* mg_lwip_error_text(err_t err) {
    switch (err) {
        case ERR_MEM: return "Out of memory";
        case ERR_TIMEOUT: return "Timed out";
        case ERR_RTE: return "No route to host";
        case ERR_ABRT: return "Connection aborted";
        case ERR_RST: return "Connection reset";
        case ERR_CLSD: return "Connection closed";
        case ERR_CONN: return "Not connected";
        case ERR_USE: return "Address in use";
        case ERR_ISCONN: return "Already connected";
        default: return "Network error";
    }
}

/* --- Resolver ------------------------------------------------------------------------------------------ */

/* Lives apart from its connection: lwIP cannot cancel a lookup, so a connection that goes away first
 * leaves it orphaned and the answer frees it. Its fields are touched only under the core lock. */
struct mg_resolve {
    KeloEventFlag* flag;
    bool done;
    bool ok;
    bool orphan;
    ip_addr_t addr;
};

static void mg_dns_found(const char* name, const ip_addr_t* addr, void* arg) {
    (void)name;
    struct mg_resolve* r = arg;
    /* The connection gave up on this look-up, so the record has no other owner left. */
    if (r->orphan) {
        free(r);
        return;
    }
    r->done = true;
    /* A NULL address means the look-up failed: done is then set and ok stays false. */
    if (addr) {
        r->ok = true;
        r->addr = *addr;
    }
    kelo_event_flag_set(r->flag, MG_FLAG_IO);
}

static void mg_resolve_drop(struct mg_conn_private* p) {
    if (!p->resolve) return;
    LOCK_TCPIP_CORE();
    /* Once done is set the callback has run and the record can go. Before that lwIP still holds
       the pointer, so freeing it would leave the callback writing to freed memory. The core lock
       keeps the answer from arriving between test and mark. */
    if (p->resolve->done) {
        free(p->resolve);
    } else {
        p->resolve->orphan = true;
    }
    UNLOCK_TCPIP_CORE();
    p->resolve = NULL;
}

/* --- UDP ----------------------------------------------------------------------------------------------- */

/* Bound to a port of its own and not connected in the stack, so that every sender's datagrams arrive
 * and the protocol can tell them apart. MG_EV_CONNECT comes in the next poll, as for TCP, once the
 * protocol handler is in place. */
static void mg_udp_start(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    /* Port 0 lets the stack choose a free port. */
    err_t err = netconn_bind(p->nc, IP4_ADDR_ANY, 0);
    if (err != ERR_OK) {
        mg_error(c, "Bind failed: %s", mg_lwip_error_text(err));
        return;
    }
    /* No stack event follows for UDP; mg_has_work sees this flag and keeps the next poll from
       sleeping. */
    c->is_connecting = true;
}

/* One MG_EV_READ per datagram. */
static void mg_udp_read(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    while (!c->is_closing) {
        struct netbuf* nb = NULL;
        err_t err = netconn_recv(p->nc, &nb);
        if (err == ERR_WOULDBLOCK) break;
        if (err != ERR_OK) {
            mg_error(c, "%s", mg_lwip_error_text(err));
            break;
        }
        /* The sender is known from the netbuf alone, so address and port are kept before it is
           deleted. */
        ip_addr_copy(p->rx_addr, *netbuf_fromaddr(nb));
        p->rx_port = netbuf_fromport(nb);
        u16_t size = netbuf_len(nb);
        /* Datagrams are not joined: the buffer is emptied before each one and again after its
           event, so a handler must take what it needs during MG_EV_READ. */
        c->recv.len = 0;
        mg_iobuf_add(&c->recv, 0, NULL, size);
        netbuf_copy(nb, c->recv.buf, size);
        netbuf_delete(nb);
        long n = (long)size;
        mg_call(c, MG_EV_READ, &n);
        c->recv.len = 0;
    }
}

static void mg_udp_write(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    if (c->send.len == 0 || c->is_closing) return;
    /* Whatever has gathered in c->send leaves as one datagram, and its length has to fit the 16
       bits netbuf_ref takes. */
    if (c->send.len > 0xffffu) {
        mg_error(c, "Send failed: %s", "datagram too long");
        return;
    }
    struct netbuf* nb = netbuf_new();
    if (!nb) {
        mg_error(c, "Send failed: %s", mg_lwip_error_text(ERR_MEM));
        return;
    }
    /* The netbuf refers to c->send without copying, so that buffer must not change until
       netconn_sendto has returned. */
    netbuf_ref(nb, c->send.buf, (u16_t)c->send.len);
    err_t err = netconn_sendto(p->nc, nb, &p->addr, p->port);
    netbuf_delete(nb);
    if (err != ERR_OK) {
        mg_error(c, "Send failed: %s", mg_lwip_error_text(err));
        return;
    }
    long n = (long)c->send.len;
    /* Emptied before the event, so that what a handler sends from it starts the next datagram. */
    c->send.len = 0;
    mg_call(c, MG_EV_WRITE, &n);
}

/* --- Connections --------------------------------------------------------------------------------------- */

static void mg_start_connect(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    c->is_resolving = false;
    mg_call(c, MG_EV_RESOLVE, NULL);
    p->nc = netconn_new_with_callback(p->is_udp ? NETCONN_UDP : NETCONN_TCP, mg_netconn_event);
    if (!p->nc) {
        mg_error(c, "No connection available");
        return;
    }
    netconn_set_callback_arg(p->nc, c->mgr->priv);
    /* The poll thread serves all connections, so no call on this netconn may wait for the network. */
    netconn_set_nonblocking(p->nc, 1);
    if (p->is_udp) {
        mg_udp_start(c);
        return;
    }
    err_t err = netconn_connect(p->nc, &p->addr, p->port);
    /* ERR_INPROGRESS is the usual answer of a non-blocking connect; mg_check_connect picks up the
       outcome in a later poll. */
    if (err != ERR_OK && err != ERR_INPROGRESS) {
        mg_error(c, "Connect to %s:%u failed: %s", p->host, p->port, mg_lwip_error_text(err));
        return;
    }
    c->is_connecting = true;
}

static void mg_check_resolve(struct mg_connection* c, uint64_t now) {
    struct mg_conn_private* p = c->priv;
    LOCK_TCPIP_CORE();
    bool done = p->resolve->done;
    bool ok = p->resolve->ok;
    /* Copied under the lock and before mg_resolve_drop, which frees the record. */
    if (ok) p->addr = p->resolve->addr;
    UNLOCK_TCPIP_CORE();
    if (done) {
        mg_resolve_drop(p);
        if (ok) {
            mg_start_connect(c);
        } else {
            mg_error(c, "Failed to resolve %s", p->host);
        }
    } else if (now >= p->resolve_deadline) {
        /* The answer may still come, so this usually orphans the record instead of freeing it. */
        mg_resolve_drop(p);
        mg_error(c, "DNS timeout for %s", p->host);
    }
}

static void mg_check_connect(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    if (p->is_udp) {
        /* A UDP socket has nothing to wait for. The event was held back to this poll so that the
           caller of mg_connect could install its handlers. */
        c->is_connecting = false;
        mg_call(c, MG_EV_CONNECT, NULL);
        return;
    }
    LOCK_TCPIP_CORE();
    /* The stack's thread changes the flag and the pcb, so both are read together under the core
       lock. */
    bool pending = netconn_is_flag_set(p->nc, NETCONN_FLAG_IN_NONBLOCKING_CONNECT);
    bool alive = p->nc->pcb.tcp != NULL;
    UNLOCK_TCPIP_CORE();
    if (pending) return;
    /* netconn_err also clears the stored error, so it is called once and its result kept. */
    err_t err = netconn_err(p->nc);
    c->is_connecting = false;
    /* A pcb that is gone counts as a failure even when no error was left behind; ERR_CONN then
       supplies the text. */
    if (err != ERR_OK || !alive) {
        /* A reset answering the SYN is the stack's way of saying "refused". */
        mg_error(c, "Connect to %s:%u failed: %s", p->host, p->port,
                 err == ERR_RST ? "Connection refused" : mg_lwip_error_text(err == ERR_OK ? ERR_CONN : err));
        return;
    }
    mg_call(c, MG_EV_CONNECT, NULL);
}

/* Moves what the stack has received into c->recv (or the TLS input); returns bytes taken. */
static long mg_read_stack(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    struct mg_iobuf* into = c->is_tls ? &p->raw_in : &c->recv;
    long taken = 0;
    p->rx_blocked = false;
    while (!p->peer_closed && !c->is_closing) {
        /* Tested before each pbuf is taken, so the buffer can pass the limit by part of one pbuf.
           For TLS the decrypted side counts too: while the handler leaves data in c->recv, no more
           records are fetched, and the stack's window holds the peer back. */
        if (into->len >= MG_MAX_RECV_SIZE || c->recv.len >= MG_MAX_RECV_SIZE) {
            p->rx_blocked = true;
            break;
        }
        struct pbuf* pb = NULL;
        err_t err = netconn_recv_tcp_pbuf(p->nc, &pb);
        if (err == ERR_WOULDBLOCK) break;
        if (err == ERR_OK) {
            size_t at = into->len;
            mg_iobuf_add(into, at, NULL, pb->tot_len);
            /* A pbuf may be a chain of pieces; this joins them in the room just added. */
            pbuf_copy_partial(pb, into->buf + at, pb->tot_len, 0);
            taken += pb->tot_len;
            pbuf_free(pb);
        } else if (err == ERR_CLSD) {
            /* An orderly end is no error: the loop stops, bytes already taken still reach the
               handler, and mg_serve marks the connection closing afterwards. */
            p->peer_closed = true;
        } else {
            p->peer_closed = true;
            p->peer_reset = err == ERR_RST || err == ERR_ABRT;
            mg_error(c, "%s", mg_lwip_error_text(err));
        }
    }
    return taken;
}

static void mg_write_stack(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    struct mg_iobuf* out = c->is_tls ? &p->raw_out : &c->send;
    p->tx_blocked = false;
    while (out->len > 0 && !c->is_closing) {
        size_t written = 0;
        /* NETCONN_COPY makes the stack keep its own copy, so the written part can be removed from
           the buffer at once. */
        err_t err = netconn_write_partly(p->nc, out->buf, out->len, NETCONN_COPY | NETCONN_DONTBLOCK, &written);
        if (written > 0) {
            mg_iobuf_del(out, 0, written);
            long n = (long)written;
            /* For TLS these are encrypted bytes, whose number means nothing to the user, so no
               event is raised here. */
            if (!c->is_tls) mg_call(c, MG_EV_WRITE, &n);
        }
        if (err == ERR_WOULDBLOCK || (err == ERR_OK && written == 0)) {
            /* Tells mg_has_work not to spin on the unsent rest; the stack's event, when there is
               room again, wakes the poll. */
            p->tx_blocked = true;
            break;
        }
        if (err != ERR_OK) {
            mg_error(c, "Send failed: %s", mg_lwip_error_text(err));
            break;
        }
    }
}

static void mg_accept_all(struct mg_connection* lc, uint64_t now);

static void mg_serve(struct mg_connection* c, uint64_t now) {
    struct mg_conn_private* p = c->priv;
    if (c->is_listening) {
        mg_accept_all(c, now);
        if (!c->is_closing) mg_call(c, MG_EV_POLL, &now);
        return;
    }
    /* A deadline of 0 means none is set. */
    if (p->deadline && now >= p->deadline && !c->is_closing) {
        mg_error(c, "%s", p->deadline_why);
        return;
    }
    if (c->is_resolving && p->resolve) mg_check_resolve(c, now);
    /* Not an else: a look-up that ends in this pass has started its connect by now, and that may
       already have an outcome. */
    if (!c->is_closing && c->is_connecting) mg_check_connect(c);
    if (c->is_closing || c->is_resolving || c->is_connecting || !p->nc) {
        if (!c->is_closing) mg_call(c, MG_EV_POLL, &now);
        return;
    }
    if (p->is_udp) {
        mg_udp_read(c);
        if (!c->is_closing) mg_call(c, MG_EV_POLL, &now);
        /* Written after the read and poll events, so that datagrams queued by those handlers leave
           in the same pass. */
        mg_udp_write(c);
        if (c->is_draining && c->send.len == 0) c->is_closing = true;
        return;
    }
    long n = mg_read_stack(c);
    /* Replaces the count of raw bytes by what mg_tls_recv reports, so the read event is not raised
       for raw bytes alone. */
    if (c->is_tls && !c->is_closing) n = mg_tls_recv(c);
    if (n > 0 && !c->is_closing) mg_call(c, MG_EV_READ, &n);
    if (!c->is_closing) mg_call(c, MG_EV_POLL, &now);
    /* The order matters: the file fills c->send, TLS turns that into raw_out, and mg_write_stack
       hands the result to the stack, all within one pass. */
    if (p->file_fd && !c->is_closing) mg_http_file_fill(c);
    if (c->is_tls && !c->is_closing) mg_tls_flush(c);
    mg_write_stack(c);
    /* Draining ends when plain bytes, encrypted bytes and a file being sent are all finished. */
    bool out_empty = c->send.len == 0 && p->raw_out.len == 0 && !p->file_fd;
    if (c->is_draining && out_empty) c->is_closing = true;
    /* Bytes still waiting in the TLS input are records not yet complete. */
    if (p->peer_closed) c->is_closing = true;
}

static void mg_close_conn(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    /* Handlers get their last event while the buffers and private data still exist. The caller has
       already taken c off the manager's list. */
    mg_call(c, MG_EV_CLOSE, NULL);
    mg_http_file_end(c);
    mg_resolve_drop(p);
    if (p->nc) {
        /* The closing alert makes sense only after a finished handshake and to a peer that is
           still there. It gets one attempt without waiting; what the stack does not take is
           dropped. */
        if (c->is_tls && !c->is_tls_hs && !p->peer_closed) {
            mg_tls_close_notify(c);
            size_t written = 0;
            if (p->raw_out.len) {
                netconn_write_partly(p->nc, p->raw_out.buf, p->raw_out.len, NETCONN_COPY | NETCONN_DONTBLOCK, &written);
            }
        }
        if (!p->is_udp) netconn_close(p->nc);
        netconn_delete(p->nc);
        p->nc = NULL;
    }
    mg_tls_free(c);
    mg_iobuf_free(&p->raw_in);
    mg_iobuf_free(&p->raw_out);
    mg_iobuf_free(&c->recv);
    mg_iobuf_free(&c->send);
    MG_DEBUG(("%lu closed", c->id));
    free(p);
    free(c);
}

struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    kelo_check(mgr && mgr->priv);
    struct mg_url parsed;
    if (!url || !mg_url_parse(url, &parsed)) {
        MG_ERROR(("invalid URL"));
        return NULL;
    }
    struct mg_connection* c = calloc(1, sizeof(*c));
    struct mg_conn_private* p = calloc(1, sizeof(*p));
    c->priv = p;
    c->mgr = mgr;
    c->id = ++mgr->next_id;
    c->fn = fn;
    c->fn_data = fn_data;
    c->is_client = true;
    /* The private data is zeroed, so the copied host is terminated without writing a NUL. */
    memcpy(p->host, parsed.host.buf, parsed.host.len); /* the parser bounds hosts to 253 characters */
    p->port = parsed.port;
    p->http_body_len = -1;
    p->is_udp = mg_strcaseeq(parsed.scheme, mg_str("udp"));
    /* New connections go to the front, so one opened by a handler during a pass is not reached by
       the loop already running; its first turn comes with the next poll. */
    c->next = mgr->conns;
    mgr->conns = c;
    MG_DEBUG(("%lu connecting to %s:%u", c->id, p->host, p->port));
    mg_call(c, MG_EV_OPEN, NULL);

    c->is_resolving = true;
    if (parsed.is_ip) {
        ipaddr_aton(p->host, &p->addr);
        mg_start_connect(c);
        return c;
    }
    /* The callback may come long after this function has returned, so the record is on the heap
       and refers to the manager's flag, not to the connection. */
    struct mg_resolve* r = calloc(1, sizeof(*r));
    r->flag = mgr->priv->flag;
    LOCK_TCPIP_CORE();
    err_t err = dns_gethostbyname(p->host, &r->addr, mg_dns_found, r);
    UNLOCK_TCPIP_CORE();
    /* The name was known at once: lwIP has filled r->addr and will not call back, so the record
       can be freed here. */
    if (err == ERR_OK) {
        p->addr = r->addr;
        free(r);
        mg_start_connect(c);
    } else if (err == ERR_INPROGRESS) {
        p->resolve = r;
        p->resolve_deadline = mg_millis() + MG_DNS_TIMEOUT_MS;
    } else {
        free(r);
        /* The connection is returned even so, marked closing; its error event has been raised and
           the close event follows in the poll. */
        mg_error(c, "Failed to resolve %s", p->host);
    }
    return c;
}

/* A connection without a netconn: it takes part in polls and can be the target of mg_wakeup, but
   it has no network traffic. */
struct mg_connection* mg_wakeup_conn(struct mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
    kelo_check(mgr && mgr->priv);
    struct mg_connection* c = calloc(1, sizeof(*c));
    struct mg_conn_private* p = calloc(1, sizeof(*p));
    c->priv = p;
    c->mgr = mgr;
    c->id = ++mgr->next_id;
    c->fn = fn;
    c->fn_data = fn_data;
    p->http_body_len = -1;
    c->next = mgr->conns;
    mgr->conns = c;
    mg_call(c, MG_EV_OPEN, NULL);
    return c;
}

bool mg_send(struct mg_connection* c, const void* data, size_t len) {
    if (c->is_closing) return false;
    mg_iobuf_add(&c->send, c->send.len, data, len);
    return true;
}

size_t mg_vprintf(struct mg_connection* c, const char* format, va_list* ap) {
    va_list copy;
    /* The arguments are walked twice, once to measure and once to print, and a va_list can be used
       up only once, hence the copy. */
    va_copy(copy, *ap);
    int n = vsnprintf(NULL, 0, format, copy);
    va_end(copy);
    if (n <= 0) return 0;
    size_t at = c->send.len;
    /* One byte more than the text, since vsnprintf writes a terminator. */
    mg_iobuf_add(&c->send, at, NULL, (size_t)n + 1);
    vsnprintf((char*)c->send.buf + at, (size_t)n + 1, format, *ap);
    c->send.len -= 1; /* the terminator is not sent */
    return (size_t)n;
}

size_t mg_printf(struct mg_connection* c, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    size_t n = mg_vprintf(c, format, &ap);
    va_end(ap);
    return n;
}

/* --- Listeners ---------------------------------------------------------------------------------------- */

struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    kelo_check(mgr && mgr->priv);
    struct mg_url parsed;
    ip_addr_t addr;
    char host[16] = {0};
    /* Listening needs a numeric address. The array holds the longest dotted IPv4 address, 15
       characters, and a terminator. */
    if (!url || !mg_url_parse(url, &parsed) || !parsed.is_ip || parsed.host.len >= sizeof(host)) {
        MG_ERROR(("invalid listening URL"));
        return NULL;
    }
    memcpy(host, parsed.host.buf, parsed.host.len);
    ipaddr_aton(host, &addr);
    struct netconn* nc = netconn_new_with_callback(NETCONN_TCP, mg_netconn_event);
    if (!nc) {
        MG_ERROR(("no connection available to listen on %s", url));
        return NULL;
    }
    netconn_set_callback_arg(nc, mgr->priv);
    err_t err = netconn_bind(nc, &addr, parsed.port);
    if (err == ERR_OK) err = netconn_listen(nc);
    if (err == ERR_OK) {
        /* This has to come after netconn_listen, because lwIP replaces the pcb when a connection
           starts to listen. */
        LOCK_TCPIP_CORE();
        net_arrival_bind_accepted(nc->pcb.tcp);
        UNLOCK_TCPIP_CORE();
    }
    if (err != ERR_OK) {
        MG_ERROR(("listen on %s:%u failed: %s", host, parsed.port, mg_lwip_error_text(err)));
        netconn_delete(nc);
        return NULL;
    }
    /* Makes netconn_accept return at once when nobody is waiting, which is what ends the loop in
       mg_accept_all. */
    netconn_set_nonblocking(nc, 1);
    struct mg_connection* c = calloc(1, sizeof(*c));
    struct mg_conn_private* p = calloc(1, sizeof(*p));
    c->priv = p;
    c->mgr = mgr;
    c->id = ++mgr->next_id;
    c->fn = fn;
    c->fn_data = fn_data;
    c->is_listening = true;
    p->nc = nc;
    p->port = parsed.port;
    p->http_body_len = -1;
    c->next = mgr->conns;
    mgr->conns = c;
    MG_DEBUG(("%lu listening on %s:%u", c->id, host, parsed.port));
    mg_call(c, MG_EV_OPEN, NULL);
    return c;
}

/* Every connection waiting on the listener becomes a connection of the manager with the listener's
 * handlers; each is served once at once, since its first bytes may have come before it was accepted. */
static void mg_accept_all(struct mg_connection* lc, uint64_t now) {
    struct netconn* nc = NULL;
    while (!lc->is_closing && netconn_accept(lc->priv->nc, &nc) == ERR_OK) {
        struct mg_connection* c = calloc(1, sizeof(*c));
        LOCK_TCPIP_CORE(); /* the stack's thread reads the argument in its events */
        netconn_set_callback_arg(nc, lc->mgr->priv);
        net_arrival_name(nc->pcb.tcp, c->rem_netif);
        UNLOCK_TCPIP_CORE();
        netconn_set_nonblocking(nc, 1);
        struct mg_conn_private* p = calloc(1, sizeof(*p));
        c->priv = p;
        c->mgr = lc->mgr;
        c->id = ++lc->mgr->next_id;
        c->fn = lc->fn;
        c->fn_data = lc->fn_data;
        /* The protocol handler and its data are inherited too, so all connections accepted here
           share the listener's pfn_data. */
        c->pfn = lc->pfn;
        c->pfn_data = lc->pfn_data;
        p->nc = nc;
        p->http_body_len = -1;
        ip_addr_t addr;
        u16_t port = 0;
        if (netconn_peer(nc, &addr, &port) == ERR_OK) {
            p->addr = addr;
            c->rem_ip = ip4_addr_get_u32(ip_2_ip4(&addr));
            c->rem_port = port;
        }
        c->next = lc->mgr->conns;
        lc->mgr->conns = c;
        MG_DEBUG(("%lu accepted from %s:%u", c->id, ipaddr_ntoa(&addr), port));
        mg_call(c, MG_EV_OPEN, NULL);
        /* Either event's handler may refuse the connection by marking it closing; the later steps
           are then skipped, and mg_close_marked frees it. */
        if (!c->is_closing) mg_call(c, MG_EV_ACCEPT, NULL);
        if (!c->is_closing) mg_serve(c, now);
    }
}

/* --- Wake-ups ------------------------------------------------------------------------------------------ */

void mg_wakeup_init(struct mg_mgr* mgr) {
    kelo_check(mgr && mgr->priv && !mgr->priv->wakeup_lock);
    mgr->priv->wakeup_lock = kelo_mutex_alloc(KeloMutexTypeNormal);
}

bool mg_wakeup(struct mg_mgr* mgr, unsigned long conn_id, const void* buf, size_t len) {
    kelo_check(mgr && mgr->priv && mgr->priv->wakeup_lock);
    kelo_check(len <= MG_WAKEUP_MAX && (buf || len == 0));
    struct mg_mgr_private* mp = mgr->priv;
    /* Allocated zeroed with one byte to spare, so the copied data is followed by a NUL that len
       does not count. */
    struct mg_wakeup_item* item = calloc(1, sizeof(*item) + len + 1);
    item->conn_id = conn_id;
    item->len = len;
    if (len) memcpy(item->data, buf, len);
    kelo_check(kelo_mutex_acquire(mp->wakeup_lock, KeloWaitForever) == KeloStatusOk);
    /* Appended at the tail, so messages are delivered in the order they were posted. */
    struct mg_wakeup_item** tail = &mp->wakeups;
    while (*tail) tail = &(*tail)->next;
    *tail = item;
    kelo_check(kelo_mutex_release(mp->wakeup_lock) == KeloStatusOk);
    kelo_event_flag_set(mp->flag, MG_FLAG_WAKEUP);
    return true;
}

static void mg_deliver_wakeups(struct mg_mgr* mgr) {
    struct mg_mgr_private* mp = mgr->priv;
    if (!mp->wakeup_lock) return;
    kelo_check(kelo_mutex_acquire(mp->wakeup_lock, KeloWaitForever) == KeloStatusOk);
    /* The whole list is taken over under the lock and delivered without it. A handler may
       therefore call mg_wakeup itself; its message joins the new list and waits for the next poll. */
    struct mg_wakeup_item* items = mp->wakeups;
    mp->wakeups = NULL;
    kelo_check(kelo_mutex_release(mp->wakeup_lock) == KeloStatusOk);
    while (items) {
        struct mg_wakeup_item* item = items;
        items = item->next;
        for (struct mg_connection* c = mgr->conns; c; c = c->next) {
            /* The target is looked up by id and not by pointer, as the connection may have been
               freed since the message was posted. With no match the message is dropped, although
               mg_wakeup returned true. */
            if (c->id == item->conn_id && !c->is_closing) {
                struct mg_str data = {(const char*)item->data, item->len};
                mg_call(c, MG_EV_WAKEUP, &data);
                break;
            }
        }
        free(item);
    }
}

/* --- Timers -------------------------------------------------------------------------------------------- */

struct mg_timer {
    struct mg_timer* next;
    uint64_t period;
    uint64_t expire;
    unsigned flags;
    mg_timer_fn fn; /* NULL: freed while the timers ran */
    void* arg;
};

struct mg_timer* mg_timer_add(struct mg_mgr* mgr, uint64_t period_ms, unsigned flags, mg_timer_fn fn, void* arg) {
    kelo_check(mgr && mgr->priv && fn);
    struct mg_timer* t = calloc(1, sizeof(*t));
    t->period = period_ms;
    t->flags = flags;
    t->fn = fn;
    t->arg = arg;
    /* With MG_TIMER_RUN_NOW the timer is due at the next poll and not inside this call; the period
       then applies to the repeats. */
    t->expire = (flags & MG_TIMER_RUN_NOW) ? mg_millis() : mg_millis() + period_ms;
    t->next = mgr->timers;
    mgr->timers = t;
    return t;
}

void mg_timer_restart(struct mg_timer* timer) {
    /* Fails for a one-shot timer that has fired, even from its own callback: its fn is already
       NULL, and it is freed when the pass ends. */
    kelo_check(timer && timer->fn);
    timer->expire = mg_millis() + timer->period;
}

static void mg_timers_reclaim(struct mg_mgr* mgr) {
    /* at points to the link that leads to t, so the first timer is unlinked just like the others. */
    for (struct mg_timer** at = &mgr->timers; *at;) {
        struct mg_timer* t = *at;
        if (t->fn == NULL) {
            *at = t->next;
            free(t);
        } else {
            at = &t->next;
        }
    }
}

void mg_timer_free(struct mg_mgr* mgr, struct mg_timer* timer) {
    kelo_check(mgr && mgr->priv && timer);
    timer->fn = NULL;
    /* While mg_timers_run walks the list, freeing a node could pull it from under the loop, so the
       timer is just marked. Outside a run it is freed at once. */
    if (mgr->priv->in_timers) {
        mgr->priv->timers_dirty = true;
    } else {
        mg_timers_reclaim(mgr);
    }
}

static void mg_timers_run(struct mg_mgr* mgr, uint64_t now) {
    mgr->priv->in_timers = true;
    /* Timers added by a callback go to the front of the list and so wait for the next poll. */
    for (struct mg_timer* t = mgr->timers; t; t = t->next) {
        if (t->fn == NULL || now < t->expire) continue;
        mg_timer_fn fn = t->fn;
        if (t->flags & MG_TIMER_REPEAT) {
            /* A late poll does not make a repeating timer catch up with a burst. */
            t->expire = now + (t->period ? t->period : 1);
        } else {
            t->fn = NULL;
            mgr->priv->timers_dirty = true;
        }
        fn(t->arg);
    }
    mgr->priv->in_timers = false;
    if (mgr->priv->timers_dirty) {
        mgr->priv->timers_dirty = false;
        mg_timers_reclaim(mgr);
    }
}

/* --- Manager ------------------------------------------------------------------------------------------- */

void mg_mgr_init(struct mg_mgr* mgr) {
    kelo_check(mgr);
    memset(mgr, 0, sizeof(*mgr));
    mgr->priv = calloc(1, sizeof(*mgr->priv));
    mgr->priv->flag = kelo_event_flag_alloc();
}

static void mg_close_marked(struct mg_mgr* mgr) {
    /* This is where connections are freed, apart from the loops that serve them and deliver
       wake-ups, so those can follow c->next after handlers have run. */
    for (struct mg_connection** at = &mgr->conns; *at;) {
        struct mg_connection* c = *at;
        if (c->is_closing) {
            *at = c->next;
            mg_close_conn(c);
            at = &mgr->conns; /* a close handler may have opened or closed others */
        } else {
            at = &c->next;
        }
    }
}

/* Something the poll can do at once, without waiting for the stack. */
static bool mg_has_work(struct mg_mgr* mgr) {
    for (struct mg_connection* c = mgr->conns; c; c = c->next) {
        struct mg_conn_private* p = c->priv;
        if (c->is_closing) return true;
        /* A new UDP connection gets its connect event from the poll itself; no stack event would
           wake it. */
        if (p->is_udp && c->is_connecting) return true;
        if (!p->nc || c->is_connecting) continue;
        /* Reading had stopped at a full buffer and the handler has since made room. The stack
           reported those bytes earlier and may not do so again. */
        if (p->rx_blocked && c->recv.len < MG_MAX_RECV_SIZE) return true;
        if (!p->tx_blocked && p->raw_out.len > 0) return true;
        /* Plain bytes cannot leave during a TLS handshake, so counting them would keep the poll
           from sleeping. */
        if (!p->tx_blocked && c->send.len > 0 && !c->is_tls_hs) return true;
        if (!p->tx_blocked && p->file_fd) return true;
        /* All output has gone, and one more pass is needed to mark the connection closing. */
        if (c->is_draining && c->send.len == 0 && p->raw_out.len == 0) return true;
    }
    return false;
}

void mg_mgr_poll(struct mg_mgr* mgr, int ms) {
    kelo_check(mgr && mgr->priv);
    uint64_t now = mg_millis();
    uint64_t wait = ms > 0 ? (uint64_t)ms : 0;
    for (struct mg_timer* t = mgr->timers; t; t = t->next) {
        if (t->fn == NULL) continue;
        uint64_t until = t->expire > now ? t->expire - now : 0;
        /* The sleep is cut to the earliest due time: with ms 1000 and a timer due in 40, it is 40.
           Something overdue gives 0. */
        if (until < wait) wait = until;
    }
    for (struct mg_connection* c = mgr->conns; c; c = c->next) {
        uint64_t deadline = 0;
        if (c->is_resolving && c->priv->resolve) deadline = c->priv->resolve_deadline;
        /* The earlier of the look-up's and the connection's own deadline counts, with 0 standing
           for none. */
        if (c->priv->deadline && (!deadline || c->priv->deadline < deadline)) deadline = c->priv->deadline;
        if (deadline) {
            uint64_t until = deadline > now ? deadline - now : 0;
            if (until < wait) wait = until;
        }
    }
    if (mg_has_work(mgr)) wait = 0;
    uint32_t bits = kelo_event_flag_wait(mgr->priv->flag, MG_FLAG_IO | MG_FLAG_WAKEUP, KeloFlagWaitAny,
                                         wait ? kelo_ms_to_ticks((uint32_t)wait) : 0);
    /* Read again, since the wait may have taken long and the timers and deadlines are compared
       with this value. */
    now = mg_millis();
    /* An error result, such as a time-out, is not a set of flags, so its bits are not looked at. */
    if (!(bits & KeloFlagError) && (bits & MG_FLAG_WAKEUP)) mg_deliver_wakeups(mgr);
    mg_timers_run(mgr, now);
    /* Each connection is served whichever flag ended the wait, so MG_FLAG_IO needs no test of its
       own. */
    for (struct mg_connection* c = mgr->conns; c; c = c->next) mg_serve(c, now);
    mg_close_marked(mgr);
}

void mg_mgr_free(struct mg_mgr* mgr) {
    kelo_check(mgr && mgr->priv);
    for (struct mg_connection* c = mgr->conns; c; c = c->next) c->is_closing = true;
    /* Connections go before the timers, the queue and the flag, because their close handlers may
       still use the manager. */
    mg_close_marked(mgr);
    mgr->priv->in_timers = false;
    /* Clearing fn marks the remaining timers, and one reclaim then frees them all. Pointers to
       them are invalid from here on. */
    for (struct mg_timer* t = mgr->timers; t; t = t->next) t->fn = NULL;
    mg_timers_reclaim(mgr);
    while (mgr->priv->wakeups) {
        struct mg_wakeup_item* item = mgr->priv->wakeups;
        mgr->priv->wakeups = item->next;
        free(item);
    }
    /* The lock exists only if mg_wakeup_init was called. No other thread may still be posting
       wake-ups by now. */
    if (mgr->priv->wakeup_lock) kelo_mutex_free(mgr->priv->wakeup_lock);
    kelo_event_flag_free(mgr->priv->flag);
    free(mgr->priv);
    mgr->priv = NULL;
}

/* --- Files --------------------------------------------------------------------------------------------- */

struct mg_str mg_file_read(const struct mg_fs* fs, const char* path) {
    struct mg_str result = {NULL, 0};
    void* fd = fs->op(path, MG_FS_READ);
    if (!fd) return result;
    struct mg_iobuf io = {0};
    uint8_t chunk[512];
    size_t n;
    while ((n = fs->rd(fd, chunk, sizeof(chunk))) > 0) mg_iobuf_add(&io, io.len, chunk, n);
    fs->cl(fd);
    /* A file that cannot be opened and an empty one both give a NULL buffer, so the caller cannot
       tell them apart. */
    if (io.len == 0) {
        mg_iobuf_free(&io);
        return result;
    }
    /* Adds a terminator that the returned length leaves out. The buffer passes to the caller, who
       has to free it. */
    mg_iobuf_add(&io, io.len, "", 1);
    result.buf = (const char*)io.buf;
    result.len = io.len - 1;
    return result;
}
