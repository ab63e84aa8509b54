/*
 * Route tables of the web server and the HTTP API: constant route records kept in lists in registration
 * order, the two dispatchers (head time and message time), the 405 reply and the request's method.
 * Everything runs in the "WebSrv" thread.
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>
#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A set of request methods, or one request's method. */
typedef uint32_t HttpMethod;
enum {
    HttpMethodUnknown = 0,
    HttpMethodGet = 1,
    HttpMethodHead = 2,
    HttpMethodPost = 4,
    HttpMethodPut = 8,
    HttpMethodDelete = 16,
    HttpMethodConnect = 32,
    HttpMethodOptions = 64,
    HttpMethodTrace = 128,
    HttpMethodPatch = 256,
    HttpMethodWebSocket = 512, /* a GET with a "Sec-WebSocket-Key" header */
};
#define HttpMethodAny ((HttpMethod)0xFFFFFFFFu)

typedef struct {
    const char* name;
    HttpMethod method;
} HttpMethodName;

#define HTTP_METHODS_COUNT 9
/* In the order of the Allow header; WebSocket has no row. */
extern const HttpMethodName http_methods[HTTP_METHODS_COUNT];

typedef enum {
    HttpHandlerCustom = 0,
    HttpHandlerFile = 1,
    HttpHandlerDir = 2,
} HttpHandlerType;

/* rest: the path behind the route's uri, without one leading "/". True: the route took the request. */
typedef bool (*HttpHandlerCallback)(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context);

typedef struct {
    const char* uri; /* prefix of the paths the route matches ("" matches all) */
    HttpMethod method;
    HttpHandlerType type;
    /* File and Dir routes */
    const char* path; /* the file, or the root folder */
    const char* mime_types_custom;
    const char* extra_headers;
    /* Custom routes */
    void* (*ctx_alloc)(void);
    void (*ctx_free)(void* context);
    HttpHandlerCallback on_request;
    HttpHandlerCallback on_headers;
} HttpHandler;

typedef struct HttpHandlerInstance {
    const HttpHandler* handler;
    void* context;
    struct HttpHandlerInstance* next;
} HttpHandlerInstance;

typedef struct {
    HttpHandlerInstance* first;
    HttpHandlerInstance* last;
} HttpHandlersList;

/* Appends a route; a Custom route's ctx_alloc runs now, once. */
void http_handler_add(HttpHandlersList* list, const HttpHandler* handler);
/* Frees the routes of a list, each context with its ctx_free; the list is left empty. */
void http_handlers_free(HttpHandlersList* list);
bool http_handle_request(const KeloString* path, HttpMethod method, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm);
bool http_handle_headers(const KeloString* path, HttpMethod method, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm);
void http_reply_405_method_not_allowed(struct mg_connection* c, HttpMethod allowed);
/* After an answer at head time: drops the head, leaves the HTTP parser (any body arrives as raw data)
 * and closes once the answer is sent. */
void http_request_consume(struct mg_connection* c, struct mg_http_message* hm);
HttpMethod http_method_from_str(struct mg_http_message* hm);

#ifdef __cplusplus
}
#endif
