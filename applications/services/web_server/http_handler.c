/* Route lists, the two dispatchers, the 405 reply and the request's method. */
#include "http_handler.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "net_glue.h"
#include "web_server.h"

/* Matches a request's path and method against a list of routes and hands it to the first one that
   takes it. http_handle_headers runs when the head is in and offers the request to Custom routes
   with on_headers; http_handle_request runs on the whole message and also serves files and
   folders. A Custom callback may pass its rest to a list of its own through the same dispatchers,
   so routes nest. This table serves both directions: http_method_from_str looks up names in it,
   and the 405 reply turns a method set back into names. */
const HttpMethodName http_methods[HTTP_METHODS_COUNT] = {
    {"GET", HttpMethodGet},         {"POST", HttpMethodPost},       {"DELETE", HttpMethodDelete},
    {"PUT", HttpMethodPut},         {"OPTIONS", HttpMethodOptions}, {"HEAD", HttpMethodHead},
    {"CONNECT", HttpMethodConnect}, {"PATCH", HttpMethodPatch},     {"TRACE", HttpMethodTrace},
};

void http_handler_add(HttpHandlersList* list, const HttpHandler* handler) {
    kelo_check(list && handler && handler->uri);
    HttpHandlerInstance* instance = calloc(1, sizeof(*instance));
    /* The record is referenced, not copied, so it must outlive the list. Appending at the tail
       matters, because the dispatchers try routes in list order. */
    instance->handler = handler;
    if(handler->type == HttpHandlerCustom && handler->ctx_alloc) instance->context = handler->ctx_alloc();
    if(list->last) {
        list->last->next = instance;
    } else {
        list->first = instance;
    }
    list->last = instance;
}

void http_handlers_free(HttpHandlersList* list) {
    kelo_check(list);
    HttpHandlerInstance* at = list->first;
    while(at) {
        /* The next pointer is read before its instance is freed. */
        HttpHandlerInstance* next = at->next;
        if(at->context && at->handler->ctx_free) at->handler->ctx_free(at->context);
        free(at);
        at = next;
    }
    list->first = list->last = NULL;
}

/* The path behind the route's uri, without one leading "/". */
static KeloString* http_rest_alloc(const KeloString* path, const HttpHandler* handler) {
    /* The caller has already matched the prefix, so the skip stays inside the path: "/api/screen"
       behind "/api" leaves "screen", and "/api" alone leaves an empty string. */
    size_t skip = strlen(handler->uri);
    const char* rest = kelo_string_get_cstr(path) + skip;
    if(rest[0] == '/') rest++;
    return kelo_string_alloc_set_str(rest);
}

static bool http_route_matches(const KeloString* path, const HttpHandler* handler) {
    /* A plain prefix test with no check for a segment border: "/apix" matches "/api" with the rest
       "x", which the callback has to judge. */
    return kelo_string_start_with_str(path, handler->uri);
}

static bool http_method_allowed(HttpMethod method, const HttpHandler* handler) {
    /* WebSocket is a bit of its own, so a route that lists only GET refuses an upgrade request. An
       unknown method fails even against HttpMethodAny. */
    return method != HttpMethodUnknown && (method & handler->method) != 0;
}

bool http_handle_request(const KeloString* path, HttpMethod method, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm) {
    for(HttpHandlerInstance* at = list->first; at; at = at->next) {
        const HttpHandler* handler = at->handler;
        if(!http_route_matches(path, handler)) continue;
        /* The first route whose prefix matches settles the method: a mismatch ends the search with
           405, and later routes are not tried. */
        if(!http_method_allowed(method, handler)) {
            http_reply_405_method_not_allowed(c, handler->method);
            return true;
        }
        struct mg_http_serve_opts opts = {
            .root_dir = handler->path,
            .mime_types = handler->mime_types_custom,
            .extra_headers = handler->extra_headers,
            .fs = http_fs_get(),
        };
        switch(handler->type) {
        case HttpHandlerFile:
            mg_http_serve_file(c, hm, handler->path, &opts);
            return true;
        case HttpHandlerDir:
            mg_http_serve_dir(c, hm, &opts);
            return true;
        case HttpHandlerCustom: {
            if(!handler->on_request) continue; /* serves at head time only */
            KeloString* rest = http_rest_alloc(path, handler);
            /* The rest is freed right after the call, so a callback must copy what it wants to
               keep. */
            bool taken = handler->on_request(rest, method, c, hm, at->context);
            kelo_string_free(rest);
            if(taken) return true;
            /* Leaves the switch, not the loop: a declined request goes on to the next matching
               route. False is returned only when none takes it, and http_event_handler then
               answers 400. */
            break;
        }
        default:
            kelo_crash("Unknown route kind");
        }
    }
    return false;
}

bool http_handle_headers(const KeloString* path, HttpMethod method, HttpHandlersList* list, struct mg_connection* c,
                         struct mg_http_message* hm) {
    for(HttpHandlerInstance* at = list->first; at; at = at->next) {
        const HttpHandler* handler = at->handler;
        /* Routes without on_headers are passed over here, so their 405 comes at message time. */
        if(handler->type != HttpHandlerCustom || !handler->on_headers || !http_route_matches(path, handler)) continue;
        if(!http_method_allowed(method, handler)) {
            http_reply_405_method_not_allowed(c, handler->method);
            /* Without this the parser would go on to the message stage, and the request would be
               answered a second time. */
            http_request_consume(c, hm);
            return true;
        }
        KeloString* rest = http_rest_alloc(path, handler);
        bool taken = handler->on_headers(rest, method, c, hm, at->context);
        kelo_string_free(rest);
        if(taken) return true;
    }
    return false;
}

void http_reply_405_method_not_allowed(struct mg_connection* c, HttpMethod allowed) {
    /* WebSocket has no row in the table and is requested with GET, so it is listed as GET; a route
       for WebSocket alone answers "Allow: GET". */
    if(allowed & HttpMethodWebSocket) allowed = (allowed & ~(HttpMethod)HttpMethodWebSocket) | HttpMethodGet;
    KeloString* headers = kelo_string_alloc_set_str(WEB_SERVER_HEADERS "Allow: ");
    bool first = true;
    for(size_t i = 0; i < HTTP_METHODS_COUNT; i++) {
        if(!(allowed & http_methods[i].method)) continue;
        if(!first) kelo_string_cat_str(headers, ", ");
        kelo_string_cat_str(headers, http_methods[i].name);
        first = false;
    }
    kelo_string_cat_str(headers, "\r\n");
    mg_http_reply(c, 405, kelo_string_get_cstr(headers), WEB_SERVER_BODY_ERROR, "Method Not Allowed");
    kelo_string_free(headers);
}

void http_request_consume(struct mg_connection* c, struct mg_http_message* hm) {
    /* Moves the buffer that hm points into, so callers must be done with hm before this call. */
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    web_srv_take_over(c);
    c->is_draining = true;
}

HttpMethod http_method_from_str(struct mg_http_message* hm) {
    for(size_t i = 0; i < HTTP_METHODS_COUNT; i++) {
        if(!mg_strcaseeq(hm->method, mg_str(http_methods[i].name))) continue;
        HttpMethod method = http_methods[i].method;
        /* The result is WebSocket instead of GET, not both bits, so a route serving both must list
           both. */
        if(method == HttpMethodGet && mg_http_get_header(hm, "Sec-WebSocket-Key")) method = HttpMethodWebSocket;
        return method;
    }
    return HttpMethodUnknown;
}
