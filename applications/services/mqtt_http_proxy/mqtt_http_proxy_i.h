/* Inside HTTP over MQTT: the request checks (apart, for their tests and fuzz target) and the records. */
#pragma once

#include <mg_net.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_HTTP_PROXY_TAG "MqttHttpProxy"
#define MQTT_HTTP_PROXY_TOPIC "http-request"
#define MQTT_HTTP_PROXY_URL "http://127.0.0.1"
#define MQTT_HTTP_PROXY_POLL_MS 1000
#define MQTT_HTTP_PROXY_TIMEOUT_MS 5000u
#define MQTT_HTTP_PROXY_REFUSAL "HTTP/1.1 422 Unprocessable Entity\r\n\r\n"

typedef enum {
    MqttHttpProxyMethodGet = 0,
    MqttHttpProxyMethodPost = 1,
    MqttHttpProxyMethodDelete = 2,
    MqttHttpProxyMethodNone = 3,
} MqttHttpProxyMethod;

extern const char* const mqtt_http_proxy_method_names[MqttHttpProxyMethodNone];

typedef struct {
    const char* uri; /* the canonical rest behind "/api/" */
    MqttHttpProxyMethod method;
} MqttHttpProxyBlockedRequest;

extern const MqttHttpProxyBlockedRequest mqtt_http_proxy_blocklist[];
extern const size_t mqtt_http_proxy_blocklist_count;

/* The method, in any letter case, as the web server reads it; None for any other. */
MqttHttpProxyMethod mqtt_http_proxy_method_from_str(struct mg_str method);
/* The rest of a path below "/api/" in canonical form (runs of "/" folded into one, a trailing "/"
 * removed) into rest; false when the path is not below "/api/" or the rest is empty. */
bool mqtt_http_proxy_trim_uri(struct mg_str uri, KeloString* rest);
bool mqtt_http_proxy_method_is_blocked(const KeloString* rest, MqttHttpProxyMethod method);
/* A "Sec-WebSocket-Key" header, or a token "upgrade" (any letter case) in any "Connection" header. */
bool mqtt_http_proxy_is_websocket_upgrade(struct mg_http_message* hm);
/* The whole check of a carried request: a complete request head, below "/api/", not blocked, no
 * WebSocket, and nothing behind it: no bytes past its Content-Length body (a second request), no
 * Transfer-Encoding, at most one Content-Length and that one a number. */
bool mqtt_http_proxy_request_is_valid(const uint8_t* data, size_t data_size);
/* Both the response topic and the correlation data are non-empty. */
bool mqtt_http_proxy_request_requires_response(const KeloString* response_topic, const KeloString* correlation_data);

#ifdef __cplusplus
}
#endif
