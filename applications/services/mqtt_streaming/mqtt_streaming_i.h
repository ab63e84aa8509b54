/* The stream service's insides, for its own file and its tests. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gui.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_message_queue.h"
#include "kelo_mutex.h"
#include "kelo_string.h"
#include "mqtt.h"
#include "mqtt_streaming.h"
#include "state_publisher.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_STREAMING_QUEUE_SIZE 4u
#define MQTT_STREAMING_DEFAULT_EXPIRY_S 60u
#define MQTT_STREAMING_FRAME_INTERVAL_MS 500u

typedef enum {
    MqttStreamingApiMessageTypeStart = 0,
    MqttStreamingApiMessageTypeStop = 1,
} MqttStreamingApiMessageType;

typedef struct {
    uint8_t type;               /* MqttStreamingApiMessageType */
    uint32_t expiry_interval;   /* seconds */
    KeloString* response_topic; /* owned by the message until taken over; NULL when absent */
    uint8_t* payload;           /* a copy of the request body, owned; NULL when empty */
    size_t payload_size;
} MqttStreamingApiMessage;

typedef struct {
    KeloEventLoop* event_loop;
    KeloEventLoopTimer* timeout_timer;
    KeloMessageQueue* api_queue;
    Mqtt* mqtt;
    Gui* gui; /* held open, not used */
    StatePublisher* state_publisher;
    StatePublisherTransportHandle state_publisher_handle;
    /* Read by the publish callback on the publisher's thread, replaced and freed on the service's. */
    KeloMutex* topic_mutex;
    KeloString* response_topic;
} MqttStreamingSrv;

/* Both numbers present and 0 or more: the count rounded (halves away from zero) and the period
 * interval_s x 1000 rounded in single precision, each saturated at 32 bits, and period 0 with count
 * 0; {0, 0} in every other case. */
RateLimiterLimit mqtt_streaming_parse_rate_limit(const uint8_t* body, size_t size);
/* Seconds to timer milliseconds, clamped to what the timer holds. */
uint32_t mqtt_streaming_expiry_ms(uint32_t expiry_s);
/* Never waits: when the queue is full the oldest request is dropped (and freed) for this one, so the
 * last Start or Stop always wins. Ownership of the message's parts passes to the queue. */
void mqtt_streaming_queue_put(MqttStreamingSrv* srv, const MqttStreamingApiMessage* message);
void mqtt_streaming_api_message_free(MqttStreamingApiMessage* message);

#ifdef __cplusplus
}
#endif
