/*
 * The "account" module of the HTTP API: the cloud account link and the broker profile of the MQTT
 * service (record "mqtt").
 *
 *   DELETE    (empty rest)   unlink; any other method there gets 405 with Allow DELETE
 *   POST      link           holds the request until the cloud sends a link PIN (at most
 *                            API_ACCOUNT_LINK_TIMEOUT_MS), then ends the connection
 *   GET       info, status
 *   GET, POST profile        query "profile" (any beginning of "prod", "dev", "local", "custom")
 *                            and, for custom, "custom_url"
 *
 * Texts that come from the cloud or from a client are printed as escaped JSON strings.
 * Runs in the "WebSrv" thread, except the event callback of a waiting link request.
 */
#pragma once

#include <stdint.h>

#include "http_handler.h"
#include "kelo_pubsub.h"
#include "mqtt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define API_ACCOUNT_LINK_TIMEOUT_MS 3000u
#define API_ACCOUNT_PIN_LENGTH 4u

struct mg_timer;

/* One per waiting link request, owned by its connection (ConnectionContext.context). The event
 * callback writes pin and pin_expires_at on the MQTT thread, then wakes the connection. */
typedef struct {
    struct mg_connection* conn;
    Mqtt* mqtt; /* the open "mqtt" record */
    KeloPubSubSubscription* mqtt_event_sub;
    struct mg_timer* timeout_timer; /* NULL once it ran: the manager frees a one-shot timer */
    char pin[API_ACCOUNT_PIN_LENGTH + 1];
    uint32_t pin_expires_at; /* the low 32 bits of the cloud's expiry */
} MqttLinkContext;

extern const HttpHandler handlers_api_account[];
extern const size_t handlers_api_account_count;

/* The module context: the route list of handlers_api_account (api_module.h). */
void* api_account_alloc(void);

#ifdef __cplusplus
}
#endif
