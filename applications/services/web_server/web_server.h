/*
 * The web server: port 80 of every interface, one manager in the "WebSrv" thread, requests dispatched
 * through the route lists of http_handler.h.
 *
 * A route that takes a connection over fills its ConnectionContext (the connection's user-data area)
 * and calls web_srv_take_over: no further request is parsed on it and its message stage is skipped.
 * Other threads reach a connection only with mg_wakeup(web_srv_get_mgr(), id, data, length).
 *
 * Limits: at most WEB_SERVER_MAX_CONNECTIONS connections from peers other than 127.0.0.1 (on the loop
 * interface), of which Wi-Fi peers hold at most WEB_SERVER_WIFI_MAX_CONNECTIONS: the rest is always the
 * cable's (whatever arrives over the USB interface). A connection whose head is not whole within the
 * library's head time is closed (mg_net.h), so a peer that only connects holds a slot for that long. A
 * request whose body cannot fit in the receive buffer gets 413 at head time.
 */
#pragma once

#include <mg_net.h>

#include "api_version.h"
#include "http_handler.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEB_SERVER_LISTEN_URL "http://0.0.0.0"
#define WEB_SERVER_MAX_CONNECTIONS 8
#define WEB_SERVER_WIFI_MAX_CONNECTIONS 6

#define WEB_SERVER_HEADERS_CORS                                \
    "Access-Control-Allow-Origin: *\r\n"                       \
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n" \
    "Access-Control-Allow-Headers: *\r\n"
/* The standard header block of every API reply. */
#define WEB_SERVER_HEADERS WEB_SERVER_HEADERS_CORS "Content-Type: application/json\r\n"
#define WEB_SERVER_BODY_OK "{\"result\":\"OK\"}\n"
#define WEB_SERVER_BODY_ERROR "{\"error\":\"%s\"}\n"
#define WEB_SERVER_BODY_DATA "{%s}\n"

struct mg_ws_message;

typedef struct {
    union {
        struct {
            void (*on_open)(struct mg_connection* c);
            void (*on_message)(struct mg_connection* c, struct mg_ws_message* message);
        } ws;
        struct {
            void (*on_data)(struct mg_connection* c, struct mg_iobuf* recv);
        } raw;
    };
    void (*on_close)(struct mg_connection* c);
    void (*on_wakeup)(struct mg_connection* c, const void* data, size_t length);
    void* context;
} ConnectionContext;

#ifdef __cplusplus
static_assert(sizeof(ConnectionContext) <= MG_DATA_SIZE, "ConnectionContext must fit the connection's data area");
#else
_Static_assert(sizeof(ConnectionContext) <= MG_DATA_SIZE, "ConnectionContext must fit the connection's data area");
#endif

static inline ConnectionContext* web_srv_connection_context(struct mg_connection* c) {
    return (ConnectionContext*)(void*)c->data;
}

/* The server record; the listener's user pointer. Its first field is the root list. */
typedef struct {
    HttpHandlersList handlers;
    struct mg_mgr mgr;
} WebServer;

/* The root routes: "/api", then the static files. */
extern const HttpHandler handlers_root[];
extern const size_t handlers_root_count;

int32_t web_srv_start(void* argument);
struct mg_mgr* web_srv_get_mgr(void);

/* The library's event handler of the listener and of every accepted connection; fn_data is a
 * WebServer (or any record whose first field is the root list). */
void http_event_handler(struct mg_connection* c, int ev, void* ev_data);
/* Takes the connection over from the HTTP parser (at head time the head is still in c->recv). */
void web_srv_take_over(struct mg_connection* c);
bool web_srv_is_taken_over(const struct mg_connection* c);

#ifdef __cplusplus
}
#endif
