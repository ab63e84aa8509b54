/*
 * HTTP over MQTT ("MqttHttpProxySrv", tag "MqttHttpProxy"): a raw HTTP/1.1 request that the cloud sends
 * as the payload of "http-request" (QoS 2) is replayed unchanged to the web server on 127.0.0.1 port 80,
 * and the raw response goes back with QoS 1 on the message's Response Topic with its Correlation Data.
 *
 * Only requests below "/api/" are carried, never the bundle upload ("POST /api/update") nor a WebSocket;
 * those, and requests that cannot be connected, get the 37-byte 422 answer. A request without Response
 * Topic or Correlation Data runs but is never answered; one without a response within 5000 ms of its
 * arrival is dropped without an answer.
 *
 * The service runs its own manager on its own thread; the MQTT client's thread only hands requests
 * over with a wake-up.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The service entry of the service table. Never returns. */
int32_t mqtt_http_proxy_srv(void* context);

#ifdef __cplusplus
}
#endif
