/* The MQTT state stream: requests from the MQTT thread, the stream's transport and its timeout. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "json_limit.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "mqtt_streaming_i.h"

/* Streams device state to an MQTT topic that a remote client names in its request. Callbacks turn
   incoming messages and a lost connection into start and stop entries on a queue, and the
   service's event loop works them off. A start adds a transport to the state publisher or retunes
   the running one, takes over the response topic and arms a one-shot timer; a stop or the timer's
   expiry removes the transport again. The publisher's callback reads the topic under a mutex,
   because the event loop may replace it meanwhile. */
#define TAG "MqttStreaming"
#define MQTT_STREAMING_REQUEST_TOPIC "stream-request"

/* ---- requests ---- */

static uint32_t mqtt_streaming_saturate(double value) {
    /* Written as a negated comparison so that NaN gives 0 too. Converting NaN or an out-of-range
       double to uint32_t is undefined, so both ends are cut off before the cast: -3 gives 0 and
       5e9 gives 4294967295. */
    if(!(value > 0.0)) return 0;
    if(value >= (double)UINT32_MAX) return UINT32_MAX;
    return (uint32_t)value;
}

/* Falls back to a limit of 0 and 0 when the body is empty or either number is missing or negative.
   With max_count 10 and interval_s 0.5 the result is 10 packets per 500 ms. */
RateLimiterLimit mqtt_streaming_parse_rate_limit(const uint8_t* body, size_t size) {
    RateLimiterLimit limit = {0, 0};
    if(!body || size == 0) return limit;
    cJSON* root = json_limit_parse((const char*)body, size);
    /* The cJSON lookups return NULL for a NULL object and cJSON_IsNumber rejects NULL, so a
       missing level ends in the default without checks of its own. */
    const cJSON* limits = cJSON_GetObjectItemCaseSensitive(root, "message_limits");
    const cJSON* max_count = cJSON_GetObjectItemCaseSensitive(limits, "max_count");
    const cJSON* interval_s = cJSON_GetObjectItemCaseSensitive(limits, "interval_s");
    if(cJSON_IsNumber(max_count) && cJSON_IsNumber(interval_s) && max_count->valuedouble >= 0.0 &&
       interval_s->valuedouble >= 0.0) {
        limit.max_packet_count = mqtt_streaming_saturate(round(max_count->valuedouble));
        float period = roundf((float)interval_s->valuedouble * 1000.0f);
        /* A count that rounds to 0 clears the period as well: max_count 0.4 with interval_s 2
           gives 0 and 0, not 0 packets per 2000 ms. */
        limit.period_ms = limit.max_packet_count ? mqtt_streaming_saturate(period) : 0;
    }
    cJSON_Delete(root);
    return limit;
}

uint32_t mqtt_streaming_expiry_ms(uint32_t expiry_s) {
    /* The product needs 64 bits: 4294967 s still fits as 4294967000 ms, while 4294968 s would wrap
       in 32 bits and is held at UINT32_MAX instead. */
    uint64_t ms = (uint64_t)expiry_s * 1000u;
    return ms < UINT32_MAX ? (uint32_t)ms : UINT32_MAX;
}

/* Frees what the message points to, not the message itself. Clearing the pointers makes a second
   call harmless, and a topic that was taken over beforehand is skipped because it is NULL. */
void mqtt_streaming_api_message_free(MqttStreamingApiMessage* message) {
    kelo_check(message);
    if(message->response_topic) kelo_string_free(message->response_topic);
    free(message->payload);
    message->response_topic = NULL;
    message->payload = NULL;
}

/* The queue takes over the topic and payload, so the caller must not free them. When it is full
   the oldest entry makes room, which lets a new stop get through at the cost of an older request. */
void mqtt_streaming_queue_put(MqttStreamingSrv* srv, const MqttStreamingApiMessage* message) {
    kelo_check(srv && message);
    /* The MQTT thread never waits here: the service may itself be waiting for the publisher, which
     * may be waiting for the MQTT thread in a publish. */
    while(kelo_message_queue_put(srv->api_queue, message, 0) != KeloStatusOk) {
        MqttStreamingApiMessage oldest;
        /* The service may empty the queue between the failed put and this get; then nothing is
           dropped and the put is simply tried again. */
        if(kelo_message_queue_get(srv->api_queue, &oldest, 0) == KeloStatusOk) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Requests queue full, oldest request dropped");
            mqtt_streaming_api_message_free(&oldest);
        }
    }
}

static void mqtt_streaming_message_callback(const MqttMessage* message, void* context) {
    MqttStreamingSrv* srv = context;
    MqttStreamingApiMessage request = {0};
    uint32_t expiry = 0;
    request.expiry_interval = mqtt_message_get_integer_property(message, MqttPropertyTypeExpiryInterval, &expiry)
                                  ? expiry
                                  : MQTT_STREAMING_DEFAULT_EXPIRY_S;
    KeloString* topic = kelo_string_alloc();
    /* The string goes into the request only if the message has the property. Otherwise it is freed
       here and the NULL topic later makes mqtt_streaming_handle_start ignore the request. */
    if(mqtt_message_get_string_property(message, MqttPropertyTypeResponseTopic, topic)) {
        request.response_topic = topic;
    } else {
        kelo_string_free(topic);
    }
    size_t size = 0;
    const uint8_t* data = mqtt_message_get_data(message, &size);
    /* The payload alone tells start from stop: an empty one stops the stream, while even an empty
       JSON object starts it, with the limit 0 and 0. */
    if(data && size) {
        request.payload = malloc(size);
        kelo_check(request.payload);
        memcpy(request.payload, data, size);
        request.payload_size = size;
        request.type = MqttStreamingApiMessageTypeStart;
    } else {
        request.type = MqttStreamingApiMessageTypeStop;
    }
    mqtt_streaming_queue_put(srv, &request);
}

static void mqtt_streaming_pubsub_callback(const void* message, void* context) {
    const MqttEvent* event = message;
    /* Other events and other status changes pass by. After a lost connection the stream stays off
       until a new start request arrives. */
    if(event->type != MqttEventTypeStatusChanged || event->status_changed.status != MqttStatusNotConnected) return;
    kelo_log_print_format(KeloLogLevelError, TAG, "Connection lost");
    MqttStreamingApiMessage stop = {.type = MqttStreamingApiMessageTypeStop};
    mqtt_streaming_queue_put(context, &stop);
}

/* ---- the stream ---- */

static void mqtt_streaming_publish_callback(SharedByteArray_t message, void* context) {
    MqttStreamingSrv* srv = context;
    shared_byte_array_acquire(message);
    /* Held during the whole publish, so that mqtt_streaming_set_topic cannot free the string while
       it is being read. */
    kelo_check(kelo_mutex_acquire(srv->topic_mutex, KeloWaitForever) == KeloStatusOk);
    /* The topic is still NULL between adding the transport and setting the topic in
       mqtt_streaming_handle_start; a state that arrives in that gap is dropped. */
    if(srv->response_topic && kelo_string_size(srv->response_topic)) {
        /* A refused publish is not retried: the next State follows soon. */
        mqtt_publish(srv->mqtt, MqttQosAtMostOnce, kelo_string_get_cstr(srv->response_topic),
                     shared_byte_array_get_data(message), shared_byte_array_get_size(message));
    }
    kelo_check(kelo_mutex_release(srv->topic_mutex) == KeloStatusOk);
    shared_byte_array_release(message);
}

/* Takes over the topic (NULL frees the old one). */
static void mqtt_streaming_set_topic(MqttStreamingSrv* srv, KeloString* topic) {
    kelo_check(kelo_mutex_acquire(srv->topic_mutex, KeloWaitForever) == KeloStatusOk);
    KeloString* old = srv->response_topic;
    srv->response_topic = topic;
    kelo_check(kelo_mutex_release(srv->topic_mutex) == KeloStatusOk);
    /* Freed outside the lock: after the swap no publish can reach the old string, and one that was
       using it has finished, since the swap had to wait for the mutex. */
    if(old) kelo_string_free(old);
}

static void mqtt_streaming_stop_publisher(MqttStreamingSrv* srv) {
    /* A negative handle means that no stream runs, so a stop without a stream, or one after the
       timeout, does nothing. */
    if(srv->state_publisher_handle < 0) return;
    state_publisher_del_transport(srv->state_publisher, srv->state_publisher_handle);
    srv->state_publisher_handle = -1;
    mqtt_streaming_set_topic(srv, NULL);
}

static void mqtt_streaming_handle_start(MqttStreamingSrv* srv, MqttStreamingApiMessage* message) {
    /* Returns before anything is changed, so a stream that is already running keeps its topic,
       limit and timer. */
    if(!message->response_topic) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Start without a response topic ignored");
        return;
    }
    RateLimiterLimit limit = mqtt_streaming_parse_rate_limit(message->payload, message->payload_size);
    /* A start during a stream does not add a second transport; it changes the limit of the
       existing one, then replaces the topic and restarts the timer below. */
    if(srv->state_publisher_handle < 0) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Start");
        srv->state_publisher_handle = state_publisher_add_transport(
            srv->state_publisher, StatePublisherTransportClassMQTT, MQTT_STREAMING_FRAME_INTERVAL_MS, limit,
            mqtt_streaming_publish_callback, srv);
    } else {
        state_publisher_set_rate_limit(srv->state_publisher, srv->state_publisher_handle, limit.period_ms,
                                       limit.max_packet_count);
    }
    mqtt_streaming_set_topic(srv, message->response_topic);
    /* The service owns the topic now. Without this line mqtt_streaming_queue_callback would free
       the string that the stream is using. */
    message->response_topic = NULL;
    /* The time runs from the handling of the request, not from its arrival. A client keeps the
       stream alive by sending another start before it ends. */
    kelo_event_loop_timer_start(srv->timeout_timer, mqtt_streaming_expiry_ms(message->expiry_interval));
}

static void mqtt_streaming_handle_stop(MqttStreamingSrv* srv) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Stop");
    mqtt_streaming_stop_publisher(srv);
    kelo_event_loop_timer_stop(srv->timeout_timer);
}

static void mqtt_streaming_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    MqttStreamingSrv* srv = context;
    MqttStreamingApiMessage message;
    /* Empties the queue in one call, so several requests behind a single event are handled in
       order. */
    while(kelo_message_queue_get(srv->api_queue, &message, 0) == KeloStatusOk) {
        if(message.type == MqttStreamingApiMessageTypeStart) {
            mqtt_streaming_handle_start(srv, &message);
        } else {
            kelo_check(message.type == MqttStreamingApiMessageTypeStop);
            mqtt_streaming_handle_stop(srv);
        }
        mqtt_streaming_api_message_free(&message);
    }
}

/* Runs on the same event loop as the queue callback, which is why the transport handle needs no
   lock. */
static void mqtt_streaming_timeout_callback(void* context) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Stop (timeout)");
    mqtt_streaming_stop_publisher(context);
}

static MqttStreamingSrv* mqtt_streaming_alloc(void) {
    MqttStreamingSrv* srv = calloc(1, sizeof(MqttStreamingSrv));
    kelo_check(srv);
    srv->event_loop = kelo_event_loop_alloc();
    srv->timeout_timer =
        kelo_event_loop_timer_alloc(srv->event_loop, mqtt_streaming_timeout_callback, KeloEventLoopTimerTypeOnce, srv);
    srv->api_queue = kelo_message_queue_alloc(MQTT_STREAMING_QUEUE_SIZE, sizeof(MqttStreamingApiMessage));
    srv->topic_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    srv->mqtt = kelo_record_open(RECORD_MQTT);
    srv->gui = kelo_record_open(RECORD_GUI);
    srv->state_publisher = kelo_record_open(RECORD_STATE_PUBLISHER);
    /* The zero left by calloc would count as a running transport, so the handle must be made
       negative before the first request is handled. */
    srv->state_publisher_handle = -1;
    kelo_event_loop_subscribe_message_queue(srv->event_loop, srv->api_queue, KeloEventLoopEventIn,
                                            mqtt_streaming_queue_callback, srv);
    /* The two subscriptions come last because their callbacks put messages on the queue from
       another thread, possibly at once; the queue and the other fields must be ready by then. */
    kelo_pubsub_subscribe(mqtt_get_pubsub(srv->mqtt), mqtt_streaming_pubsub_callback, srv);
    mqtt_subscribe(srv->mqtt, MqttQosAtLeastOnce, MQTT_STREAMING_REQUEST_TOPIC, mqtt_streaming_message_callback, srv);
    return srv;
}

int32_t mqtt_streaming_srv(void* context) {
    (void)context;
    MqttStreamingSrv* srv = mqtt_streaming_alloc();
    kelo_event_loop_run(srv->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
