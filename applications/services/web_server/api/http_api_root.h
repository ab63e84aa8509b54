/*
 * The "/api" root route: the table of API modules, the head-time filter (CORS pre-flight, access,
 * API version) and the three endpoints of its own: "version", "transport" and "access".
 *
 * Access, first rule that applies: GET of "version", "access" and "transport" is open to all; a
 * USB-network client (a lease address of the USB network's DHCP server) and 127.0.0.1 (the HTTP
 * carriers over MQTT and BLE) pass; mode 1 passes; mode 2 asks for the key ("X-API-Token", or the
 * query variable "x-api-token" of a WebSocket); anything else gets 403. A peer that sent
 * API_ROOT_KEY_FAILURES_MAX wrong keys in a row is refused for API_ROOT_LOCKOUT_MS without comparing.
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
#define API_ROOT_KEY_FAILURES_MAX 10
#define API_ROOT_LOCKOUT_MS 60000u
#define API_ROOT_LOCKOUT_PEERS 16

/* Wrong keys of one peer address in a row, and since when it is locked out. */
typedef struct {
    uint32_t address; /* network order; 0: free slot */
    uint32_t last_ms; /* the last wrong key */
    uint32_t locked_ms;
    uint8_t failures;
    bool locked;
} ApiRootKeyPeer;

typedef struct {
    HttpHandlersList handlers; /* the API modules */
    uint8_t access_mode;       /* ApiAccessMode */
    KeloString* access_key;    /* may be empty */
    ApiRootKeyPeer key_peers[API_ROOT_LOCKOUT_PEERS];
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
/* The peer holds a lease address of the USB network (asks record "usb_network"). */
bool is_usb_connection(struct mg_connection* c);

#ifdef __cplusplus
}
#endif
