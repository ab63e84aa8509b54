/*
 * State publisher ("StatePublisherSrv", record "state_publisher", log tag "StPubSrv"): turns changes
 * anywhere in the device into TVK_State_State messages (state_message.h) and hands them to up to 16
 * registered transports (the WebSocket clients, the MQTT stream, the BLE stream).
 *
 * For every transport it keeps only the newest update of each kind plus up to 128 input events, and
 * sends no faster than the transport's rate limit allows; a heartbeat every 991 ms keeps idle streams
 * alive (a State with only its time stamp when nothing is pending). It drives the front display's
 * screen streamer, whose frames become updates for the classes they are due for.
 *
 * A new transport gets no earlier state: only changes after it was added, heartbeats and the frames
 * due. Clients read the HTTP endpoints for the state at the start.
 *
 * Transport callbacks run on the publisher's thread with its recursive transports mutex held; a
 * callback may call state_publisher_set_paused on its own transport. add, del, set_rate_limit and
 * set_paused may be called from any thread. Rate windows run on the kernel's monotonic milliseconds;
 * the wall clock only stamps State.timestamp.
 *
 * Broken contracts (crash): a NULL publisher, a 17th transport, a handle that is not registered.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATE_PUBLISHER "state_publisher"
#define STATE_PUBLISHER_TRANSPORT_COUNT 16u

/* Bit set of transport classes: class c has the flag 1 << c. */
typedef enum {
    StreamFlagWebSocket = 1,
    StreamFlagBLE = 2,
    StreamFlagMQTT = 4,
    StreamFlagAll = 7,
} StreamFlag;

typedef enum {
    StatePublisherTransportClassWebSocket = 0,
    StatePublisherTransportClassBLE = 1,
    StatePublisherTransportClassMQTT = 2,
} StatePublisherTransportClass;

/* At most max_packet_count messages per period_ms; a period of 0 never blocks. */
typedef struct {
    uint32_t period_ms;
    uint32_t max_packet_count;
} RateLimiterLimit;

/* The slot index, 0 to 15. Transports keep -1 while they have none. */
typedef int32_t StatePublisherTransportHandle;

/* An encoded State message shared by reference: the publisher drops its reference after the
 * callback; a transport that keeps the bytes longer takes its own. Counts are atomic, so any thread
 * may release. */
typedef struct SharedByteArray* SharedByteArray_t;

SharedByteArray_t shared_byte_array_acquire(SharedByteArray_t array);
/* Frees the array with its last reference. */
void shared_byte_array_release(SharedByteArray_t array);
const uint8_t* shared_byte_array_get_data(SharedByteArray_t array);
size_t shared_byte_array_get_size(SharedByteArray_t array);

/* Called on the publisher's thread with each encoded message for the transport. */
typedef void (*StatePublisherPublishCb)(SharedByteArray_t message, void* context);

typedef struct StatePublisher StatePublisher;

/* The service entry: logs "Service starting...", builds the publisher and runs it forever. */
int32_t state_publisher_srv(void* argument);

/* Takes the first free slot with a fresh limiter and empty update lists, and updates the screen
 * streamer's outputs. No free slot is a broken contract. */
StatePublisherTransportHandle state_publisher_add_transport(StatePublisher* publisher,
                                                            StatePublisherTransportClass transport_class,
                                                            uint32_t frame_interval_ms, RateLimiterLimit limit,
                                                            StatePublisherPublishCb cb, void* context);
/* Frees the slot and its pending updates, and updates the screen streamer's outputs. */
void state_publisher_del_transport(StatePublisher* publisher, StatePublisherTransportHandle handle);
/* Replaces the limit; the current window and its count stay. */
void state_publisher_set_rate_limit(StatePublisher* publisher, StatePublisherTransportHandle handle, uint32_t period_ms,
                                    uint32_t max_packet_count);
/* A paused transport keeps collecting updates; un-pausing sends what is pending. */
void state_publisher_set_paused(StatePublisher* publisher, StatePublisherTransportHandle handle, bool paused);

#ifdef __cplusplus
}
#endif
