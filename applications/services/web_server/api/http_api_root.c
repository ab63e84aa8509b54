/* The "/api" root route: the module table, the head-time filter and the version, transport and access
 * endpoints. */
#include "http_api_root.h"

#include <stdlib.h>
#include <string.h>

#include "mbedtls/platform_util.h"

#include "api_account.h"
#include "api_assets.h"
#include "api_audio.h"
#include "api_ble.h"
#include "api_display.h"
#include "api_input.h"
#include "api_module.h"
#include "api_name.h"
#include "api_nolt.h"
#include "api_smart_home.h"
#include "api_status.h"
#include "api_status_ws.h"
#include "api_storage.h"
#include "api_time.h"
#include "api_update.h"
#include "api_version.h"
#include "api_wifi.h"
#include "http_api_screen.h"
#include "json_config.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "web_server.h"

/* Routes everything below "/api" in two stages that share one ApiRootCtx. When the head has
   arrived, http_api_root_hdr_callback logs the request, answers OPTIONS, and applies the access
   rule and then the version rule before the module table sees it. http_api_root_callback later
   serves the complete request and repeats neither check, so it depends on the head stage having
   run. The context holds the module handlers together with the access mode and key, which are
   loaded at allocation, read by the access rule and changed through the "access" endpoint. */
#define TAG API_ROOT_LOG_TAG

/* Buffers of the query variables, terminator included: a longer value reads as absent. */
#define API_ROOT_VERSION_VAR_SIZE 8
/* Ten characters and the terminator. The longest mode name, "disabled", takes nine bytes with its
   terminator, and the same size serves for the key. */
#define API_ROOT_ACCESS_VAR_SIZE 11

static bool api_root_version_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    /* Only the exact path is answered; with anything after "version" the handler sends nothing and
       returns false. */
    if(!kelo_string_empty(rest)) return false;
    KeloString* version = kelo_string_alloc();
    web_server_get_api_version(version);
    /* The reply is formatted from the string's own buffer, so the string is freed only afterwards. */
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"api_semver\":\"%s\"}\n", kelo_string_get_cstr(version));
    kelo_string_free(version);
    return true;
}

static bool api_root_transport_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                       struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* "usb" needs both the cable interface and an address leased over it, the same test that
       grants access without a key. Everything else is reported as "wifi". */
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"type\":\"%s\"}\n", is_usb_connection(c) ? "usb" : "wifi");
    return true;
}

/* Rows with a ctx_alloc name the matching ctx_free, and the two must stay a pair. Module rows
   accept any method because the module's own rows decide on it. on_headers is set only where a
   module also has work to do at head time. There is no row for "access": http_api_root_callback
   answers it itself, since it works on ApiRootCtx. */
const HttpHandler handlers_api_root[] = {
    /* In match order. */
    {.uri = "version", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_root_version_request},
    {.uri = "transport", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_root_transport_request},
    {.uri = "assets",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_assets_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request,
     .on_headers = api_module_headers},
    {.uri = "storage",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_storage_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request,
     .on_headers = api_module_headers},
    {.uri = "display",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_display_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request},
    {.uri = "audio",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_audio_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request},
    {.uri = "input", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_input_request},
    {.uri = "status",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_status_alloc,
     .ctx_free = api_status_free,
     .on_request = api_status_request},
    {.uri = "status/ws",
     .method = HttpMethodWebSocket,
     .type = HttpHandlerCustom,
     .ctx_alloc = http_api_status_ws_alloc,
     .ctx_free = http_api_status_ws_free,
     .on_request = http_api_status_ws_callback},
    {.uri = "wifi",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_wifi_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request},
    {.uri = "update",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_update_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request,
     .on_headers = api_module_headers},
    {.uri = "screen", .method = HttpMethodAny, .type = HttpHandlerCustom, .on_request = http_api_screen_request},
    {.uri = "ble",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_ble_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request},
    {.uri = "time",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_time_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request},
    {.uri = "name", .method = HttpMethodGet | HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_name_request},
    {.uri = "account",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_account_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request},
    {.uri = "nolt",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_nolt_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request},
    {.uri = "smart_home",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .ctx_alloc = api_smart_home_alloc,
     .ctx_free = api_module_free,
     .on_request = api_module_request},
};
const size_t handlers_api_root_count = sizeof(handlers_api_root) / sizeof(handlers_api_root[0]);

/* The index is the access mode, both when a mode is reported and when a client sets one, so the
   order must match the ApiAccessMode values. */
static const char* const api_root_mode_names[] = {"disabled", "enabled", "key"};

/* A mode beyond the table reads as "disabled". That agrees with http_api_is_access_allowed, which
   grants nothing for a mode it does not know. */
static const char* api_root_mode_name(uint8_t mode) {
    return mode < sizeof(api_root_mode_names) / sizeof(api_root_mode_names[0]) ? api_root_mode_names[mode]
                                                                               : api_root_mode_names[0];
}

void* http_api_root_alloc(void) {
    /* The zeroed block gives the handler list an empty start before the first http_handler_add. */
    ApiRootCtx* ctx = calloc(1, sizeof(ApiRootCtx));
    kelo_check(ctx);
    for(size_t i = 0; i < handlers_api_root_count; i++) {
        http_handler_add(&ctx->handlers, &handlers_api_root[i]);
    }
    ApiAccessSettings settings;
    api_access_settings_load(&settings, true);
    ctx->access_mode = settings.mode;
    /* The context gets its own copy of the key, so the settings can be wiped right after.
       mbedtls_platform_zeroize is used because a compiler may drop a plain memset on a variable
       that is not read again. */
    ctx->access_key = kelo_string_alloc_set_str(settings.key);
    mbedtls_platform_zeroize(&settings, sizeof(settings));
    return ctx;
}

void http_api_root_free(void* context) {
    ApiRootCtx* ctx = context;
    kelo_check(ctx);
    /* The list and the key live inside the context, so the context itself goes last. */
    http_handlers_free(&ctx->handlers);
    kelo_string_free(ctx->access_key);
    free(ctx);
}

/* The query as it came, with the values of secret variables replaced by "***". */
static KeloString* api_root_query_redacted(struct mg_str query, bool access_route) {
    KeloString* out = kelo_string_alloc();
    const char* at = query.buf;
    const char* end = query.buf + query.len;
    /* One round per variable, with the "&" put back between them. On the access route
       "mode=key&key=1234" becomes "mode=key&key=***": names are compared, not values. The query
       must not be empty; api_root_log_request returns before the call if it is. */
    for(;;) {
        const char* amp = memchr(at, '&', (size_t)(end - at));
        const char* stop = amp ? amp : end;
        const char* eq = memchr(at, '=', (size_t)(stop - at));
        struct mg_str name = mg_str_n(at, (size_t)((eq ? eq : stop) - at));
        /* "key" is a secret only on the access route; elsewhere a variable of that name is logged
           as it came. */
        bool secret = mg_strcaseeq(name, mg_str("x-api-token")) || (access_route && mg_strcaseeq(name, mg_str("key")));
        /* A secret name without "=" has no value to hide and is copied like any other text. */
        if(secret && eq) {
            kelo_string_cat_printf(out, "%.*s=***", (int)name.len, name.buf);
        } else {
            kelo_string_cat_printf(out, "%.*s", (int)(stop - at), at);
        }
        if(!amp) break;
        kelo_string_push_back(out, '&');
        at = amp + 1;
    }
    return out;
}

static void api_root_log_request(const KeloString* rest, struct mg_http_message* hm) {
    /* Leaving early spares building the redacted copy when it would not be logged. */
    if(kelo_log_get_level() < KeloLogLevelDebug) return;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "%.*s %.*s", (int)hm->method.len, hm->method.buf, (int)hm->uri.len,
                          hm->uri.buf);
    if(hm->query.len == 0) return;
    KeloString* query = api_root_query_redacted(hm->query, kelo_string_equal_str(rest, "access"));
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Query %s", kelo_string_get_cstr(query));
    kelo_string_free(query);
}

/* The major number of this API's version. */
static unsigned api_root_own_major(void) {
    KeloString* version = kelo_string_alloc();
    web_server_get_api_version(version);
    /* strtoul stops at the first character that is not a digit, so "4.1.0" would give 4. */
    unsigned major = (unsigned)strtoul(kelo_string_get_cstr(version), NULL, 10);
    kelo_string_free(version);
    return major;
}

/* Compares major numbers only: a client that sends "2.7.1" fits an API of version 2.0.0. A client
   that states no version is let through. On false the reply has been sent, and the caller only has
   to consume the request. */
bool http_api_is_version_allowed(const KeloString* rest, HttpMethod method, struct mg_connection* c,
                                 struct mg_http_message* hm) {
    kelo_check(rest && c && hm);
    char buffer[API_ROOT_VERSION_VAR_SIZE];
    struct mg_str version;
    /* A WebSocket handshake from a browser cannot carry custom headers, so the version comes as a
       query variable there, as the token does in the access rule. */
    if(method == HttpMethodWebSocket) {
        int n = mg_http_get_var(&hm->query, "x-api-sem-ver", buffer, sizeof(buffer));
        if(n < 0) return true;
        version = mg_str_n(buffer, (size_t)n);
    } else {
        struct mg_str* header = mg_http_get_header(hm, "X-API-Sem-Ver");
        if(!header) return true;
        version = *header;
    }
    /* A client asks for the version to learn whether it may talk to us at all. */
    if(kelo_string_equal_str(rest, "version")) return true;

    /* The header value is a slice of the request without a terminator, so the search and the loop
       below go by length. */
    const char* dot = memchr(version.buf, '.', version.len);
    size_t major_length = dot ? (size_t)(dot - version.buf) : version.len;
    unsigned major = 0;
    bool number = major_length > 0;
    for(size_t i = 0; number && i < major_length; i++) {
        char digit = version.buf[i];
        /* The digit test runs before the sum, and the limit of 255 ends the loop long before major
           could overflow. "300" goes 3, 30, 300 and fails on the last digit; "1a" fails on the
           letter. An empty major, as in ".5", never enters the loop. */
        number = digit >= '0' && digit <= '9' && (major = major * 10u + (unsigned)(digit - '0')) <= 0xFFu;
    }
    /* 400 means the version could not be read; 405 below means it was read but differs from ours. */
    if(!number) {
        mg_http_reply(c, 400, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Bad Request");
        return false;
    }
    if(major != api_root_own_major()) {
        mg_http_reply(c, 405, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Incompatible API version");
        return false;
    }
    return true;
}

bool http_api_root_hdr_callback(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                struct mg_http_message* hm, void* context) {
    ApiRootCtx* ctx = context;
    kelo_check(ctx);
    api_root_log_request(rest, hm);
    /* A browser's CORS preflight does not carry the key, so it has to be answered before the
       access check or cross-origin clients would get a 403. */
    if(method == HttpMethodOptions) {
        mg_http_reply(c, 200, WEB_SERVER_HEADERS_CORS, "");
        http_request_consume(c, hm);
        return true;
    }
    /* Access is checked before the version, so a client without access gets 403 whatever version
       it sends. As with the other early replies here, the request is consumed and true returned,
       and the module handlers do not see it. */
    if(!http_api_is_access_allowed(ctx, rest, method, c, hm)) {
        mg_http_reply(c, 403, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Forbidden");
        http_request_consume(c, hm);
        return true;
    }
    if(!http_api_is_version_allowed(rest, method, c, hm)) {
        http_request_consume(c, hm);
        return true;
    }
    return http_handle_headers(rest, method, &ctx->handlers, c, hm);
}

static void api_root_reply_bad_request(struct mg_connection* c) {
    mg_http_reply(c, 400, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Bad Request");
}

/* The reply does not wait for the card: the setting applies in memory until restart either way. */
static void api_root_check_saved(JsonConfigStatus status) {
    if(status != JsonConfigStatusOk)
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to save %s", API_ACCESS_OWN_PATH);
}

/* GET on "access" is open to everyone, so the reply tells only whether a valid key is set and must
   not contain the key itself. */
static void api_root_access_read(ApiRootCtx* ctx, struct mg_connection* c) {
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"mode\":\"%s\",\"key_valid\":%s}\n",
                  api_root_mode_name(ctx->access_mode),
                  api_access_key_is_valid(kelo_string_get_cstr(ctx->access_key)) ? "true" : "false");
}

/* Reached only through the head-time check: the open list covers GET on "access" but not POST.
   Both variables are read from the query; the body is not used. */
static void api_root_access_change(ApiRootCtx* ctx, struct mg_connection* c, struct mg_http_message* hm) {
    char mode_text[API_ROOT_ACCESS_VAR_SIZE];
    if(hm->query.len == 0 || mg_http_get_var(&hm->query, "mode", mode_text, sizeof(mode_text)) < 0) {
        api_root_reply_bad_request(c);
        return;
    }
    /* Stays -1 when no name matches, which the check below rejects. Otherwise it is the position
       in the table, so "key" gives 2. */
    int mode = -1;
    for(size_t i = 0; i < sizeof(api_root_mode_names) / sizeof(api_root_mode_names[0]); i++) {
        if(strcmp(mode_text, api_root_mode_names[i]) == 0) mode = (int)i;
    }
    char key[API_ROOT_ACCESS_VAR_SIZE];
    bool key_present = mg_http_get_var(&hm->query, "key", key, sizeof(key)) >= 0;
    /* Everything is checked before anything changes, so a 400 leaves mode and key as they were.
       Choosing mode "key" takes a key in the same request even if one is already stored. A key
       sent with another mode must be valid too and is stored. */
    if(mode < 0 || (mode == ApiAccessModeKey && !key_present) || (key_present && !api_access_key_is_valid(key))) {
        api_root_reply_bad_request(c);
        return;
    }
    if(key_present) {
        /* The key is replaced before the mode changes, so switching to mode "key" does not put the
           former key into force. */
        kelo_string_set_str(ctx->access_key, key);
        api_root_check_saved(json_config_write_single_str(API_ACCESS_OWN_PATH, "access_key", key));
    }
    ctx->access_mode = (uint8_t)mode;
    api_root_check_saved(json_config_write_single_int(API_ACCESS_OWN_PATH, "access_mode", mode));
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
}

bool http_api_root_callback(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                            void* context) {
    ApiRootCtx* ctx = context;
    kelo_check(ctx);
    /* Only the exact path "access" is handled here; the rest goes to the module table. OPTIONS was
       already answered at head time, so the 405 is for the other methods. */
    if(kelo_string_equal_str(rest, "access")) {
        if(method == HttpMethodGet) {
            api_root_access_read(ctx, c);
        } else if(method == HttpMethodPost) {
            api_root_access_change(ctx, c, hm);
        } else {
            http_reply_405_method_not_allowed(c, HttpMethodGet | HttpMethodPost);
        }
        return true;
    }
    return http_handle_request(rest, method, &ctx->handlers, c, hm);
}
