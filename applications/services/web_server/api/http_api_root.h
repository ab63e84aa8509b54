/*
 * The "/api" root route: the table of API modules, the head-time filter (CORS pre-flight, access,
 * API version) and the three endpoints of its own: "version", "transport" and "access".
 *
 * Access, first rule that applies: GET of "version", "access" and "transport" is open to all; a
 * USB-network client (a lease address of the USB network's DHCP server, arrived on the USB interface)
 * and 127.0.0.1 arrived on the loop interface (the HTTP carriers over MQTT and BLE) pass; mode 1
 * passes; mode 2 asks for the key ("X-API-Token", or the query variable "x-api-token" of a WebSocket)
 * within the guessing budget it shares with the command line over TCP (api_key_budget.h); anything
 * else gets 403.
 *
 * Each module that is built adds one row to handlers_api_root; a row with a context keeps its own
 * HttpHandlersList as the first field of that context, and forwards the rest of the path to it.
 * Everything runs in the "WebSrv" thread.
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "api_access.h"
#include "http_handler.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define API_ROOT_LOG_TAG "HttpApi"

typedef struct {
    HttpHandlersList handlers; /* the API modules */
    uint8_t access_mode;       /* ApiAccessMode */
    KeloString* access_key;    /* may be empty */
} ApiRootCtx;

/* The module rows, in match order. */
extern const HttpHandler handlers_api_root[];
extern const size_t handlers_api_root_count;

/* An ApiRootCtx: the module rows added (each module's context made now), the access settings loaded
 * from "/data/access.json" (so it runs in a thread of the web server). */
void* http_api_root_alloc(void);
void http_api_root_free(void* ctx);
bool http_api_root_hdr_callback(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                struct mg_http_message* hm, void* ctx);
bool http_api_root_callback(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                            void* ctx);

bool http_api_is_access_allowed(ApiRootCtx* ctx, const KeloString* rest, HttpMethod method, struct mg_connection* c,
                                struct mg_http_message* hm);
/* False after it sent its error reply (400 for a version that does not parse, 405 for another major
 * number). Any version passes on "version" itself. */
bool http_api_is_version_allowed(const KeloString* rest, HttpMethod method, struct mg_connection* c,
                                 struct mg_http_message* hm);
/* The peer holds a lease address of the USB network and came in over the USB interface (asks record
 * "usb_network"). */
bool is_usb_connection(struct mg_connection* c);

#ifdef __cplusplus
}
#endif
