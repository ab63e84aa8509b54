/* The publisher's insides: shared updates, the rate limiter, the message table and the sources'
 * conversions; for the service's own files, its tests and benchmarks. */
#pragma once

#include "audio.h"
#include "ble.h"
#include "brightness_control.h"
#include "device_name.h"
#include "gui.h"
#include "input.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_message_queue.h"
#include "kelo_mutex.h"
#include "kelo_record.h"
#include "matter.h"
#include "nolt_timer.h"
#include "power.h"
#include "screen_streamer.h"
#include "state_message.h"
#include "state_publisher.h"
#include "time_service.h"
#include "updater.h"
#include "wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATE_PUBLISHER_QUEUE_SIZE 16u
#define STATE_PUBLISHER_HEARTBEAT_MS 991u
#define STATE_PUBLISHER_SEQ_UPDATES_MAX 128u
/* Slots indexed by the update's oneof number, 1 to 14. */
#define STATE_PUBLISHER_KIND_SLOTS (TVK_State_StateUpdate_auto_update_state_tag + 1u)
/* What a limiter returns when it has nothing to wait for: the rate-limit timer stays off. */
#define STATE_PUBLISHER_NO_WAIT UINT32_MAX

/* One state update, allocated once and referenced by every transport that holds it. The frame's
 * pixels (kind 10) or the timer's JSON (kind 12) are allocated with it and freed with the last
 * reference. */
typedef struct SharedUpdate SharedUpdate;

/* A new update of the kind (its oneof number) with one reference and zeroed members. */
SharedUpdate* shared_update_alloc(pb_size_t kind);
/* Copies size bytes as the frame's pixels or the timer's JSON, as the update's kind says. */
void shared_update_set_data(SharedUpdate* update, const uint8_t* data, size_t size);
/* The record, to fill in before the update is scheduled; read-only once it is shared. */
TVK_State_StateUpdate* shared_update_get_record(SharedUpdate* update);
SharedUpdate* shared_update_acquire(SharedUpdate* update);
void shared_update_release(SharedUpdate* update);

/* An encoded message with its first reference; the array is the message's own. */
SharedByteArray_t shared_byte_array_alloc(void);
StateByteArray* shared_byte_array_get_bytes(SharedByteArray_t array);

typedef struct {
    RateLimiterLimit limit;
    int64_t last_tick_ms; /* start of the current window */
    uint32_t sent_since_last_tick;
    bool paused;
} RateLimiter;

/* true when a message went out, which counts against the window. */
typedef bool (*RateLimiterSendCb)(void* transport, bool heartbeat);

/* Sends when the window allows it and returns the wait until it does (NO_WAIT when nothing waits:
 * paused, or sent). A window starts with the first message sent after the previous one ended. */
uint32_t rate_limiter_send_if_allowed(RateLimiter* limiter, int64_t now, RateLimiterSendCb send, void* transport,
                                      bool heartbeat);

typedef struct StatePublisherTransport StatePublisherTransport;

typedef enum {
    MessageTypePublishUpdate = 0,
    MessageTypeTransportResumed = 1,
    MessageTypePowerEvent = 2,
    MessageTypeAudioEvent = 3,
    MessageTypeMatterEvent = 4,
    MessageTypeUpdaterCheckEvent = 5,
    MessageTypeNoltTimer = 6,
    MessageTypeAutoupdateEvent = 7,
    MessageTypeBle = 8,
    MessageTypeCount = 9,
} MessageType;

typedef struct {
    uint8_t type; /* MessageType */
    union {
        SharedUpdate* update; /* PublishUpdate: NULL for a heartbeat */
        UpdaterCheckState check_state;
    };
    uint8_t stream_flags;
} Message;

typedef void (*StatePublisherHandler)(StatePublisher* publisher, const Message* message);

struct StatePublisher {
    /* Indexed by MessageType: the publisher's own two messages, and the sources' once subscribed. */
    const StatePublisherHandler* handlers;
    KeloEventLoop* event_loop;
    KeloMessageQueue* queue;
    KeloThreadId thread_id;
    ScreenStreamer* screen_streamer;
    KeloEventLoopTimer* heartbeat_timer;
    KeloEventLoopTimer* rate_limit_timer;
    Gui* gui;
    Power* power;
    Audio* audio;
    Matter* matter;
    Updater* updater;
    NoltTimer* nolt_timer;
    Ble* ble;
    Time* time;
    KeloMutex* transports_mutex;
    /* Kernel milliseconds widened to 64 bits, counted from 2^32 so that a fresh limiter's window
     * (start 0) has always ended. Under the transports mutex. */
    int64_t clock_ms;
    uint32_t clock_tick;
    StatePublisherTransport* transports;
    /* A NoltTimer message waits in the queue: further timer events add nothing, so the timer thread
     * never has more than one snapshot request of ours to answer. Atomic builtins. */
    bool nolt_timer_pending;
};

/* Event loop, queue, timers, screen streamer of the front display, mutex and empty slots, on the
 * calling thread, which runs the loop. */
StatePublisher* state_publisher_alloc_core(Gui* gui);
/* Starts the screen streamer thread and the heartbeat. */
void state_publisher_start(StatePublisher* publisher);
/* Opens the services and subscribes to their changes. */
void state_publisher_subscribe_sources(StatePublisher* publisher);
/* For tests: the loop must have stopped; every transport must be deleted. */
void state_publisher_free(StatePublisher* publisher);

/* Whether any transport is registered: the timer's snapshot is read only for an update somebody keeps. */
bool state_publisher_has_transports(StatePublisher* publisher);
/* Runs the message at once on the publisher's thread; queues it from any other, waiting for room. */
void state_publisher_send_message(StatePublisher* publisher, const Message* message);
/* Posts the update (ownership passes), or a heartbeat when NULL, for the transports of the flags. */
void state_publisher_schedule_state_update(StatePublisher* publisher, SharedUpdate* update, uint8_t stream_flags);

/* The handlers of the publisher's own messages. */
void state_publisher_handle_publish_update(StatePublisher* publisher, const Message* message);
void state_publisher_handle_transport_resumed(StatePublisher* publisher, const Message* message);
/* Handlers of the messages that read a service on the publisher's thread. */
void state_publisher_publish_power(StatePublisher* publisher, const Message* message);
void state_publisher_publish_audio(StatePublisher* publisher, const Message* message);
void state_publisher_publish_matter(StatePublisher* publisher, const Message* message);
void state_publisher_publish_update_check(StatePublisher* publisher, const Message* message);
void state_publisher_publish_autoupdate(StatePublisher* publisher, const Message* message);
void state_publisher_publish_nolt_timer(StatePublisher* publisher, const Message* message);
void state_publisher_publish_ble(StatePublisher* publisher, const Message* message);

/* The conversions of the sources, each a new update (NULL: nothing to publish). */
SharedUpdate* state_publisher_convert_brightness(const BrightnessControlState* state);
SharedUpdate* state_publisher_convert_power(const PowerInfo* info);
SharedUpdate* state_publisher_convert_timezone(const utz_zone_t* zone, const DateTime* utc);
SharedUpdate* state_publisher_convert_audio(float volume);
SharedUpdate* state_publisher_convert_device_name(const char* name);
SharedUpdate* state_publisher_convert_wifi(const WifiInfo* info);
SharedUpdate* state_publisher_convert_matter(const MatterCommissionedFabrics* fabrics);
SharedUpdate* state_publisher_convert_update_state(const UpdaterUpdateState* state);
/* version: the check info's, used for Available only. */
SharedUpdate* state_publisher_convert_update_check(const UpdaterCheckState* state, const char* version);
SharedUpdate* state_publisher_convert_autoupdate(const UpdaterSettings* settings);
SharedUpdate* state_publisher_convert_input(const InputEvent* event);
SharedUpdate* state_publisher_convert_timer(const char* json);
SharedUpdate* state_publisher_convert_ble(const BleState* state);
SharedUpdate* state_publisher_convert_frame(GuiDisplayId display, const ScreenStreamerFrame* frame);

#ifdef __cplusplus
}
#endif
