/*
 * MQTT state stream ("MqttStreamingSrv", application id "mqtt_streaming", log tag "MqttStreaming"): a
 * remote client asks on the topic "stream-request" for the device's State messages, and the service
 * publishes them (QoS 0, no properties) on the request's Response Topic until the request's Message
 * Expiry Interval (60 s when absent) runs out, an empty request stops it, or the cloud connection
 * drops. One stream at a time; a new request renews it (limit, topic, expiry).
 *
 * A request body {"message_limits": {"max_count": N, "interval_s": S}} gives the stream's rate limit;
 * a body whose limits cannot be read streams paced by the 500 ms frame interval alone. A start without
 * a Response Topic is ignored (a running stream keeps its topic).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The service entry of the service table. Never returns. */
int32_t mqtt_streaming_srv(void* context);

#ifdef __cplusplus
}
#endif
