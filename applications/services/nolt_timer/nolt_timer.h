/*
 * The focus timer service: the device's one timer (modes Infinite, Simple and Interval; states Idle,
 * Work and Rest), its two stored profiles and the last known snapshot. Thread "NoltTimer", record
 * "nolt_timer", application id "nolt_timer".
 *
 * Every client only sends requests (the functions below, any thread) and listens to the events of
 * nolt_timer_get_pubsub. Events are published on the service thread; subscribers copy what they need
 * and post to their own queues. Blocking requests must not be made from the service thread.
 *
 * A NULL timer or pointer argument, or a profile id other than 0 or 1, is a broken contract (crash).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_pubsub.h"
#include "matter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NOLT_TIMER "nolt_timer"

typedef enum {
    NoltTimerModeInfinite = 0,
    NoltTimerModeSimple = 1,
    NoltTimerModeInterval = 2,
    NoltTimerModeMax = 3, /* also: no mode (after a NotStarted snapshot) */
} NoltTimerMode;

typedef enum {
    NoltTimerStateIdle = 0,
    NoltTimerStateWork = 1,
    NoltTimerStateRest = 2,
    NoltTimerStateMax = 3,
} NoltTimerState;

typedef enum {
    NoltTimerProfileIdNolt = 0,
    NoltTimerProfileIdCustom = 1,
    NoltTimerProfileIdMax = 2,
} NoltTimerProfileId;

typedef enum {
    NoltTimerSnapshotTypeNotStarted = 0,
    NoltTimerSnapshotTypeInfinite = 1,
    NoltTimerSnapshotTypeSimple = 2,
    NoltTimerSnapshotTypeInterval = 3,
    NoltTimerSnapshotTypeMax = 4,
} NoltTimerSnapshotType;

#define NOLT_TIMER_THEME_NAME_SIZE 65U
#define NOLT_TIMER_TITLE_SIZE 129U
#define NOLT_TIMER_CARD_ID_SIZE 37U
#define NOLT_TIMER_CARD_ID_LENGTH (NOLT_TIMER_CARD_ID_SIZE - 1U) /* the characters of a card id */

/* How the timer application looks and behaves for one run. */
typedef struct {
    char theme_name[NOLT_TIMER_THEME_NAME_SIZE];
    bool is_smart_home_enabled;
    bool is_show_work_only_enabled;
} NoltAppConfig;

typedef struct {
    uint32_t total_time_ms;
} NoltTimerSimpleConfig;

typedef struct {
    uint32_t work_time_ms;
    uint32_t rest_time_ms;
    uint32_t cycles_count;
    bool is_autostart_enabled;
} NoltTimerIntervalConfig;

typedef struct {
    uint8_t mode; /* NoltTimerMode */
    union {
        NoltTimerSimpleConfig simple;
        NoltTimerIntervalConfig interval;
    };
} NoltTimerConfig;

typedef struct {
    int32_t sort_order;
    char title[NOLT_TIMER_TITLE_SIZE];
    char card_id[NOLT_TIMER_CARD_ID_SIZE];
} NoltTimerMetadata;

typedef struct {
    NoltAppConfig app_config;
    NoltTimerConfig timer_config;
    NoltTimerMetadata metadata;
    int64_t timestamp_ms; /* Unix ms */
} NoltTimerProfile;

/* One per profile id. */
typedef struct {
    NoltTimerProfile profile;
    bool is_demo_mode_enabled;
} NoltTimerSettingsV1;
typedef NoltTimerSettingsV1 NoltTimerSettings;

typedef struct {
    char card_id[NOLT_TIMER_CARD_ID_SIZE];
    bool is_paused;
} NoltTimerSnapshotCommon;

typedef struct {
    uint32_t index; /* 0-based period; even is Work, odd is Rest */
    uint32_t time_total_ms;
    uint32_t time_left_ms;
} NoltTimerIntervalState;

/* The whole observable state of the timer at one instant; the newest one wins. */
typedef struct {
    uint8_t type; /* NoltTimerSnapshotType */
    union {
        NoltTimerSnapshotCommon common;
        struct {
            NoltTimerSnapshotCommon common;
        } infinite;
        struct {
            NoltTimerSnapshotCommon common;
            uint32_t time_left_ms;
        } simple;
        struct {
            NoltTimerSnapshotCommon common;
            NoltTimerIntervalState state;
            NoltTimerIntervalConfig config;
        } interval;
    };
    NoltAppConfig app_config;
    int64_t timestamp_ms; /* when it was taken, Unix ms */
} NoltTimerSnapshot;

typedef struct {
    NoltTimerSnapshot snapshot;
} NoltTimerSavedStateV1;
typedef NoltTimerSavedStateV1 NoltTimerSavedState;

/* What the timer application edits of a profile. */
typedef struct {
    NoltAppConfig app_config;
    NoltTimerConfig timer_config;
    bool is_demo_mode_enabled;
} NoltTimerPreset;

typedef struct {
    uint8_t state; /* NoltTimerState */
    NoltTimerConfig config;
    uint32_t current_interval_idx;
} NoltTimerRunInfo;

typedef enum {
    NoltTimerEventTypeTick = 0,
    NoltTimerEventTypeModeChanged = 1,
    NoltTimerEventTypeStateChanged = 2,
    NoltTimerEventTypeIntervalEnded = 3,
    NoltTimerEventTypePaused = 4,
    NoltTimerEventTypeProfileChanged = 5,
    NoltTimerEventTypeSnapshotCreated = 6,
} NoltTimerEventType;

/* The pub/sub message; valid only during the callback. */
typedef struct {
    uint8_t type; /* NoltTimerEventType */
    union {
        struct {
            uint32_t time_elapsed_s;
            uint32_t time_remaining_s;
        } tick;
        struct {
            uint8_t mode; /* NoltTimerMode */
        } mode_changed;
        struct {
            uint8_t state; /* NoltTimerState */
        } state_changed;
        struct {
            bool is_forced; /* skipped rather than run out */
        } interval_ended;
        struct {
            bool is_paused;
        } paused;
        struct {
            uint8_t profile_id; /* NoltTimerProfileId */
            NoltTimerProfile profile;
        } profile_changed;
        struct {
            NoltTimerSnapshot snapshot;
        } snapshot_created;
    };
} NoltTimerEvent;

typedef enum {
    NoltTimerSetProfileResultRejectedInvalid = 0,
    NoltTimerSetProfileResultRejectedOutdated = 1,
    NoltTimerSetProfileResultRejectedOwn = 2,
    NoltTimerSetProfileResultAccepted = 3,
} NoltTimerSetProfileResult;

typedef struct NoltTimer NoltTimer;

/* "Off", "Simple", "Interval" (Infinite shows as "Off"). */
const char* const* nolt_timer_get_mode_names(void);
/* "Idle", "Work", "Rest" */
const char* nolt_timer_get_state_name(NoltTimerState state);
/* "nolt", "custom" */
const char* nolt_timer_get_profile_name(NoltTimerProfileId id);

/* Asynchronous requests: queued, the caller does not wait for them to be handled. */
void nolt_timer_start(NoltTimer* timer, NoltTimerProfileId profile_id);
void nolt_timer_stop(NoltTimer* timer);
void nolt_timer_toggle(NoltTimer* timer);
void nolt_timer_skip(NoltTimer* timer);
void nolt_timer_finalize(NoltTimer* timer);
void nolt_timer_add_time(NoltTimer* timer, int32_t minutes);
void nolt_timer_set_snapshot(NoltTimer* timer, const NoltTimerSnapshot* snapshot);
void nolt_timer_set_profile(NoltTimer* timer, NoltTimerProfileId id, const NoltTimerProfile* profile);
void nolt_timer_set_preset(NoltTimer* timer, NoltTimerProfileId id, const NoltTimerPreset* preset);
/* From the smart-home switch's thread: put with a 100 ms bound, dropped with a warning when the
 * service is busy (the switch's next report is handled as usual). */
void nolt_timer_handle_matter(NoltTimer* timer, MatterSwitchState switch_state);

/* Blocking requests: return once the service has filled the record. */
void nolt_timer_get_run_info(NoltTimer* timer, NoltTimerRunInfo* info);
/* The last known snapshot (as of the last action; not recaptured). */
void nolt_timer_get_snapshot(NoltTimer* timer, NoltTimerSnapshot* snapshot);
void nolt_timer_get_profile(NoltTimer* timer, NoltTimerProfileId id, NoltTimerProfile* profile);
void nolt_timer_get_preset(NoltTimer* timer, NoltTimerProfileId id, NoltTimerPreset* preset);

/* Channel of NoltTimerEvent. */
KeloPubSub* nolt_timer_get_pubsub(NoltTimer* timer);

/* The service thread's entry (service table). */
int32_t nolt_timer_srv(void* context);

#ifdef __cplusplus
}
#endif
