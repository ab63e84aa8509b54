/*
 * The "wifi" module of the HTTP API: scan, connect, disconnect (which also forgets the saved network)
 * and the connection's status, over record "wifi". Scan and connect hold the web server's thread
 * until the radio answers, seconds at worst. Every route answers 503 while the record is missing.
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>

#include "http_handler.h"
#include "kelo_string.h"
#include "wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define API_WIFI_SCAN_SLOTS 20U

/* The reply of a service status: 200 and its text for Ok, the error status otherwise. */
typedef struct {
    int status;
    const char* text;
} ApiWifiResponse;

ApiWifiResponse api_wifi_response(WifiStatus status);

/* The body of POST /api/wifi/connect: both outputs zero-filled first; false with the reason in error
 * (a text for the client) on the first member that does not do. */
bool api_wifi_parse_connect_body(struct mg_str body, WifiCredentials* credentials, WifiIpConfig* ip_config,
                                 KeloString* error);

/* An ApiModuleCtx with the module's rows. */
void* api_wifi_alloc(void);

#ifdef __cplusplus
}
#endif
