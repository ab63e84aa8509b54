/*
 * The networking library: event-driven TCP connections, TLS, HTTP client, URL parsing, timers and
 * wake-ups (client and HTTP server sides, with WebSocket on the server; the MQTT client is in mg_mqtt.h).
 *
 * Contract
 * - A manager (struct mg_mgr) belongs to the thread that called mg_mgr_init: only that thread polls it,
 *   opens connections on it, touches its connections and frees it. That thread must have called
 *   network_init_current_thread first (every netconn call waits on the thread's own semaphore).
 * - Connections run over lwIP's netconn interface in non-blocking mode. The stack's event callback of
 *   every netconn of a manager sets bit MG_FLAG_IO of the manager's one kernel event flag, the resolver
 *   sets MG_FLAG_IO, a wake-up sets MG_FLAG_WAKEUP. mg_mgr_poll(mgr, ms) is a wait on that flag for at
 *   most ms (less when a timer is due), so a poll takes no CPU while nothing happens and works in
 *   virtual time.
 * - mg_wakeup may be called from any thread (not from an interrupt) once the manager's thread has called
 *   mg_wakeup_init: it queues a copy of the data (at most MG_WAKEUP_MAX bytes) and sets the flag; the
 *   manager's thread then delivers MG_EV_WAKEUP to the connection with that id (none: dropped).
 * - Events reach a connection's handler c->fn (and first its protocol handler c->pfn) on the manager's
 *   thread, in this order: MG_EV_OPEN, MG_EV_RESOLVE, MG_EV_CONNECT, MG_EV_TLS_HS (TLS only), then
 *   MG_EV_READ / MG_EV_WRITE / MG_EV_POLL / protocol events, and MG_EV_CLOSE exactly once at the end.
 *   MG_EV_ERROR (ev_data: the message text) comes before the close of a failed connection.
 * - c->recv holds the received (decrypted) bytes not yet consumed: a handler consumes them with
 *   mg_iobuf_del. c->send holds what is still to go out (mg_send, mg_printf); TLS connections hold it
 *   until the handshake is done. Reading stops while c->recv holds MG_MAX_RECV_SIZE bytes.
 * - c->is_draining closes the connection once c->send is empty; c->is_closing closes it at the end of
 *   the current poll.
 * - c->data is the connection's user-data area, zeroed at creation.
 * - HTTP client (mg_http_connect): the protocol handler parses the response head and sends
 *   MG_EV_HTTP_HDRS (ev_data: struct mg_http_message*, body not yet read); a handler that then calls
 *   mg_http_detach gets all further bytes raw as MG_EV_READ. Otherwise the body is collected (by
 *   Content-Length, or up to the close) and MG_EV_HTTP_MSG follows. Chunked bodies are refused.
 * - TLS (mg_tls_init, from the MG_EV_CONNECT handler): TLS 1.2 or 1.3, server certificate verified
 *   against the CA chain given as PEM text, server name required (an IPv4 literal must match an IP
 *   address entry of the certificate). Random numbers come from mg_random's generator through PSA.
 * - The port supplies mg_millis, mg_random, mg_log_prefix and mg_log (and PSA's external random
 *   source); the library keeps the log level mg_log_level.
 * - UDP (a "udp://host:port" URL): connected once the address is known, with no handshake; each
 *   mg_send call's bytes go out as one datagram, each datagram received is one MG_EV_READ (what the
 *   handler leaves in c->recv is dropped before the next one). Datagrams of any sender are delivered:
 *   the protocol above checks the sender.
 * - SNTP client (mg_sntp_connect): see its section.
 * - HTTP server (mg_http_listen): see the server section below; WebSocket: see its section.
 * - Not offered: IPv6, chunked transfer coding, proxies.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "json_limit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Port: what the system supplies ------------------------------------------------------------------- */

uint64_t mg_millis(void);
/* Fills the buffer from the hardware generator; false when the generator failed. */
bool mg_random(void* buf, size_t len);
void mg_log_prefix(int level, const char* file, int line, const char* function);
void mg_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum { MG_LL_NONE, MG_LL_ERROR, MG_LL_INFO, MG_LL_DEBUG, MG_LL_VERBOSE };
extern int mg_log_level;

#define MG_LOG(level, args)                                       \
    do {                                                          \
        if ((level) <= mg_log_level) {                            \
            mg_log_prefix((level), __FILE__, __LINE__, __func__); \
            mg_log args;                                          \
        }                                                         \
    } while (0)
#define MG_ERROR(args) MG_LOG(MG_LL_ERROR, args)
#define MG_INFO(args) MG_LOG(MG_LL_INFO, args)
#define MG_DEBUG(args) MG_LOG(MG_LL_DEBUG, args)
#define MG_VERBOSE(args) MG_LOG(MG_LL_VERBOSE, args)

/* --- Strings and buffers ------------------------------------------------------------------------------- */

struct mg_str {
    const char* buf;
    size_t len;
};

struct mg_str mg_str(const char* s);
struct mg_str mg_str_n(const char* s, size_t n);
/* ASCII case-insensitive equality. */
bool mg_strcaseeq(struct mg_str a, struct mg_str b);

struct mg_iobuf {
    uint8_t* buf;
    size_t size; /* allocated */
    size_t len;  /* used */
};

/* Inserts len bytes at ofs (growing the buffer); returns len. */
size_t mg_iobuf_add(struct mg_iobuf* io, size_t ofs, const void* data, size_t len);
/* Removes len bytes at ofs (clamped to what is there); returns the bytes removed. */
size_t mg_iobuf_del(struct mg_iobuf* io, size_t ofs, size_t len);
void mg_iobuf_free(struct mg_iobuf* io);

/* --- URLs ---------------------------------------------------------------------------------------------- */

/* scheme://host[:port][/path][?query][#fragment]. Schemes and their default ports: http and ws 80,
 * https and wss 443, mqtt 1883, mqtts 8883, ntp 123; tcp needs a port. Refused: a missing or unknown
 * scheme, user info ("user@host"), an empty host, IPv6 literals, a bad dotted IPv4 literal, a port
 * outside 1-65535, a query right after the host ("http://h?q"), any byte below 0x21 or 0x7f (a request
 * line must not be split). */
struct mg_url {
    struct mg_str scheme;
    struct mg_str host;
    uint16_t port;
    struct mg_str uri; /* path and query; "/" when the URL has neither */
    bool is_ssl;
    bool is_ip; /* host is an IPv4 literal */
};

bool mg_url_parse(const char* url, struct mg_url* out);
/* Convenience forms; a refused URL gives an empty host, port 0, uri "/" and false. */
struct mg_str mg_url_host(const char* url);
uint16_t mg_url_port(const char* url);
struct mg_str mg_url_uri(const char* url);
bool mg_url_is_ssl(const char* url);

/* --- Manager, connections, timers ---------------------------------------------------------------------- */

enum {
    MG_EV_ERROR,     /* const char* message */
    MG_EV_OPEN,      /* NULL */
    MG_EV_POLL,      /* uint64_t* now (ms) */
    MG_EV_RESOLVE,   /* NULL: the host's address is known */
    MG_EV_CONNECT,   /* NULL: TCP connected */
    MG_EV_TLS_HS,    /* NULL: TLS handshake done */
    MG_EV_READ,      /* long* bytes added to c->recv */
    MG_EV_WRITE,     /* long* bytes sent */
    MG_EV_CLOSE,     /* NULL */
    MG_EV_HTTP_HDRS, /* struct mg_http_message*: head only */
    MG_EV_HTTP_MSG,  /* struct mg_http_message*: head and body */
    MG_EV_WAKEUP,    /* struct mg_str* data */
    MG_EV_SNTP_TIME, /* uint64_t* Unix time in ms */
    MG_EV_ACCEPT,    /* NULL: a listener's new connection (after MG_EV_OPEN) */
    MG_EV_MQTT_CMD,  /* struct mg_mqtt_message*: a packet other than CONNACK and PUBLISH */
    MG_EV_MQTT_MSG,  /* struct mg_mqtt_message*: a PUBLISH received */
    MG_EV_MQTT_OPEN, /* struct mg_mqtt_message*: the CONNACK (ack: its reason code) */
    MG_EV_WS_OPEN,   /* struct mg_http_message*: the upgrade request, answered with 101 */
    MG_EV_WS_MSG,    /* struct mg_ws_message*: a data message (TEXT or BINARY), reassembled */
    MG_EV_WS_CTL,    /* struct mg_ws_message*: a control frame (PING, PONG or CLOSE) */
    MG_EV_USER,
};

#define MG_FLAG_IO (1u << 0)
#define MG_FLAG_WAKEUP (1u << 1)

/* Room for five pointers: the web server's per-connection callbacks. */
#define MG_DATA_SIZE (5 * sizeof(void*))
#define MG_MAX_RECV_SIZE (256u * 1024u)
/* Buffers grow in steps of one TCP segment. */
#define MG_IO_SIZE 1460u
#define MG_WAKEUP_MAX 1024u
#define MG_DNS_TIMEOUT_MS 5000u

struct mg_connection;
struct mg_mgr;
typedef void (*mg_event_handler_t)(struct mg_connection* c, int ev, void* ev_data);

struct mg_connection {
    struct mg_connection* next;
    struct mg_mgr* mgr;
    unsigned long id;
    struct mg_iobuf recv;
    struct mg_iobuf send;
    mg_event_handler_t fn; /* the user's handler */
    void* fn_data;
    mg_event_handler_t pfn; /* the protocol's handler, called before fn; NULL: raw bytes */
    void* pfn_data;
    char data[MG_DATA_SIZE];
    bool is_client;
    bool is_listening;
    bool is_resolving;
    bool is_connecting;
    bool is_tls;
    bool is_tls_hs; /* handshake in progress */
    bool is_draining;
    bool is_closing;
    bool is_websocket; /* upgraded: frames, no more HTTP */
    uint32_t rem_ip;              /* the peer's IPv4 address, network byte order (accepted connections) */
    uint16_t rem_port;            /* the peer's port */
    char rem_netif[2];            /* the interface it arrived on ("lo", "EX", ...; 0 0: unknown) */
    struct mg_conn_private* priv; /* the library's own state */
};

struct mg_timer;
typedef void (*mg_timer_fn)(void* arg);
enum { MG_TIMER_ONCE = 0, MG_TIMER_REPEAT = 1, MG_TIMER_RUN_NOW = 2 };

struct mg_mgr {
    struct mg_connection* conns;
    struct mg_timer* timers;
    unsigned long next_id;
    struct mg_mgr_private* priv;
};

void mg_mgr_init(struct mg_mgr* mgr);
/* Closes every connection (each gets MG_EV_CLOSE) and frees the manager's resources. */
void mg_mgr_free(struct mg_mgr* mgr);
/* Waits up to ms for activity (or the next timer), then serves every connection and due timer once. */
void mg_mgr_poll(struct mg_mgr* mgr, int ms);

/* A TCP client connection to url (its scheme gives the default port); NULL when the URL is refused. */
struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
bool mg_send(struct mg_connection* c, const void* data, size_t len);
size_t mg_printf(struct mg_connection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t mg_vprintf(struct mg_connection* c, const char* format, va_list* ap);
/* Sends MG_EV_ERROR with the message and marks the connection to close. */
void mg_error(struct mg_connection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* A connection on no socket: it gets MG_EV_OPEN, MG_EV_POLL, MG_EV_WAKEUP and MG_EV_CLOSE only, and is
 * the address other threads hand work to through mg_wakeup. */
struct mg_connection* mg_wakeup_conn(struct mg_mgr* mgr, mg_event_handler_t fn, void* fn_data);

/* Opens the manager's wake-up channel (on the manager's thread, before any mg_wakeup). */
void mg_wakeup_init(struct mg_mgr* mgr);
/* From any thread: data for the connection with id conn_id of mgr (dropped when it is gone). More than
 * MG_WAKEUP_MAX bytes, or a manager without its channel, is a broken contract. */
bool mg_wakeup(struct mg_mgr* mgr, unsigned long conn_id, const void* buf, size_t len);

/* Timers run on the manager's thread inside mg_mgr_poll. */
struct mg_timer* mg_timer_add(struct mg_mgr* mgr, uint64_t period_ms, unsigned flags, mg_timer_fn fn, void* arg);
void mg_timer_free(struct mg_mgr* mgr, struct mg_timer* timer);
/* The timer's next expiry becomes one period from now. */
void mg_timer_restart(struct mg_timer* timer);

/* --- TLS ----------------------------------------------------------------------------------------------- */

struct mg_tls_opts {
    struct mg_str ca;   /* PEM text of the trusted authorities */
    struct mg_str name; /* expected server name (required) */
};

/* Starts TLS on a client connection (call it from the MG_EV_CONNECT handler). A failure is reported
 * through MG_EV_ERROR and closes the connection. */
void mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts);

/* --- HTTP ---------------------------------------------------------------------------------------------- */

#define MG_MAX_HTTP_HEADERS 30
#define MG_MAX_HTTP_HEAD (16u * 1024u)

struct mg_http_header {
    struct mg_str name;
    struct mg_str value;
};

struct mg_http_message {
    struct mg_str head;   /* status or request line and header lines, with the blank line */
    struct mg_str method; /* requests: "GET" */
    struct mg_str uri;    /* requests: the path, without the query */
    struct mg_str query;  /* requests: what follows "?" (empty when none) */
    struct mg_str proto;  /* "HTTP/1.1" */
    int status;           /* 100-999 */
    struct mg_str reason; /* "Not Found" */
    struct mg_http_header headers[MG_MAX_HTTP_HEADERS];
    struct mg_str body;
    struct mg_str message; /* head and body */
};

/* Parses a response head from buf: its length when complete, 0 when more bytes are needed, -1 when it
 * is not a response head (bad status line, a header line without a colon, too many headers, a head
 * longer than MG_MAX_HTTP_HEAD). */
int mg_http_parse_response(const char* buf, size_t len, struct mg_http_message* hm);
/* The first header of that name (case-insensitive), or NULL. */
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name);
/* The Content-Length of the message, or -1 when there is none or it is not a number. */
long long mg_http_content_length(struct mg_http_message* hm);

/* An HTTP client connection: mg_connect with the response parser as protocol handler. */
struct mg_connection* mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
/* From the MG_EV_HTTP_HDRS handler: stop parsing; what follows arrives raw as MG_EV_READ. The head's
 * bytes are still in c->recv and the handler removes them. */
void mg_http_detach(struct mg_connection* c);

/* --- SNTP client --------------------------------------------------------------------------------------- */

/* An SNTP client over UDP ("udp://host:port"): once connected it sends one client request, and the first
 * datagram that comes back ends the connection. An answer that passes mg_sntp_parse, from the server's
 * address and port, gives MG_EV_SNTP_TIME; any other datagram gives MG_EV_ERROR "invalid SNTP answer".
 * NULL when the URL is refused. */
struct mg_connection* mg_sntp_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

#define MG_SNTP_PACKET_SIZE 48u

/* The Unix time in ms of a server answer to our request whose transmit timestamp was sent (the
 * timestamp's 64 bits as they stand on the wire, most significant byte first), or -1 unless: at least
 * 48 bytes, mode 4 (server), version 3 or 4, stratum 1-15, leap indicator not 3 (unsynchronised), the
 * originate timestamp equal to sent, a non-zero transmit timestamp, and a time in the years 2000-2099. */
int64_t mg_sntp_parse(const uint8_t* buf, size_t len, uint64_t sent);
/* --- HTTP server ---------------------------------------------------------------------------------------
 * mg_http_listen opens a listener; each accepted connection gets MG_EV_OPEN, MG_EV_ACCEPT, then for each
 * request MG_EV_HTTP_HDRS (head only, body not yet read) and MG_EV_HTTP_MSG (head and body, by
 * Content-Length only; no length means no body). A HDRS or MSG handler that calls mg_http_detach takes
 * the connection over: later bytes arrive raw as MG_EV_READ and no further request is parsed (at HDRS
 * the head is still in c->recv for the handler to remove; at MSG the library removes the message). Requests on a
 * keep-alive connection are answered in order; "Connection: close" and HTTP/1.0 (without "Connection:
 * keep-alive") close the connection once the answer is out.
 * Limits: a head longer than MG_MAX_HTTP_REQUEST_HEAD gets 431 and a close; a malformed head or one with
 * Transfer-Encoding gets 400 and a close; a head not complete MG_HTTP_HEAD_TIMEOUT_MS after its first
 * byte (or after the accept), and a connection idle MG_HTTP_IDLE_TIMEOUT_MS after its last answer (or
 * its body's last bytes) are closed; a request whose head and body cannot fit in MG_MAX_RECV_SIZE is closed with an
 * error. */

#define MG_MAX_HTTP_REQUEST_HEAD (8u * 1024u)
#define MG_HTTP_HEAD_TIMEOUT_MS 10000u
#define MG_HTTP_IDLE_TIMEOUT_MS 30000u

/* Listens on url ("http://0.0.0.0", port 80 unless given); NULL when the URL is refused or the port is
 * taken. */
struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

/* Parses a request head from buf: its length when complete, 0 when more bytes are needed, -1 when it is
 * not a request head (bad request line, a target other than a path or "*", a header line without a
 * colon, too many headers, a head longer than MG_MAX_HTTP_REQUEST_HEAD). */
int mg_http_parse_request(const char* buf, size_t len, struct mg_http_message* hm);

/* Sends a reply: "HTTP/1.1 status reason", the caller's header lines (each ending in "\r\n"; may be
 * NULL), Content-Length, the body. The body format knows the printf conversions d i u x c s and %%,
 * with the length modifiers l ll z, a width or precision ("*" included), and %m: a const char* printed as
 * a quoted, escaped JSON string. Text built at run time goes in as an argument, never as the format. */
void mg_http_reply(struct mg_connection* c, int status, const char* headers, const char* body_format, ...);
/* The standard reason phrase of a status ("OK", "Not Found"; "" when unknown). */
const char* mg_http_status_reason(int status);

/* Decodes %XX escapes (and "+" as a blank when form is true) into dst with its terminator: the length,
 * or -1 when an escape is malformed or the result does not fit. */
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, bool form);
/* The URL-decoded value of variable name in a query or form body ("a=1&b=2"): its length, or -1 when the
 * variable is absent, malformed or does not fit (dst is then ""). */
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len);
/* Glob match of the whole text: "*" matches a run of characters without "/", "#" matches the rest,
 * "?" one character; everything else matches itself. */
bool mg_match(struct mg_str text, struct mg_str pattern);
/* False when the path has a ".." component ("/" and "\\" both separate components). */
bool mg_path_is_sane(struct mg_str path);

struct mg_http_serve_opts {
    const char* root_dir;      /* serve_dir: the folder; serve_file: unused */
    const char* mime_types;    /* extra "ext=type" pairs, comma separated ("*" matches any extension) */
    const char* extra_headers; /* header lines added to every reply; may be NULL */
    const struct mg_fs* fs;    /* the file system to read through */
};

/* Serves one file: 200 with its MIME type and Content-Length, the body streamed as the connection
 * drains (HEAD: no body); 404 when it cannot be opened. */
void mg_http_serve_file(struct mg_connection* c, struct mg_http_message* hm, const char* path,
                        const struct mg_http_serve_opts* opts);
/* Serves the request's path below root_dir: the path is URL-decoded ("//" runs count as one "/"); a
 * malformed escape, a control byte or a ".." component gets 400; a folder serves its index.html; no
 * listings; a missing file gets 404. */
void mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm, const struct mg_http_serve_opts* opts);

/* --- WebSocket (server side) -----------------------------------------------------------------------------
 * From the MG_EV_HTTP_MSG handler of an HTTP server connection, mg_ws_upgrade answers 101 and turns the
 * connection into a WebSocket: MG_EV_WS_OPEN follows at once, and every complete message or control
 * frame of the client then gives MG_EV_WS_MSG or MG_EV_WS_CTL (flags: MG_WS_FIN and the exact opcode).
 * - Client frames must be masked; payload lengths of 7, 16 and 64 bits; a fragmented message is
 *   reassembled and delivered once, as long as it fits in MG_MAX_RECV_SIZE (longer: closed with 1009).
 * - Control frames are at most 125 bytes and never fragmented. Those, an unmasked frame, RSV bits, a
 *   reserved opcode, or a continuation with no message open (or a new message inside one) are protocol
 *   errors: the layer sends CLOSE 1002 and closes once it is out.
 * - The layer answers a PING with a PONG of the same payload and a CLOSE with a CLOSE (the same status
 *   code), then closes; the handler still sees both as MG_EV_WS_CTL. Nothing is sent after a CLOSE.
 * - No idle timeout: the owner keeps its own times (a heartbeat of PINGs). */

#define WEBSOCKET_OP_CONTINUE 0
#define WEBSOCKET_OP_TEXT 1
#define WEBSOCKET_OP_BINARY 2
#define WEBSOCKET_OP_CLOSE 8
#define WEBSOCKET_OP_PING 9
#define WEBSOCKET_OP_PONG 10

#define MG_WS_FIN 0x80u
#define MG_WS_OPCODE(flags) ((flags) & 0x0Fu)
#define MG_WS_MAX_CONTROL 125u
#define MG_WS_CLOSE_PROTOCOL_ERROR 1002u
#define MG_WS_CLOSE_TOO_BIG 1009u

struct mg_ws_message {
    struct mg_str data; /* unmasked payload; valid during the event */
    uint8_t flags;      /* MG_WS_FIN | opcode */
};

/* Answers the upgrade request hm: 101 with Sec-WebSocket-Accept and the caller's header lines (each
 * ending in "\r\n"; may be NULL), then MG_EV_WS_OPEN. A missing Sec-WebSocket-Key, or a
 * Sec-WebSocket-Version other than 13, gets 400 and a close, and false. */
bool mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* extra_headers);
/* Queues one unmasked frame (op TEXT, BINARY, PING, PONG or CLOSE; a control payload of at most 125
 * bytes): the bytes queued, 0 once a CLOSE went out. Other opcodes, or a connection that is no
 * WebSocket, are a broken contract. */
size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op);

/* The frame parser's receive state: the message being reassembled from its fragments. */
struct mg_ws_rx {
    struct mg_iobuf frag;
    uint8_t frag_op;  /* opcode of the open message; 0: none */
    bool frag_done;   /* frag was delivered: dropped at the next call */
};

/* Takes the next client frame from buf (unmasked in place): 0 when more bytes are needed; -1 on a
 * protocol error, with the status code to close with; else the bytes used, and out->flags is 0 when the
 * frame was a fragment kept in rx, or the flags of a complete message or control frame whose data lies
 * in buf or rx (valid until the next call). limit bounds a frame and a reassembled message. */
int mg_ws_next(struct mg_ws_rx* rx, uint8_t* buf, size_t len, size_t limit, struct mg_ws_message* out,
               uint16_t* close_code);
void mg_ws_rx_free(struct mg_ws_rx* rx);

/* --- JSON getters ----------------------------------------------------------------------------------------
 * On (pointer, length) text that need not be NUL-terminated. Paths: "$" the document, "$.a.b" members,
 * "$.list[2]" elements. Documents nested deeper than MG_JSON_MAX_DEPTH are refused (json_limit.h). */

#define MG_JSON_MAX_DEPTH JSON_LIMIT_MAX_DEPTH

bool mg_json_get_bool(struct mg_str json, const char* path, bool* out);
bool mg_json_get_num(struct mg_str json, const char* path, double* out);
/* The string value, unescaped, in a heap block (free it); NULL when absent or not a string. */
char* mg_json_get_str(struct mg_str json, const char* path);
/* A value of any kind (null included) stands at path. */
bool mg_json_exists(struct mg_str json, const char* path);

/* --- Files --------------------------------------------------------------------------------------------- */

enum { MG_FS_READ = 1, MG_FS_WRITE = 2, MG_FS_DIR = 4 };

/* A file system the library reads and writes through (the port supplies the table). */
struct mg_fs {
    int (*st)(const char* path, size_t* size, time_t* mtime);
    void (*ls)(const char* path, void (*fn)(const char* name, void* userdata), void* userdata);
    void* (*op)(const char* path, int flags);
    void (*cl)(void* fd);
    size_t (*rd)(void* fd, void* buf, size_t len);
    size_t (*wr)(void* fd, const void* buf, size_t len);
    size_t (*sk)(void* fd, size_t offset);
    bool (*mv)(const char* from, const char* to);
    bool (*rm)(const char* path);
    bool (*mkd)(const char* path);
};

/* The whole file, NUL-terminated, in a heap block (free it); len 0 and buf NULL when it cannot be read. */
struct mg_str mg_file_read(const struct mg_fs* fs, const char* path);

#ifdef __cplusplus
}
#endif
