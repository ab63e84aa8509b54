/* The library's private state, shared by its sources. */
#pragma once

#include "kelo_event_flag.h"
#include "kelo_mutex.h"
#include "lwip/api.h"
#include "lwip/ip_addr.h"
#include "mg_net.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mg_tls;
struct mg_resolve;

struct mg_conn_private {
    struct netconn* nc;
    struct mg_resolve* resolve;
    uint64_t resolve_deadline;
    ip_addr_t addr;
    uint16_t port;
    char host[256];
    struct mg_tls* tls;
    struct mg_iobuf raw_in;  /* TLS records received, not yet decrypted */
    struct mg_iobuf raw_out; /* TLS records to send */
    bool peer_closed;
    bool peer_reset; /* the stack reported a reset or an abort */
    bool rx_blocked; /* reading paused while c->recv was full */
    bool tx_blocked; /* the stack had no room; wait for the next event */
    /* HTTP client */
    bool http_head_done;
    size_t http_head_len;
    long long http_body_len;
    /* UDP and SNTP */
    bool is_udp;
    ip_addr_t rx_addr; /* sender of the datagram being delivered */
    uint16_t rx_port;
    uint64_t sntp_sent; /* transmit timestamp of our request */
    /* HTTP server */
    uint64_t deadline;        /* closed when reached (0: none) */
    const char* deadline_why; /* the error text of that close */
    bool http_keep_alive;     /* the current request leaves the connection open */
    bool http_stop;           /* no further request is parsed; input is dropped */
    const struct mg_fs* file_fs;
    void* file_fd; /* a file being streamed into c->send */
    size_t file_left;
    /* WebSocket */
    struct mg_ws_rx ws_rx;
    bool ws_close_sent;
};

struct mg_wakeup_item {
    struct mg_wakeup_item* next;
    unsigned long conn_id;
    size_t len;
    uint8_t data[];
};

struct mg_mgr_private {
    KeloEventFlag* flag;
    KeloMutex* wakeup_lock;
    struct mg_wakeup_item* wakeups;
    bool in_timers;
    bool timers_dirty;
};

/* Calls the protocol handler, then the user's. */
void mg_call(struct mg_connection* c, int ev, void* ev_data);

/* The head parser's parts, shared by the client and the server (mg_http.c). */
bool mg_http_is_token_char(char ch);
size_t mg_http_head_length(const char* buf, size_t len);
struct mg_str mg_http_next_line(const char** at, const char* end);
/* The header lines of [at, end) up to the empty line into hm->headers; false when one is malformed. */
bool mg_http_parse_headers(const char* at, const char* end, struct mg_http_message* hm);

/* A TCP listener whose accepted connections get MG_EV_OPEN and MG_EV_ACCEPT (mg_net.c). */
struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

/* HTTP server (mg_http_server.c): tops up c->send from the file being streamed; ends the stream. */
void mg_http_file_fill(struct mg_connection* c);
void mg_http_file_end(struct mg_connection* c);

/* WebSocket (mg_ws.c): parses the frames in c->recv (also those right behind the upgrade request). */
void mg_ws_recv(struct mg_connection* c);

/* TLS back end (mg_tls.c). */
void mg_tls_free(struct mg_connection* c);
/* Runs the handshake and decrypts what raw_in holds into c->recv; returns bytes added. */
long mg_tls_recv(struct mg_connection* c);
/* Encrypts c->send into raw_out once the handshake is done. */
void mg_tls_flush(struct mg_connection* c);
void mg_tls_close_notify(struct mg_connection* c);

#ifdef __cplusplus
}
#endif
