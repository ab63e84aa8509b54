/* The web server service: the root routes, the listener, the event handler and the connection limits. */
#include "web_server.h"

#include <stdio.h>
#include <string.h>

#include "api_access.h"
#include "http_api_root.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "network.h"
#include "storage.h"
#include "upload_stream.h"

#define TAG "WebSrv"

/* The HTTP API, then the static files ("/assets" is the thread's own assets folder). */
const HttpHandler handlers_root[] = {
    {.uri = "/api",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_root_alloc,
     .ctx_free = http_api_root_free,
     .on_request = http_api_root_callback,
     .on_headers = http_api_root_hdr_callback},
    {.uri = "",
     .method = HttpMethodGet,
     .type = HttpHandlerDir,
     .path = "/assets/www/",
     .extra_headers = WEB_SERVER_HEADERS_CORS},
};
const size_t handlers_root_count = sizeof(handlers_root) / sizeof(handlers_root[0]);

static WebServer web_server;

struct mg_mgr* web_srv_get_mgr(void) {
    return &web_server.mgr;
}

void web_srv_take_over(struct mg_connection* c) {
    if(c->pfn) mg_http_detach(c);
}

bool web_srv_is_taken_over(const struct mg_connection* c) {
    return c->pfn == NULL;
}

/* 127.0.0.1 as the loop interface brought it (the carriers over MQTT and BLE). */
static bool web_srv_is_self(const struct mg_connection* c) {
    return api_access_is_self(c->rem_netif, c->rem_ip);
}

static void web_srv_ip_text(uint32_t ip, char* out, size_t len) {
    const uint8_t* b = (const uint8_t*)&ip; /* network byte order */
    snprintf(out, len, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

/* A connection beyond the limit is closed before it costs more than its record. The cable keeps a
 * share of the limit that Wi-Fi peers never take, so no peer on the Wi-Fi can shut its owner out. */
static void web_srv_check_limit(struct mg_connection* c) {
    if(web_srv_is_self(c)) return;
    size_t count = 0;
    size_t wifi_count = 0;
    for(struct mg_connection* other = c->mgr->conns; other; other = other->next) {
        if(other->is_listening || other->is_closing || web_srv_is_self(other)) continue;
        count++;
        if(!api_access_over_cable(other->rem_netif)) wifi_count++;
    }
    bool over_cable = api_access_over_cable(c->rem_netif);
    if(count <= WEB_SERVER_MAX_CONNECTIONS && (over_cable || wifi_count <= WEB_SERVER_WIFI_MAX_CONNECTIONS)) return;
    char peer[16];
    web_srv_ip_text(c->rem_ip, peer, sizeof(peer));
    kelo_log_print_format(KeloLogLevelWarn, TAG, "Connection limit reached, refusing %s", peer);
    c->is_closing = true;
}

/* A request whose body cannot fit in the receive buffer is refused before its body is read. */
static void web_srv_refuse_large_body(struct mg_connection* c, struct mg_http_message* hm) {
    long long length = mg_http_content_length(hm);
    if(length < 0 || hm->head.len + (unsigned long long)length <= MG_MAX_RECV_SIZE) return;
    mg_http_reply(c, 413, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Payload Too Large");
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    web_srv_take_over(c);
    c->is_draining = true;
}

/* A replace that a power cut interrupted is finished before the first request is served (at the
 * request, not at the start: the boot's card work stays as it was). */
static bool web_srv_recovery_pending = false; /* set by the server's start */

static void web_srv_recover_once(void) {
    if(!web_srv_recovery_pending) return;
    web_srv_recovery_pending = false;
    upload_stream_recover(kelo_record_open(RECORD_STORAGE));
    kelo_record_close(RECORD_STORAGE);
}

void http_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    if(c->is_listening) return;
    ConnectionContext* context = web_srv_connection_context(c);
    HttpHandlersList* root = (HttpHandlersList*)c->fn_data;
    switch(ev) {
    case MG_EV_ACCEPT:
        web_srv_check_limit(c);
        break;
    case MG_EV_READ:
        /* A WebSocket's first word is its on_open: its bytes are the library's frames. */
        if(!c->is_websocket && context->raw.on_data) context->raw.on_data(c, &c->recv);
        break;
    case MG_EV_WS_OPEN:
        if(context->ws.on_open) context->ws.on_open(c);
        break;
    case MG_EV_WS_MSG:
    case MG_EV_WS_CTL:
        if(context->ws.on_message) context->ws.on_message(c, ev_data);
        break;
    case MG_EV_CLOSE:
        if(context->on_close) context->on_close(c);
        break;
    case MG_EV_HTTP_HDRS: {
        struct mg_http_message* hm = ev_data;
        web_srv_recover_once();
        KeloString* path = kelo_string_alloc();
        kelo_string_printf(path, "%.*s", (int)hm->uri.len, hm->uri.buf);
        http_handle_headers(path, http_method_from_str(hm), root, c, hm);
        kelo_string_free(path);
        if(!web_srv_is_taken_over(c) && !c->is_draining) web_srv_refuse_large_body(c, hm);
        break;
    }
    case MG_EV_HTTP_MSG: {
        struct mg_http_message* hm = ev_data;
        if(web_srv_is_taken_over(c) || context->raw.on_data) break;
        KeloString* path = kelo_string_alloc();
        kelo_string_printf(path, "%.*s", (int)hm->uri.len, hm->uri.buf);
        if(!http_handle_request(path, http_method_from_str(hm), root, c, hm)) {
            mg_http_reply(c, 400, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Bad Request");
        }
        kelo_string_free(path);
        break;
    }
    case MG_EV_WAKEUP: {
        struct mg_str* data = ev_data;
        if(context->on_wakeup) context->on_wakeup(c, data->buf, data->len);
        break;
    }
    default:
        break;
    }
}

int32_t web_srv_start(void* argument) {
    (void)argument;
    Network* network = kelo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);
    web_srv_recovery_pending = true;
    mg_mgr_init(&web_server.mgr);
    mg_wakeup_init(&web_server.mgr);
    for(size_t i = 0; i < handlers_root_count; i++) {
        http_handler_add(&web_server.handlers, &handlers_root[i]);
    }
    if(!mg_http_listen(&web_server.mgr, WEB_SERVER_LISTEN_URL, http_event_handler, &web_server)) {
        kelo_crash("Web server cannot listen");
    }
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Listening on port 80");
    for(;;) mg_mgr_poll(&web_server.mgr, 1000);
    return 0;
}
