/* The cloud account and broker profile over the HTTP API. */
#include "api_account.h"

#include <stdlib.h>
#include <string.h>

#include "api_module.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "web_server.h"

/* Buffers of the query variables, terminator included: a longer value reads as absent. */
#define API_ACCOUNT_VAR_SIZE 64

/* Indexed by profile id. The same words are printed in replies and matched against what a client
   sends, so renaming one changes both directions of the API. */
static const char* const api_account_profile_names[MqttProfileIdMax] = {
    [MqttProfileIdDevelopment] = "dev",
    [MqttProfileIdProduction] = "prod",
    [MqttProfileIdLocal] = "local",
    [MqttProfileIdCustom] = "custom",
};

/* The order in which a client's beginning of a name is tried. */
static const MqttProfileId api_account_profile_match_order[MqttProfileIdMax] = {
    MqttProfileIdProduction,
    MqttProfileIdDevelopment,
    MqttProfileIdLocal,
    MqttProfileIdCustom,
};

/* Both connected states print the same word, so a client cannot tell from the status whether the
   account is linked; the info request answers that. */
static const char* const api_account_status_names[MqttStatusMax] = {
    [MqttStatusError] = "error",
    [MqttStatusNotConnected] = "disconnected",
    [MqttStatusConnectedNotLinked] = "connected",
    [MqttStatusConnectedLinked] = "connected",
};

static void api_account_reply_error(struct mg_connection* c, int status, const char* message) {
    mg_http_reply(c, status, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, message);
}

static bool api_account_root_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    (void)hm;
    (void)context;
    /* This test has to come before the method check. The row accepts every method, so a request
       such as GET info would otherwise end here with a 405 and never reach its own row. */
    if(!kelo_string_empty(rest)) return false;
    if(method != HttpMethodDelete) {
        http_reply_405_method_not_allowed(c, HttpMethodDelete);
        return true;
    }
    mqtt_unlink(kelo_record_open(RECORD_MQTT));
    kelo_record_close(RECORD_MQTT);
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
    return true;
}

/* ---- the link request ---- */

/* On the MQTT thread, with the channel's mutex held: the context lives until the subscription is gone. */
static void api_account_link_event(const void* message, void* context) {
    const MqttEvent* event = message;
    MqttLinkContext* link = context;
    if(event->type != MqttEventTypeLinkPinReceived) return;
    /* An event without a PIN still completes the request: the client then gets an empty code. */
    const char* pin = event->link_pin_received.pin ? event->link_pin_received.pin : "";
    strncpy(link->pin, pin, API_ACCOUNT_PIN_LENGTH);
    /* strncpy writes no terminator when the source fills the whole count: "123456" leaves "1234"
       with nothing after it. A shorter PIN is padded with zeros. */
    link->pin[API_ACCOUNT_PIN_LENGTH] = '\0';
    link->pin_expires_at = (uint32_t)event->link_pin_received.expires_at;
    /* The connection belongs to the web server's thread, so no reply is written here. The wakeup
       carries no data; the handler on that thread reads the PIN and expiry from the context, which
       is why both are stored first. */
    mg_wakeup(link->conn->mgr, link->conn->id, NULL, 0);
}

static void api_account_link_answer(struct mg_connection* c, const void* data, size_t length) {
    (void)data;
    (void)length;
    MqttLinkContext* link = web_srv_connection_context(c)->context;
    /* A second PIN event, or one that arrives just after the timeout, wakes the connection again
       before it has closed; this keeps it from sending two replies. */
    if(c->is_draining) return; /* answered already */
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"code\":%m,\"expires_at\":%lu}\n", link->pin,
                  (unsigned long)link->pin_expires_at);
    /* Draining lets the queued reply go out and then closes the connection. The context is not
       freed here, because the close callback still needs it. */
    c->is_draining = true;
}

static void api_account_link_timeout(void* arg) {
    MqttLinkContext* link = arg;
    /* Cleared before anything else, so that the close callback does not free a timer the manager
       disposes of itself. */
    link->timeout_timer = NULL;
    /* The PIN may have been answered while the connection was still sending; the timeout then adds
       nothing. */
    if(link->conn->is_draining) return;
    api_account_reply_error(link->conn, 500, "PIN request timeout");
    link->conn->is_draining = true;
}

/* Single place where a waiting request is torn down, whether it ended by PIN, by timeout or by the
   client hanging up. The order matters: the timer and the subscription both hold the context
   pointer, so they go before the free, and the record closes only after the unsubscribe that uses
   it. */
static void api_account_link_close(struct mg_connection* c) {
    ConnectionContext* context = web_srv_connection_context(c);
    MqttLinkContext* link = context->context;
    if(link->timeout_timer) mg_timer_free(c->mgr, link->timeout_timer);
    kelo_pubsub_unsubscribe(mqtt_get_pubsub(link->mqtt), link->mqtt_event_sub);
    kelo_record_close(RECORD_MQTT);
    /* The connection's context outlives this one, so its pointers are cleared before the memory
       goes away. */
    context->on_close = NULL;
    context->on_wakeup = NULL;
    context->context = NULL;
    free(link);
}

static bool api_account_link_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    Mqtt* mqtt = kelo_record_open(RECORD_MQTT);
    MqttStatus status = mqtt_get_status(mqtt);
    /* A PIN makes sense only when the broker is reached and no account is linked. Every status
       other than linked, the error status included, is reported as "Not connected". */
    if(status != MqttStatusConnectedNotLinked) {
        /* Only the refusal closes the record here. A waiting request keeps it open until its close
           callback runs. */
        kelo_record_close(RECORD_MQTT);
        api_account_reply_error(c, 400, status == MqttStatusConnectedLinked ? "Already linked" : "Not connected");
        return true;
    }
    /* Zeroed memory gives an empty PIN and a NULL timer, which the close callback tests for. */
    MqttLinkContext* link = calloc(1, sizeof(MqttLinkContext));
    kelo_check(link);
    link->conn = c;
    link->mqtt = mqtt;
    /* Taken over: a request pipelined behind this one is never dispatched, so it cannot replace the
     * context while the cloud's answer is awaited. */
    web_srv_take_over(c);
    ConnectionContext* connection = web_srv_connection_context(c);
    connection->on_close = api_account_link_close;
    connection->on_wakeup = api_account_link_answer;
    connection->context = link;
    link->mqtt_event_sub = kelo_pubsub_subscribe(mqtt_get_pubsub(mqtt), api_account_link_event, link);
    link->timeout_timer =
        mg_timer_add(c->mgr, API_ACCOUNT_LINK_TIMEOUT_MS, MG_TIMER_ONCE, api_account_link_timeout, link);
    /* Sent last: by now the callbacks, the subscription and the timer are in place, so an answer
       that comes at once is not lost. */
    mqtt_request_link_pin(mqtt);
    return true;
}

/* ---- info, status, profile ---- */

static bool api_account_info_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* The strings are allocated here and freed on both paths below, whether or not the session
       turns out to be valid. */
    MqttSessionInfo info = {
        .session_id = kelo_string_alloc(),
        .email = kelo_string_alloc(),
        .user_id = kelo_string_alloc(),
    };
    mqtt_get_session_info(kelo_record_open(RECORD_MQTT), &info);
    kelo_record_close(RECORD_MQTT);
    if(info.is_valid) {
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"linked\":true,\"id\":%m,\"email\":%m,\"user_id\":%m}\n",
                      kelo_string_get_cstr(info.session_id), kelo_string_get_cstr(info.email),
                      kelo_string_get_cstr(info.user_id));
    } else {
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"linked\":false}\n");
    }
    kelo_string_free(info.session_id);
    kelo_string_free(info.email);
    kelo_string_free(info.user_id);
    return true;
}

static bool api_account_status_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                       struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    MqttStatus status = mqtt_get_status(kelo_record_open(RECORD_MQTT));
    kelo_record_close(RECORD_MQTT);
    /* The status is used as a table index on the next line, so a value past the table stops here. */
    kelo_check(status < MqttStatusMax);
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"status\":\"%s\"}\n", api_account_status_names[status]);
    return true;
}

static void api_account_profile_read(struct mg_connection* c) {
    KeloString* url = kelo_string_alloc();
    MqttProfileId id = mqtt_get_profile(kelo_record_open(RECORD_MQTT), url);
    kelo_record_close(RECORD_MQTT);
    /* Any id other than the three fixed ones is reported as custom, together with the URL. */
    if(id == MqttProfileIdDevelopment || id == MqttProfileIdProduction || id == MqttProfileIdLocal) {
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"profile\":\"%s\"}\n", api_account_profile_names[id]);
    } else {
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"profile\":\"%s\",\"custom_url\":%m}\n",
                      api_account_profile_names[MqttProfileIdCustom], kelo_string_get_cstr(url));
    }
    kelo_string_free(url);
}

/* The profile whose name begins with the whole value; MqttProfileIdMax when none does (or it is empty). */
static MqttProfileId api_account_profile_from_text(const char* value, size_t length) {
    /* Comparing zero characters succeeds for every name, so an empty value would otherwise select
       production, the first in the order. */
    if(length == 0) return MqttProfileIdMax;
    for(size_t i = 0; i < MqttProfileIdMax; i++) {
        MqttProfileId id = api_account_profile_match_order[i];
        const char* name = api_account_profile_names[id];
        /* "pro" has 3 characters, fits within "prod" and matches it; "prodx" has 5 and is passed
           over. The four names start with different letters, so one letter is enough to pick a
           profile. */
        if(length <= strlen(name) && strncmp(value, name, length) == 0) return id;
    }
    return MqttProfileIdMax;
}

static void api_account_profile_change(struct mg_connection* c, struct mg_http_message* hm) {
    char value[API_ACCOUNT_VAR_SIZE];
    /* A request without a query string gets the same -1 treatment as a missing variable. The
       buffer is then unset, but the id becomes MqttProfileIdMax and the function returns before
       reading it. */
    int length = hm->query.len ? mg_http_get_var(&hm->query, "profile", value, sizeof(value)) : -1;
    MqttProfileId id = length < 0 ? MqttProfileIdMax : api_account_profile_from_text(value, (size_t)length);
    char url[API_ACCOUNT_VAR_SIZE];
    /* The URL is fetched only for the custom profile; for the others a custom_url in the query is
       ignored and the buffer stays unset. */
    if(id == MqttProfileIdMax ||
       (id == MqttProfileIdCustom && mg_http_get_var(&hm->query, "custom_url", url, sizeof(url)) < 0)) {
        api_account_reply_error(c, 400, "Bad Request");
        return;
    }
    mqtt_set_profile(kelo_record_open(RECORD_MQTT), id, id == MqttProfileIdCustom ? url : value);
    kelo_record_close(RECORD_MQTT);
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
}

static bool api_account_profile_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                        struct mg_http_message* hm, void* context) {
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* The route table lists GET and POST for this row, so the other branch stands for POST. A
       method added there would change the profile unless it is told apart here. */
    if(method == HttpMethodGet) {
        api_account_profile_read(c);
    } else {
        api_account_profile_change(c, hm);
    }
    return true;
}

/* The empty row comes first, so it sees every account request and passes on all but its own. */
const HttpHandler handlers_api_account[] = {
    {.uri = "", .method = HttpMethodAny, .type = HttpHandlerCustom, .on_request = api_account_root_request},
    {.uri = "link", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_account_link_request},
    {.uri = "info", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_account_info_request},
    {.uri = "status", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_account_status_request},
    {.uri = "profile",
     .method = HttpMethodGet | HttpMethodPost,
     .type = HttpHandlerCustom,
     .on_request = api_account_profile_request},
};
/* The header declares the array without a size, so the count can be computed only where the rows
   are defined. */
const size_t handlers_api_account_count = sizeof(handlers_api_account) / sizeof(handlers_api_account[0]);

void* api_account_alloc(void) {
    return api_module_alloc(handlers_api_account, handlers_api_account_count);
}
