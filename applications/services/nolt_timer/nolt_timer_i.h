/*
 * Inside the timer service: the record and the operations the requests run. Everything here runs on
 * the service thread (the thread that owns the record's event loop); nothing is locked.
 */
#pragma once

#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_message_queue.h"
#include "nolt_timer.h"
#include "nolt_timer_bridges.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOLT_TIMER_TAG "NoltTimer"
#define NOLT_TIMER_POLL_INTERVAL_MS 33U
#define NOLT_TIMER_PUBLISH_WINDOW_MS 250U
#define NOLT_TIMER_API_QUEUE_SIZE 4U
/* Requests from other services' threads wait no longer for room: the service thread may itself be
 * waiting for that other thread. */
#define NOLT_TIMER_FOREIGN_PUT_TIMEOUT_MS 100U

typedef enum {
    NoltTimerApiMessageTypeStart = 0,
    NoltTimerApiMessageTypeStop = 1,
    NoltTimerApiMessageTypeAddTime = 2,
    NoltTimerApiMessageTypeToggle = 3,
    NoltTimerApiMessageTypeSkip = 4,
    NoltTimerApiMessageTypeFinalize = 5,
    NoltTimerApiMessageTypeGetRunInfo = 6,
    NoltTimerApiMessageTypeGetSnapshot = 7,
    NoltTimerApiMessageTypeSetSnapshot = 8,
    NoltTimerApiMessageTypeGetProfile = 9,
    NoltTimerApiMessageTypeSetProfile = 10,
    NoltTimerApiMessageTypeGetPreset = 11,
    NoltTimerApiMessageTypeSetPreset = 12,
    NoltTimerApiMessageTypeHandleMatter = 13,
    NoltTimerApiMessageTypeCount = 14,
} NoltTimerApiMessageType;

typedef union {
    struct {
        uint8_t profile_id;
    } start;
    struct {
        int32_t time_minutes;
    } add_time;
    struct {
        NoltTimerRunInfo* run_info;
    } get_run_info;
    struct {
        NoltTimerSnapshot* snapshot;
    } get_snapshot;
    struct {
        NoltTimerSnapshot snapshot;
    } set_snapshot;
    struct {
        uint8_t profile_id;
        NoltTimerProfile* profile;
    } get_profile;
    struct {
        uint8_t profile_id;
        NoltTimerProfile profile;
    } set_profile;
    struct {
        uint8_t profile_id;
        NoltTimerPreset* preset;
    } get_preset;
    struct {
        uint8_t profile_id;
        NoltTimerPreset preset;
    } set_preset;
    struct {
        uint8_t switch_state; /* MatterSwitchState */
    } handle_matter;
} NoltTimerApiMessageData;

typedef struct {
    uint8_t type; /* NoltTimerApiMessageType */
    NoltTimerApiMessageData data;
    KeloEventFlag* lock; /* bit 0 set once handled; NULL for asynchronous requests */
} NoltTimerApiMessage;

/* A copy taken from the future with the clock's time in place of its own. */
typedef struct {
    uint32_t tick; /* when it was taken */
    bool is_taken; /* false: none yet */
} NoltTimerClamp;

typedef struct StatusLights StatusLights;
typedef struct Mqtt Mqtt;

struct NoltTimer {
    KeloEventLoop* event_loop;
    KeloEventLoopTimer* poll_timer;
    KeloEventLoopTimer* snapshot_timer;
    KeloEventLoopTimer* profile_timer;
    KeloMessageQueue* api_queue;
    KeloPubSub* event_pubsub;
    uint8_t matter_switch_state; /* MatterSwitchState */
    NoltTimerSwitchEchoes matter_echoes; /* sent states whose reports are due */
    uint8_t matter_switch_sent;          /* the state last sent, read while reports are due */
    Matter* matter;              /* NULL in builds without the smart-home switch */
    StatusLights* status_lights;
    Mqtt* mqtt; /* NULL in builds without the cloud client */
    NoltTimerSnapshot last_known_snapshot;
    NoltTimerSettings settings[NoltTimerProfileIdMax];
    NoltTimerSavedState saved_state;
    uint8_t state; /* NoltTimerState */
    NoltAppConfig app_config;
    NoltTimerConfig timer_config;
    int64_t prev_tick_timestamp_ms;
    uint32_t current_interval_index;
    uint32_t time_elapsed_s;
    uint32_t time_remaining_s;
    char card_id[NOLT_TIMER_CARD_ID_SIZE];
    uint32_t snapshot_update_count;
    uint32_t profile_update_count[NoltTimerProfileIdMax];
    bool is_timer_running;
    bool is_demo_mode_enabled;
    /* The last copy clamped from the future, per profile and for the snapshot. */
    NoltTimerClamp profile_clamps[NoltTimerProfileIdMax];
    NoltTimerClamp snapshot_clamp;
    /* Starts the timer application through the desktop; NULL in builds without the desktop. */
    bool (*start_app_by_desktop)(void);
};

/* The record with its loop, timers, queue and channel, on the calling thread (which then owns the
 * loop); everything else zero: Idle, mode Infinite, last known snapshot NotStarted at 0. It lives
 * for ever, as the service does. */
NoltTimer* nolt_timer_alloc(void);

/* Start-up on the service thread: the record, both profile files, the saved state, and its snapshot
 * posted to the service's own queue (adopted once the loop runs). */
NoltTimer* nolt_timer_boot(void);

/* The RTC time, Unix ms. */
int64_t nolt_timer_now_ms(void);

void nolt_timer_start_timer(NoltTimer* timer);
void nolt_timer_stop_timer(NoltTimer* timer);
bool nolt_timer_is_running(NoltTimer* timer);
void nolt_timer_update(NoltTimer* timer, int64_t now_ms);
void nolt_timer_next_state(NoltTimer* timer, bool is_forced);
void nolt_timer_apply_profile_settings(NoltTimer* timer, NoltTimerProfileId id);
void nolt_timer_start_internal(NoltTimer* timer, NoltTimerProfileId id);
/* Start without applying a profile: resumes a run, or begins one with the run fields as they are. */
void nolt_timer_start_run(NoltTimer* timer);
void nolt_timer_stop_internal(NoltTimer* timer);
void nolt_timer_toggle_internal(NoltTimer* timer);
void nolt_timer_skip_internal(NoltTimer* timer);
void nolt_timer_finalize_internal(NoltTimer* timer);
void nolt_timer_add_time_internal(NoltTimer* timer, int32_t minutes);
void nolt_timer_apply_snapshot(NoltTimer* timer, const NoltTimerSnapshot* snapshot);
/* The run's snapshot as the last known one, published through the window. */
void nolt_timer_capture_and_publish_snapshot(NoltTimer* timer);
/* ModeChanged, Tick, StateChanged, Paused. */
void nolt_timer_publish_initial_state(NoltTimer* timer);
void nolt_timer_publish_event(NoltTimer* timer, NoltTimerEvent* event);

/* Puts a request from another service's thread with a bound: false (dropped, with Warn "Timer busy,
 * dropped <name>") when no room came in time, since the service thread may be waiting for that thread. */
bool nolt_timer_put_bounded(NoltTimer* timer, NoltTimerApiMessage* message, const char* name);

/* The cloud's three topics, subscribed with QoS 1; their messages are parsed on the cloud client's
 * thread and put as SetSnapshot and SetProfile requests. */
void nolt_timer_mqtt_init(NoltTimer* timer, Mqtt* mqtt);
/* Sends a serialised snapshot or profile on its topic (nothing without the cloud client); a refused
 * send is not retried: the next publication or the peer's newest-wins catches up. */
void nolt_timer_mqtt_send_snapshot(NoltTimer* timer, const NoltTimerSnapshot* snapshot);
void nolt_timer_mqtt_send_profile(NoltTimer* timer, NoltTimerProfileId id, const NoltTimerProfile* profile);

/* Opens "status_lights" and follows the timer's events there. */
void nolt_timer_status_lights_init(NoltTimer* timer);
/* Opens "matter": the switch drives the timer, and the timer's events set the switch. */
void nolt_timer_smart_home_init(NoltTimer* timer);

/* Publication windows. */
void nolt_timer_schedule_publish_last_known_snapshot(NoltTimer* timer);
/* Writes the saved state when the last known snapshot is newer than it. */
void nolt_timer_store_saved_state(NoltTimer* timer);
/* Notes a copy clamped from the future; whether to republish it (see the definition). */
bool nolt_timer_may_republish_clamped(NoltTimerClamp* clamp);
void nolt_timer_schedule_publish_profile(NoltTimer* timer, NoltTimerProfileId id);
NoltTimerSetProfileResult nolt_timer_set_profile_internal(NoltTimer* timer, NoltTimerProfileId id,
                                                          const NoltTimerProfile* profile);
void nolt_timer_set_preset_internal(NoltTimer* timer, NoltTimerProfileId id, const NoltTimerPreset* preset);

/* Takes every queued request and runs its handler (the queue's event-loop callback). */
void nolt_timer_api_dispatch(NoltTimer* timer);

#ifdef __cplusplus
}
#endif
