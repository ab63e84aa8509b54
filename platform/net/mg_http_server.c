/* HTTP server: the request parser, the protocol handler of accepted connections, replies, query and path
 * helpers, and file serving streamed through a file table. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "mg_net_i.h"

/* What a streamed file keeps in c->send at most: about two send windows of the stack. */
#define MG_HTTP_STREAM_BUF (8u * MG_IO_SIZE)

/* Turns the bytes of accepted connections into requests, builds replies and serves files without
   loading them whole. The server handler reacts to accept, read and write events, and
   mg_http_serve_requests does the work, carrying its progress between calls in the connection's
   private state. A request is reported at its head and again when its body is complete, then its
   bytes are removed. Serving a file queues the head and leaves the open file on the connection;
   mg_http_file_fill moves it into the send buffer in pieces. While a file is open no further
   request is parsed, so answers keep the order of the requests. */
static const char mg_why_head[] = "HTTP head timeout";
/* The reason also tells which phase the connection is in. It is compared by address, so these two
   arrays must be used and not equal literals. */
static const char mg_why_idle[] = "Idle timeout";

/* --- Request parser ------------------------------------------------------------------------------------ */

int mg_http_parse_request(const char* buf, size_t len, struct mg_http_message* hm) {
    /* Zeroed header slots mark the end of the list for the lookups. */
    memset(hm, 0, sizeof(*hm));
    size_t scan = len < MG_MAX_HTTP_REQUEST_HEAD ? len : MG_MAX_HTTP_REQUEST_HEAD;
    size_t head_len = mg_http_head_length(buf, scan);
    if (head_len == 0) return len >= MG_MAX_HTTP_REQUEST_HEAD ? -1 : 0;
    const char* at = buf;
    const char* end = buf + head_len;

    /* Request line: METHOD SP request-target SP HTTP/1.x */
    struct mg_str line = mg_http_next_line(&at, end);
    const char* sp1 = memchr(line.buf, ' ', line.len);
    if (!sp1 || sp1 == line.buf) return -1;
    hm->method = mg_str_n(line.buf, (size_t)(sp1 - line.buf));
    for (size_t i = 0; i < hm->method.len; i++) {
        if (!mg_http_is_token_char(hm->method.buf[i])) return -1;
    }
    const char* target = sp1 + 1;
    const char* line_end = line.buf + line.len;
    const char* sp2 = memchr(target, ' ', (size_t)(line_end - target));
    if (!sp2 || sp2 == target) return -1;
    /* An origin-form path, or "*" alone; a query without a path names nothing. */
    if (target[0] != '/' && !(target[0] == '*' && sp2 == target + 1)) return -1;
    for (const char* ch = target; ch < sp2; ch++) {
        if (*ch <= 0x20 || *ch >= 0x7f) return -1;
    }
    hm->proto = mg_str_n(sp2 + 1, (size_t)(line_end - sp2 - 1));
    /* The length test comes first, so the bytes read here and on the next line exist. Extra spaces
       in the request line make this part longer and fail here too. */
    if (hm->proto.len != 8 || memcmp(hm->proto.buf, "HTTP/1.", 7) != 0) return -1;
    if (hm->proto.buf[7] != '0' && hm->proto.buf[7] != '1') return -1;
    const char* question = memchr(target, '?', (size_t)(sp2 - target));
    if (question) {
        /* For "/a?x=1" uri is "/a" and query is "x=1". Both are still encoded; decoding is left to
           the helpers further down. */
        hm->uri = mg_str_n(target, (size_t)(question - target));
        hm->query = mg_str_n(question + 1, (size_t)(sp2 - question - 1));
    } else {
        hm->uri = mg_str_n(target, (size_t)(sp2 - target));
        /* An empty query still gets a valid pointer, here to the space behind the target. */
        hm->query = mg_str_n(sp2, 0);
    }
    if (!mg_http_parse_headers(at, end, hm)) return -1;
    hm->head = mg_str_n(buf, head_len);
    hm->message = hm->head;
    hm->body = mg_str_n(buf + head_len, 0);
    return (int)head_len;
}

/* Whether a comma-separated header value holds the token (case-insensitive). */
static bool mg_header_has_token(const struct mg_str* value, const char* token) {
    if (!value) return false;
    struct mg_str wanted = mg_str(token);
    const char* at = value->buf;
    const char* end = value->buf + value->len;
    while (at < end) {
        const char* comma = memchr(at, ',', (size_t)(end - at));
        const char* stop = comma ? comma : end;
        struct mg_str item = mg_str_n(at, (size_t)(stop - at));
        while (item.len && (item.buf[0] == ' ' || item.buf[0] == '\t')) item.buf++, item.len--;
        while (item.len && (item.buf[item.len - 1] == ' ' || item.buf[item.len - 1] == '\t')) item.len--;
        if (mg_strcaseeq(item, wanted)) return true;
        /* Without a comma this steps past end, which ends the loop. */
        at = stop + 1;
    }
    return false;
}

/* The body length of a request, or -1 when its framing is refused: a Transfer-Encoding (only
 * Content-Length frames bodies here), a length that is not a number, or two lengths. */
static long long mg_request_body_length(struct mg_http_message* hm) {
    if (mg_http_get_header(hm, "Transfer-Encoding")) return -1;
    size_t lengths = 0;
    /* mg_http_get_header stops at the first match, so duplicates have to be counted here. Two
       lengths are refused even when they agree. */
    for (size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len; i++) {
        if (mg_strcaseeq(hm->headers[i].name, mg_str("Content-Length"))) lengths++;
    }
    /* Without a length a request has no body. This differs from the client side, where a missing
       length means reading until close. */
    if (lengths == 0) return 0;
    if (lengths > 1) return -1;
    return mg_http_content_length(hm);
}

/* --- Protocol handler ---------------------------------------------------------------------------------- */

static void mg_http_server_handler(struct mg_connection* c, int ev, void* ev_data);

/* Replaces the time limit and its reason together, because the code below reads the reason to
   decide whether a limit may be renewed. */
static void mg_set_deadline(struct mg_connection* c, uint32_t ms, const char* why) {
    c->priv->deadline = mg_millis() + ms;
    c->priv->deadline_why = why;
}

/* Answers a request the server cannot take and closes once the answer is out. */
static void mg_http_refuse(struct mg_connection* c, int status) {
    struct mg_conn_private* p = c->priv;
    mg_http_reply(c, status, "Connection: close\r\n", "%s\n", mg_http_status_reason(status));
    /* Bytes that arrive while the answer drains are dropped by the read handler because of this
       flag. */
    p->http_stop = true;
    /* Clears the request's time limit, which no longer applies once the answer is queued. */
    p->deadline = 0;
    c->is_draining = true;
    c->recv.len = 0;
}

/* A handler may hand the connection to another protocol by changing pfn. This is checked after
   each callback before the HTTP state is used again. */
static bool mg_is_server_http(struct mg_connection* c) { return c->pfn == mg_http_server_handler; }

/* Parses and hands on every complete request in c->recv, one at a time: a request waits while the
 * answer to the one before it is still streaming a file. */
static void mg_http_serve_requests(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    struct mg_http_message hm;
    /* Leaving the loop because of an open file keeps the waiting bytes in c->recv;
       mg_http_file_fill calls back here once the file is finished. */
    while (mg_is_server_http(c) && !c->is_closing && !p->http_stop && !p->file_fd && c->recv.len > 0) {
        if (!p->http_head_done) {
            /* The head limit is set once and not renewed by further reads, so a head sent byte by
               byte still has to finish within MG_HTTP_HEAD_TIMEOUT_MS of its start. */
            if (p->deadline_why != mg_why_head) mg_set_deadline(c, MG_HTTP_HEAD_TIMEOUT_MS, mg_why_head);
            int n = mg_http_parse_request((const char*)c->recv.buf, c->recv.len, &hm);
            if (n < 0) {
                size_t scan = c->recv.len < MG_MAX_HTTP_REQUEST_HEAD ? c->recv.len : MG_MAX_HTTP_REQUEST_HEAD;
                /* The parser gives -1 for both failures. If no empty line is found within the
                   limit the head was too long (431), otherwise its content was bad (400). */
                bool too_long = mg_http_head_length((const char*)c->recv.buf, scan) == 0;
                MG_DEBUG(("%lu refused request: %s", c->id, too_long ? "head too long" : "malformed head"));
                mg_http_refuse(c, too_long ? 431 : 400);
                return;
            }
            if (n == 0) return;
            long long body_len = mg_request_body_length(&hm);
            if (body_len < 0) {
                MG_DEBUG(("%lu refused request: body framing", c->id));
                mg_http_refuse(c, 400);
                return;
            }
            struct mg_str* connection = mg_http_get_header(&hm, "Connection");
            /* The parser accepted exactly 8 bytes, "HTTP/1.0" or "HTTP/1.1", so index 7 is the
               minor version digit. */
            bool http10 = hm.proto.buf[7] == '0';
            p->http_keep_alive =
                http10 ? mg_header_has_token(connection, "keep-alive") : !mg_header_has_token(connection, "close");
            /* The parse results are saved before the callback and survive this call, so a body
               arriving over many reads neither repeats the head event nor parses the head for its
               length again. */
            p->http_head_done = true;
            p->http_head_len = (size_t)n;
            p->http_body_len = body_len;
            /* A body that stops coming is an idle connection. */
            mg_set_deadline(c, MG_HTTP_IDLE_TIMEOUT_MS, mg_why_idle);
            /* The body may be incomplete here. The handler can answer early, or take the
               connection over before the body is collected. */
            if (c->fn) c->fn(c, MG_EV_HTTP_HDRS, &hm);
            if (!mg_is_server_http(c) || c->is_closing) return; /* taken over at head time */
            if (c->is_draining) {
                /* Answered early without taking the connection: what follows is not read. */
                p->http_stop = true;
                return;
            }
            /* Checked after the head event, so a handler that takes over or answers early is not
               bound by this limit. The sum is unsigned long long, so a body length of up to 18
               digits cannot overflow it. */
            if (p->http_head_len + (unsigned long long)p->http_body_len > MG_MAX_RECV_SIZE) {
                mg_error(c, "Request too large");
                return;
            }
        }
        size_t total = p->http_head_len + (size_t)p->http_body_len;
        if (c->recv.len < total) return;
        /* hm may be unset, or point to where the buffer was before it grew, so it is built afresh.
           The head passed once already, so the result is not checked. */
        mg_http_parse_request((const char*)c->recv.buf, c->recv.len, &hm);
        hm.body = mg_str_n((const char*)c->recv.buf + p->http_head_len, (size_t)p->http_body_len);
        hm.message = mg_str_n((const char*)c->recv.buf, total);
        if (c->fn) c->fn(c, MG_EV_HTTP_MSG, &hm);
        /* The request must stay in the buffer until the callback returns, because hm points into
           it. Bytes beyond total are the next request and move to the front. */
        mg_iobuf_del(&c->recv, 0, total);
        p->http_head_done = false;
        p->http_head_len = 0;
        p->http_body_len = -1;
        if (c->is_websocket && !c->is_closing) mg_ws_recv(c); /* frames sent right behind the upgrade */
        if (!mg_is_server_http(c) || c->is_closing) return;
        /* The client expects no further answer on this connection, so any requests behind this one
           are dropped. */
        if (!p->http_keep_alive) {
            p->http_stop = true;
            c->is_draining = true;
            c->recv.len = 0;
            return;
        }
        /* Between requests the idle limit applies. When the next bytes are looked at, the loop
           switches back to the head limit. */
        mg_set_deadline(c, MG_HTTP_IDLE_TIMEOUT_MS, mg_why_idle);
    }
}

static void mg_http_server_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    if (c->is_listening) return;
    struct mg_conn_private* p = c->priv;
    switch (ev) {
        /* The head limit starts at accept, so a peer that connects and sends nothing is covered
           too. */
        case MG_EV_ACCEPT: mg_set_deadline(c, MG_HTTP_HEAD_TIMEOUT_MS, mg_why_head); break;
        case MG_EV_READ:
            if (p->http_stop) {
                c->recv.len = 0;
            } else {
                /* Body bytes renew the idle limit, while a head still being received keeps its
                   fixed one. */
                if (p->http_head_done && p->deadline_why == mg_why_idle) {
                    mg_set_deadline(c, MG_HTTP_IDLE_TIMEOUT_MS, mg_why_idle);
                }
                mg_http_serve_requests(c);
            }
            break;
        case MG_EV_WRITE:
            /* An answer still going out keeps the connection from counting as idle. */
            if (p->deadline_why == mg_why_idle) mg_set_deadline(c, MG_HTTP_IDLE_TIMEOUT_MS, mg_why_idle);
            break;
        default: break;
    }
}

struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    struct mg_connection* c = mg_listen(mgr, url, fn, fn_data);
    /* The handler is set on the listening connection, for which it returns at once. */
    if (c) c->pfn = mg_http_server_handler;
    return c;
}

/* --- Replies ------------------------------------------------------------------------------------------- */

const char* mg_http_status_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

static void mg_io_add_str(struct mg_iobuf* io, const char* s, size_t n) { mg_iobuf_add(io, io->len, s, n); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
/* One conversion, its format checked by the caller. */
static void mg_io_addf(struct mg_iobuf* io, const char* conversion, ...) {
    /* Formatting runs twice, first to measure and then to write. Each run uses up its argument
       list, so the first gets a copy. */
    va_list ap, copy;
    va_start(ap, conversion);
    va_copy(copy, ap);
    int n = vsnprintf(NULL, 0, conversion, copy);
    va_end(copy);
    if (n > 0) {
        size_t at = io->len;
        /* vsnprintf writes a closing zero byte, so room for it is added and then taken off the
           length again. For 42 with "%d", 3 bytes are added and 2 are kept. */
        mg_iobuf_add(io, at, NULL, (size_t)n + 1);
        vsnprintf((char*)io->buf + at, (size_t)n + 1, conversion, ap);
        io->len -= 1;
    }
    va_end(ap);
}
#pragma GCC diagnostic pop

/* Writes the text with its quotes. A zero byte ends the input, so it cannot be part of the string. */
static void mg_io_add_json_string(struct mg_iobuf* io, const char* s) {
    static const char hex[] = "0123456789abcdef";
    mg_io_add_str(io, "\"", 1);
    for (; *s; s++) {
        unsigned char ch = (unsigned char)*s;
        const char* esc = NULL;
        switch (ch) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            default: break;
        }
        if (esc) {
            mg_io_add_str(io, esc, strlen(esc));
        } else if (ch < 0x20) {
            char u[6] = {'\\', 'u', '0', '0', hex[ch >> 4], hex[ch & 15]};
            mg_io_add_str(io, u, sizeof(u));
        } else {
            /* Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is. */
            mg_io_add_str(io, (const char*)&ch, 1);
        }
    }
    mg_io_add_str(io, "\"", 1);
}

/* printf's conversions one by one, plus %m; an unknown conversion is a broken contract. */
static void mg_io_vformat(struct mg_iobuf* io, const char* format, va_list* ap) {
    const char* f = format;
    while (*f) {
        if (*f != '%') {
            const char* pct = strchr(f, '%');
            size_t n = pct ? (size_t)(pct - f) : strlen(f);
            mg_io_add_str(io, f, n);
            f += n;
            continue;
        }
        const char* start = f++;
        if (*f == '%') {
            mg_io_add_str(io, "%", 1);
            f++;
            continue;
        }
        while (*f && strchr("-+ #0", *f)) f++;
        bool star_width = false, star_precision = false;
        int width = 0, precision = 0;
        if (*f == '*') {
            star_width = true;
            /* A star's value comes before the converted argument in the list, width first and then
               precision, so both are read in this order. */
            width = va_arg(*ap, int);
            f++;
        }
        while (*f >= '0' && *f <= '9') f++;
        if (*f == '.') {
            f++;
            if (*f == '*') {
                star_precision = true;
                precision = va_arg(*ap, int);
                f++;
            }
            while (*f >= '0' && *f <= '9') f++;
        }
        int size = 0; /* 1: l, 2: ll, 3: z */
        if (*f == 'l') {
            size = 1;
            if (*++f == 'l') {
                size = 2;
                f++;
            }
        } else if (*f == 'z') {
            size = 3;
            f++;
        }
        char conv = *f;
        /* Fewer than 24 bytes before the conversion letter means at most 24 with it, which fits
           conversion[32] with its zero byte. */
        kelo_check(conv != '\0' && f - start < 24);
        f++;
        char conversion[32];
        memcpy(conversion, start, (size_t)(f - start));
        conversion[f - start] = '\0';
/* Passes on the star values that were read, since vsnprintf sees the stars again in the copied
   conversion. */
#define MG_ADD_ONE(arg)                                        \
    do {                                                       \
        if (star_width && star_precision)                      \
            mg_io_addf(io, conversion, width, precision, arg); \
        else if (star_width)                                   \
            mg_io_addf(io, conversion, width, arg);            \
        else if (star_precision)                               \
            mg_io_addf(io, conversion, precision, arg);        \
        else                                                   \
            mg_io_addf(io, conversion, arg);                   \
    } while (0)
        switch (conv) {
            case 'd':
            case 'i':
                if (size == 0)
                    MG_ADD_ONE(va_arg(*ap, int));
                else if (size == 1)
                    MG_ADD_ONE(va_arg(*ap, long));
                else if (size == 2)
                    MG_ADD_ONE(va_arg(*ap, long long));
                else
                    MG_ADD_ONE(va_arg(*ap, size_t));
                break;
            case 'u':
            case 'x':
            case 'X':
                if (size == 0)
                    MG_ADD_ONE(va_arg(*ap, unsigned));
                else if (size == 1)
                    MG_ADD_ONE(va_arg(*ap, unsigned long));
                else if (size == 2)
                    MG_ADD_ONE(va_arg(*ap, unsigned long long));
                else
                    MG_ADD_ONE(va_arg(*ap, size_t));
                break;
            case 'c':
                kelo_check(size == 0);
                MG_ADD_ONE(va_arg(*ap, int));
                break;
            case 's':
                kelo_check(size == 0);
                MG_ADD_ONE(va_arg(*ap, const char*));
                break;
            case 'm': {
                /* A length of 2 means a bare "%m". It goes to the JSON writer and not to
                   vsnprintf, so flags, width and precision would have no effect. */
                kelo_check(size == 0 && !star_width && !star_precision && f - start == 2);
                const char* text = va_arg(*ap, const char*);
                kelo_check(text != NULL);
                mg_io_add_json_string(io, text);
                break;
            }
            default: kelo_check(false);
        }
#undef MG_ADD_ONE
    }
}

/* The body is formatted first because its length goes into the head. Each line in headers must end
   with CRLF, as Content-Length follows it directly. A null headers adds nothing. */
void mg_http_reply(struct mg_connection* c, int status, const char* headers, const char* body_format, ...) {
    struct mg_iobuf body = {0};
    va_list ap;
    va_start(ap, body_format);
    mg_io_vformat(&body, body_format, &ap);
    va_end(ap);
    mg_printf(c, "HTTP/1.1 %d %s\r\n%sContent-Length: %zu\r\n\r\n", status, mg_http_status_reason(status),
              headers ? headers : "", body.len);
    if (body.len) mg_send(c, body.buf, body.len);
    mg_iobuf_free(&body);
}

/* --- Query variables, URL decoding, globs, paths ------------------------------------------------------- */

static int mg_hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

/* Returns the decoded length, or -1 with dst set to an empty string when an escape is broken or
   dst is too small. The result may hold zero bytes from "%00", so the returned length can exceed
   strlen(dst). */
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, bool form) {
    if (!dst || dst_len == 0) return -1;
    size_t j = 0;
    for (size_t i = 0; i < src_len; i++) {
        char ch = src[i];
        if (ch == '%') {
            /* Both digits must lie inside src: "%4" has length 2 and fails, "%41" has length 3 and
               passes. */
            if (i + 2 >= src_len) {
                dst[0] = '\0';
                return -1;
            }
            int hi = mg_hex_value(src[i + 1]);
            int lo = mg_hex_value(src[i + 2]);
            if (hi < 0 || lo < 0) {
                dst[0] = '\0';
                return -1;
            }
            /* For "%2F" hi is 2 and lo is 15, which gives 47, a slash. */
            ch = (char)(hi * 16 + lo);
            i += 2;
        } else if (form && ch == '+') {
            ch = ' ';
        }
        /* One byte is kept for the closing zero, so a dst of 4 bytes holds 3 characters. */
        if (j + 1 >= dst_len) {
            dst[0] = '\0';
            return -1;
        }
        dst[j++] = ch;
    }
    dst[j] = '\0';
    return (int)j;
}

/* Takes the first variable with the name, ignoring case, and decodes its value. With "a=1&b=x+y"
   and name "b", dst becomes "x y" and the result is 3. A missing name and a value that cannot be
   decoded both give -1. */
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len) {
    if (!dst || dst_len == 0) return -1;
    dst[0] = '\0';
    if (!buf || !buf->buf || !name) return -1;
    struct mg_str wanted = mg_str(name);
    const char* at = buf->buf;
    const char* end = buf->buf + buf->len;
    while (at < end) {
        const char* amp = memchr(at, '&', (size_t)(end - at));
        const char* stop = amp ? amp : end;
        const char* eq = memchr(at, '=', (size_t)(stop - at));
        struct mg_str key = mg_str_n(at, (size_t)((eq ? eq : stop) - at));
        if (mg_strcaseeq(key, wanted)) {
            /* A name without "=" counts as present with an empty value, so the result is 0. */
            const char* value = eq ? eq + 1 : stop;
            return mg_url_decode(value, (size_t)(stop - value), dst, dst_len, true);
        }
        at = stop + 1;
    }
    return -1;
}

/* A wildcard first takes nothing and grows when the rest fails to match. "*.js" does not match
   "a/b.js", because "*" stops at the slash; "#.js" does, after "#" has grown to "a/b". */
bool mg_match(struct mg_str text, struct mg_str pattern) {
    size_t i = 0, j = 0;
    size_t star_text = 0, star_pattern = 0; /* where the last "*" or "#" started; star_pattern 0: none */
    while (i < text.len || j < pattern.len) {
        if (j < pattern.len) {
            char pc = pattern.buf[j];
            if (pc == '*' || pc == '#') {
                star_text = i;
                /* Storing the position behind the wildcard lets 0 stand for none, even when the
                   pattern starts with one. */
                star_pattern = j + 1;
                j++;
                continue;
            }
            if (i < text.len && (pc == '?' || pc == text.buf[i])) {
                i++;
                j++;
                continue;
            }
        }
        /* Let the last wildcard take one more character ("*" never takes a "/"). */
        if (star_pattern && star_text < text.len &&
            (pattern.buf[star_pattern - 1] == '#' || text.buf[star_text] != '/')) {
            star_text++;
            i = star_text;
            j = star_pattern;
            continue;
        }
        return false;
    }
    return true;
}

/* Refuses a path with a ".." segment, while names such as "a..b" pass. Backslashes split segments
   too, since some systems take them as separators. The path must already be decoded, or an escaped
   dot would go unnoticed. */
bool mg_path_is_sane(struct mg_str path) {
    size_t start = 0;
    /* The loop runs one step past the last byte so that a final segment such as in "a/.." is
       checked too. */
    for (size_t i = 0; i <= path.len; i++) {
        if (i == path.len || path.buf[i] == '/' || path.buf[i] == '\\') {
            if (i - start == 2 && path.buf[start] == '.' && path.buf[start + 1] == '.') return false;
            start = i + 1;
        }
    }
    return true;
}

/* --- Files --------------------------------------------------------------------------------------------- */

static const struct {
    const char* ext;
    const char* type;
} mg_mime_table[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"gz", "application/gzip"},
    {"zip", "application/zip"},
};

/* The MIME type of path into out: the caller's "ext=type" pairs first, then the table. */
static void mg_guess_mime(const char* path, const char* custom, char* out, size_t out_len) {
    const char* slash = strrchr(path, '/');
    /* The search starts at the last slash, so a dot in a directory name, as in "/v1.2/readme", is
       not taken for an extension. */
    const char* dot = strrchr(slash ? slash : path, '.');
    struct mg_str ext = dot ? mg_str(dot + 1) : mg_str_n(path, 0);
    for (const char* at = custom; at && *at;) {
        const char* comma = strchr(at, ',');
        const char* stop = comma ? comma : at + strlen(at);
        const char* eq = memchr(at, '=', (size_t)(stop - at));
        if (eq && mg_match(ext, mg_str_n(at, (size_t)(eq - at)))) {
            snprintf(out, out_len, "%.*s", (int)(stop - eq - 1), eq + 1);
            return;
        }
        at = comma ? comma + 1 : stop;
    }
    for (size_t i = 0; i < sizeof(mg_mime_table) / sizeof(mg_mime_table[0]); i++) {
        if (mg_strcaseeq(ext, mg_str(mg_mime_table[i].ext))) {
            snprintf(out, out_len, "%s", mg_mime_table[i].type);
            return;
        }
    }
    snprintf(out, out_len, "%s", "application/octet-stream");
}

/* Closes the file through the table that opened it, then clears the state. Further calls do
   nothing, so it may be called whether or not a file is open. */
void mg_http_file_end(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    if (!p->file_fd) return;
    p->file_fs->cl(p->file_fd);
    p->file_fd = NULL;
    p->file_fs = NULL;
    p->file_left = 0;
}

/* Reads the file in pieces while the send buffer has room. A full buffer ends the call, and a
   later one goes on from file_left. */
void mg_http_file_fill(struct mg_connection* c) {
    struct mg_conn_private* p = c->priv;
    while (p->file_fd && p->file_left > 0 && c->send.len < MG_HTTP_STREAM_BUF) {
        size_t want = p->file_left < MG_IO_SIZE ? p->file_left : MG_IO_SIZE;
        size_t at = c->send.len;
        mg_iobuf_add(&c->send, at, NULL, want);
        size_t got = p->file_fs->rd(p->file_fd, c->send.buf + at, want);
        /* A count larger than the request cannot be a real length, so it is handled as a failed
           read. */
        if (got > want) got = 0;
        /* The buffer grew by the full piece before the read; this cuts it back to the bytes that
           really arrived. */
        c->send.len = at + got;
        if (got == 0) {
            /* The announced length cannot be met: the peer must not take a short body as whole. */
            mg_http_file_end(c);
            mg_error(c, "File read failed");
            return;
        }
        p->file_left -= got;
    }
    if (p->file_fd && p->file_left == 0) {
        /* The file must be closed first, because mg_http_serve_requests does nothing while one is
           open. */
        mg_http_file_end(c);
        mg_http_serve_requests(c);
    }
}

static void mg_http_not_found(struct mg_connection* c, const struct mg_http_serve_opts* opts) {
    mg_http_reply(c, 404, opts->extra_headers, "%s\n", "Not found");
}

/* Queues the response head and hands the open file to the connection; the content follows through
   mg_http_file_fill. Anything that is missing, a directory or cannot be opened gets a 404. */
void mg_http_serve_file(struct mg_connection* c, struct mg_http_message* hm, const char* path,
                        const struct mg_http_serve_opts* opts) {
    kelo_check(c && hm && path && opts && opts->fs);
    struct mg_conn_private* p = c->priv;
    kelo_check(!p->file_fd); /* one file at a time per connection */
    size_t size = 0;
    int flags = opts->fs->st(path, &size, NULL);
    void* fd = (flags != 0 && !(flags & MG_FS_DIR)) ? opts->fs->op(path, MG_FS_READ) : NULL;
    if (!fd) {
        mg_http_not_found(c, opts);
        return;
    }
    char mime[96];
    mg_guess_mime(path, opts->mime_types, mime, sizeof(mime));
    /* The size announced here also becomes file_left, so the stream stops at this length even if
       the file grows meanwhile. */
    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s\r\n", mime, size,
              opts->extra_headers ? opts->extra_headers : "");
    bool head = mg_strcaseeq(hm->method, mg_str("HEAD"));
    /* A HEAD request gets the same head, with the real size, but no content. The file was not
       handed over yet, so it is closed right here. */
    if (head || size == 0) {
        opts->fs->cl(fd);
        return;
    }
    /* From here the connection owns the file, and mg_http_file_end closes it. The file table must
       stay valid until then. */
    p->file_fs = opts->fs;
    p->file_fd = fd;
    p->file_left = size;
}

/* Maps the request path to a file below root_dir. Decoding comes before the checks, so they see
   the same characters as the file system. */
void mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm, const struct mg_http_serve_opts* opts) {
    kelo_check(c && hm && opts && opts->root_dir && opts->fs);
    char decoded[256];
    int n = mg_url_decode(hm->uri.buf, hm->uri.len, decoded, sizeof(decoded), false);
    /* mg_str stops at a zero byte, but the loop below covers all n bytes and refuses one. */
    bool bad = n < 0 || !mg_path_is_sane(mg_str(decoded));
    /* A "%" left after decoding is an escape of an escape; control bytes never name a file. */
    for (int i = 0; !bad && i < n; i++) {
        if ((unsigned char)decoded[i] < 0x20 || decoded[i] == 0x7f || decoded[i] == '%' || decoded[i] == '\\') {
            bad = true;
        }
    }
    if (bad) {
        mg_http_reply(c, 400, opts->extra_headers, "%s\n", "Bad Request");
        return;
    }
    char path[512];
    size_t len = strlen(opts->root_dir);
    while (len && opts->root_dir[len - 1] == '/') len--;
    /* At most 499 bytes of root and path pass. With a slash in front, one behind, and "index.html"
       with its zero byte (11), that makes 512, exactly the size of path. */
    if (len + (size_t)n + sizeof("/index.html") >= sizeof(path)) {
        mg_http_not_found(c, opts);
        return;
    }
    memcpy(path, opts->root_dir, len);
    for (int i = 0; i < n; i++) {
        if (decoded[i] == '/' && len && path[len - 1] == '/') continue; /* "//" runs count as one "/" */
        /* Separates the root from a path without a leading slash, such as "*", so that the two
           names do not run together. */
        if (i == 0 && decoded[0] != '/') path[len++] = '/';
        path[len++] = decoded[i];
    }
    path[len] = '\0';
    int flags = opts->fs->st(path, NULL, NULL);
    if (flags & MG_FS_DIR) {
        /* The slash is added when missing, so both "/docs" and "/docs/" lead to
           "/docs/index.html". */
        if (path[len - 1] != '/') path[len++] = '/';
        memcpy(path + len, "index.html", sizeof("index.html"));
    }
    mg_http_serve_file(c, hm, path, opts);
}
