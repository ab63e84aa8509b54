/* The head-time access rule of the "/api" root: who may use which route, by interface, mode and key. */
#include <string.h>

#include "api_key_budget.h"
#include "http_api_root.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "mbedtls/platform_util.h"
#include "usb_network.h"

/* The buffer of the WebSocket's token variable, terminator included: a longer value reads as absent. */
#define API_ROOT_TOKEN_VAR_SIZE 11

/* Open to everyone: the whole rest of the path and the method. */
static const struct {
    const char* rest;
    HttpMethod methods;
} api_access_whitelist[] = {
    {"version", HttpMethodGet},
    {"access", HttpMethodGet},
    {"transport", HttpMethodGet},
};

bool is_usb_connection(struct mg_connection* c) {
    kelo_check(c);
    if(!api_access_over_cable(c->rem_netif)) return false;
    UsbNetwork* usb_network = kelo_record_open(RECORD_USB_NETWORK);
    bool lease = usb_network_is_dhcp_addr(usb_network, (const uint8_t*)&c->rem_ip); /* network order */
    kelo_record_close(RECORD_USB_NETWORK);
    return lease;
}

/* The token a request presents: the query variable of a WebSocket (its handshake carries no headers
 * of ours), else the header. False when there is none. */
static bool api_root_token(HttpMethod method, struct mg_http_message* hm, char buffer[API_ROOT_TOKEN_VAR_SIZE],
                           const char** token, size_t* length) {
    if(method == HttpMethodWebSocket) {
        int n = mg_http_get_var(&hm->query, "x-api-token", buffer, API_ROOT_TOKEN_VAR_SIZE);
        if(n <= 0) return false;
        *token = buffer;
        *length = (size_t)n;
        return true;
    }
    struct mg_str* header = mg_http_get_header(hm, "X-API-Token");
    if(!header || header->len == 0) return false;
    *token = header->buf;
    *length = header->len;
    return true;
}

/* Mode 2: the key, within the guessing budget that the command line over TCP shares. */
static bool api_root_key_allowed(ApiRootCtx* ctx, HttpMethod method, struct mg_connection* c,
                                 struct mg_http_message* hm) {
    char buffer[API_ROOT_TOKEN_VAR_SIZE];
    const char* token = NULL;
    size_t length = 0;
    /* No key is no guess: it is not counted. */
    if(!api_root_token(method, hm, buffer, &token, &length)) return false;
    bool allowed = api_key_budget_check(c->rem_ip, kelo_string_get_cstr(ctx->access_key), token, length);
    mbedtls_platform_zeroize(buffer, sizeof(buffer));
    return allowed;
}

bool http_api_is_access_allowed(ApiRootCtx* ctx, const KeloString* rest, HttpMethod method, struct mg_connection* c,
                                struct mg_http_message* hm) {
    kelo_check(ctx && rest && c && hm);
    for(size_t i = 0; i < sizeof(api_access_whitelist) / sizeof(api_access_whitelist[0]); i++) {
        if(kelo_string_equal_str(rest, api_access_whitelist[i].rest) && (method & api_access_whitelist[i].methods)) {
            return true;
        }
    }
    if(is_usb_connection(c)) return true;
    if(api_access_is_self(c->rem_netif, c->rem_ip)) return true;
    if(ctx->access_mode == ApiAccessModeEnabled) return true;
    if(ctx->access_mode == ApiAccessModeKey) return api_root_key_allowed(ctx, method, c, hm);
    return false;
}
