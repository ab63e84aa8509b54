/* The timer's state machine and time accounting. Runs on the service thread only. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_log.h"
#include "kelo_pubsub.h"
#include "nolt_timer_app.h"
#include "nolt_timer_i.h"
#include "nolt_timer_json.h"

#define TAG NOLT_TIMER_TAG

/* Indexed by NoltTimerMode, with Infinite shown as "Off". NoltTimerModeMax doubles as "no mode"
   and lies one past the end, so a mode that may hold it needs a range test before the lookup. */
static const char* const nolt_timer_mode_names[NoltTimerModeMax] = {"Off", "Simple", "Interval"};
static const char* const nolt_timer_state_names[NoltTimerStateMax] = {"Idle", "Work", "Rest"};
static const char* const nolt_timer_profile_names[NoltTimerProfileIdMax] = {"nolt", "custom"};

const char* const* nolt_timer_get_mode_names(void) {
    return nolt_timer_mode_names;
}

const char* nolt_timer_get_state_name(NoltTimerState state) {
    kelo_check(state < NoltTimerStateMax);
    return nolt_timer_state_names[state];
}

const char* nolt_timer_get_profile_name(NoltTimerProfileId id) {
    kelo_check(id < NoltTimerProfileIdMax);
    return nolt_timer_profile_names[id];
}

/* Wall-clock time, which can be set back or jump forward between two calls; nolt_timer_update
   deals with both. Signed, so that stamps can be compared and subtracted directly. */
int64_t nolt_timer_now_ms(void) {
    return (int64_t)kelo_hal_rtc_get_timestamp_ms();
}

/* Logs the event, then hands it to the subscribers. The helpers below build the event on their own
   stack, so the pointer is dead once they return. Ticks fall to the default case and are not
   logged, as they come about once a second. */
void nolt_timer_publish_event(NoltTimer* timer, NoltTimerEvent* event) {
    switch(event->type) {
    case NoltTimerEventTypeModeChanged:
        kelo_log_print_format(
            KeloLogLevelDebug, TAG, "New mode: %s",
            event->mode_changed.mode < NoltTimerModeMax ? nolt_timer_mode_names[event->mode_changed.mode] : "None");
        break;
    case NoltTimerEventTypeStateChanged:
        kelo_log_print_format(KeloLogLevelDebug, TAG, "New state: %s",
                              nolt_timer_get_state_name(event->state_changed.state));
        break;
    case NoltTimerEventTypeIntervalEnded:
        /* The state logged is the one being entered: nolt_timer_next_state has already replaced
           timer->state. When Work runs out and Rest follows, the line reads "Rest". */
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Interval ended: %s", nolt_timer_get_state_name(timer->state));
        break;
    case NoltTimerEventTypePaused:
        kelo_log_print_format(KeloLogLevelDebug, TAG, "%s: %s", event->paused.is_paused ? "Paused" : "Resumed",
                              nolt_timer_get_state_name(timer->state));
        break;
    case NoltTimerEventTypeProfileChanged:
        kelo_log_print_format(KeloLogLevelDebug, TAG,
                              "Profile changed: \"%s\"\r\n\ttitle:     %s\r\n\tcard id:   %s\r\n\ttimestamp: %llu",
                              nolt_timer_get_profile_name(event->profile_changed.profile_id),
                              event->profile_changed.profile.metadata.title,
                              event->profile_changed.profile.metadata.card_id,
                              (unsigned long long)event->profile_changed.profile.timestamp_ms);
        break;
    case NoltTimerEventTypeSnapshotCreated:
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Snapshot created with timestamp: %llu",
                              (unsigned long long)event->snapshot_created.snapshot.timestamp_ms);
        break;
    default:
        break;
    }
    kelo_pubsub_publish(timer->event_pubsub, event);
}

static void nolt_timer_publish_tick(NoltTimer* timer) {
    NoltTimerEvent event = {.type = NoltTimerEventTypeTick};
    event.tick.time_elapsed_s = timer->time_elapsed_s;
    event.tick.time_remaining_s = timer->time_remaining_s;
    nolt_timer_publish_event(timer, &event);
}

static void nolt_timer_publish_mode(NoltTimer* timer) {
    NoltTimerEvent event = {.type = NoltTimerEventTypeModeChanged};
    event.mode_changed.mode = timer->timer_config.mode;
    nolt_timer_publish_event(timer, &event);
}

static void nolt_timer_publish_state(NoltTimer* timer) {
    NoltTimerEvent event = {.type = NoltTimerEventTypeStateChanged};
    event.state_changed.state = timer->state;
    nolt_timer_publish_event(timer, &event);
}

static void nolt_timer_publish_paused(NoltTimer* timer) {
    NoltTimerEvent event = {.type = NoltTimerEventTypePaused};
    /* Derived from the running flag alone, so a period that waits for the user counts as paused
       too. Callers must change the flag before they publish. */
    event.paused.is_paused = !timer->is_timer_running;
    nolt_timer_publish_event(timer, &event);
}

static void nolt_timer_publish_interval_ended(NoltTimer* timer, bool is_forced) {
    NoltTimerEvent event = {.type = NoltTimerEventTypeIntervalEnded};
    event.interval_ended.is_forced = is_forced;
    nolt_timer_publish_event(timer, &event);
}

/* Sends the full picture, so a subscriber that missed earlier events can rebuild its view from
   these four. Used on a resume, after a snapshot with a run is adopted, and when added time turns
   an Infinite run into a Simple one. */
void nolt_timer_publish_initial_state(NoltTimer* timer) {
    nolt_timer_publish_mode(timer);
    nolt_timer_publish_tick(timer);
    nolt_timer_publish_state(timer);
    nolt_timer_publish_paused(timer);
}

/* Nothing runs while Idle: a poll without a period would have nothing to count down. */
void nolt_timer_start_timer(NoltTimer* timer) {
    if(timer->state == NoltTimerStateIdle) return;
    /* Infinite gets no poll: its remaining time is 0, which nolt_timer_update would take for a
       period that has run out. */
    if(timer->timer_config.mode != NoltTimerModeInfinite) {
        kelo_event_loop_timer_start(timer->poll_timer, NOLT_TIMER_POLL_INTERVAL_MS);
    }
    /* Counting restarts from this moment, so time spent paused is not consumed. A caller that
       wants an earlier reference must set it after this call, as nolt_timer_apply_snapshot does. */
    timer->prev_tick_timestamp_ms = nolt_timer_now_ms();
    timer->is_timer_running = true;
}

/* Leaves the state and both time counters alone, which is what lets nolt_timer_start_timer
   continue a paused period. */
void nolt_timer_stop_timer(NoltTimer* timer) {
    kelo_event_loop_timer_stop(timer->poll_timer);
    timer->is_timer_running = false;
}

bool nolt_timer_is_running(NoltTimer* timer) {
    return timer->is_timer_running;
}

/* Shortens a period for demonstration by taking bigger steps while much time is left. From 90 s
   the remaining time goes 30, 15, 10, 5, 4, 3, 2, 1, 0. The step exceeds the remaining time only
   at 0, where the 1 returned makes nolt_timer_update end the period. */
static uint32_t nolt_timer_demo_increment(uint32_t remaining) {
    if(remaining > 60) return 60;
    if(remaining > 30) return 30;
    if(remaining > 15) return 15;
    if(remaining > 5) return 5;
    return 1;
}

/* Turns the wall-clock time since the last reference into whole one-second steps, so late or
   missed polls lose nothing. A period ends one step after its remaining time reaches 0: a 5 s
   period counts 5 down to 0 and changes on the sixth second. */
void nolt_timer_update(NoltTimer* timer, int64_t now_ms) {
    if(now_ms < timer->prev_tick_timestamp_ms) {
        /* The clock was set back: resynchronise without consuming anything. */
        timer->prev_tick_timestamp_ms = now_ms;
        nolt_timer_publish_tick(timer);
        return;
    }
    /* 64 bits: a jump forward of any size is consumed as what it is (and ends with the run). */
    uint64_t dt = (uint64_t)(now_ms - timer->prev_tick_timestamp_ms);
    /* The reference stays where it is, so short polls add up until a full second has passed. */
    if(dt < 1000) return;
    uint64_t steps = dt / 1000;
    for(uint64_t step = 1; step <= steps; step++) {
        uint32_t inc = timer->is_demo_mode_enabled ? nolt_timer_demo_increment(timer->time_remaining_s) : 1;
        if(timer->time_remaining_s < inc) {
            /* With steps of 1, or the demo steps, this is reached only when the remaining time is
               0. */
            nolt_timer_next_state(timer, false);
            if(timer->state == NoltTimerStateIdle) break;
            /* Without autostart the new period is stopped and waits for the user, so the seconds
               left over in this call must not be taken from it. */
            if(timer->timer_config.mode == NoltTimerModeInterval && !timer->timer_config.interval.is_autostart_enabled)
                break;
            /* The second in which the period changed consumes nothing of the new one. */
            continue;
        }
        timer->time_remaining_s -= inc;
        timer->time_elapsed_s += inc;
        /* A catch-up over many seconds publishes one tick with the final values instead of a
           burst. */
        if(step == steps) nolt_timer_publish_tick(timer);
    }
    /* Carries the part second over. With the reference at 10000 and now at 12700, two steps are
       consumed and the reference becomes 12000, leaving 700 ms for the next poll. This also
       replaces the reference that nolt_timer_start_timer sets during a period change. */
    timer->prev_tick_timestamp_ms = now_ms - (int64_t)(dt % 1000);
}

/* Lengths are stored in milliseconds and counted in seconds; a part second is cut off, so 90500 ms
   gives 90. A state the mode does not have is a programming error and crashes, as does
   NoltTimerModeMax. */
static uint32_t nolt_timer_period_length_s(NoltTimer* timer, NoltTimerState state) {
    switch(timer->timer_config.mode) {
    case NoltTimerModeInfinite:
        if(state != NoltTimerStateWork) kelo_crash("Invalid timer state in infinite mode");
        return 0;
    case NoltTimerModeSimple:
        if(state != NoltTimerStateWork) kelo_crash("Invalid timer state in simple mode");
        return timer->timer_config.simple.total_time_ms / 1000;
    case NoltTimerModeInterval:
        return (state == NoltTimerStateWork ? timer->timer_config.interval.work_time_ms
                                            : timer->timer_config.interval.rest_time_ms) /
               1000;
    default:
        kelo_crash("Invalid timer mode");
    }
}

/* Moves the run to its next period or to Idle. nolt_timer_update calls it unforced when time runs
   out; a start or a skip calls it forced. It takes no snapshot itself: the callers acting on a
   request do so afterwards, when state and times are settled. */
void nolt_timer_next_state(NoltTimer* timer, bool is_forced) {
    bool is_interval = timer->timer_config.mode == NoltTimerModeInterval;
    /* Must be computed while timer->state still holds the old state: a start from Idle gives
       period 0, and each later change in an interval run adds one. Other modes stay at 0. */
    uint32_t index = (timer->state != NoltTimerStateIdle && is_interval) ? timer->current_interval_index + 1 : 0;
    timer->current_interval_index = index;

    NoltTimerState old_state = (NoltTimerState)timer->state;
    NoltTimerState new_state;
    switch(old_state) {
    case NoltTimerStateIdle:
        new_state = NoltTimerStateWork;
        break;
    case NoltTimerStateWork: {
        /* Signed: a profile edited to 0 cycles ends after its first period instead of wrapping. */
        int64_t periods = 2 * (int64_t)timer->timer_config.interval.cycles_count - 1;
        /* No Rest follows the last Work. With 4 cycles there are 7 periods, indexes 0 to 6:
           leaving Work at index 4 gives 5, below 7, so Rest; leaving Work at index 6 gives 7, so
           Idle. */
        new_state = (is_interval && (int64_t)index < periods) ? NoltTimerStateRest : NoltTimerStateIdle;
        break;
    }
    case NoltTimerStateRest:
        if(!is_interval) kelo_crash("Invalid timer mode in rest state");
        new_state = NoltTimerStateWork;
        break;
    default:
        kelo_crash("Invalid timer state");
    }
    timer->state = new_state;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "State change: %s -> %s", nolt_timer_get_state_name(old_state),
                          nolt_timer_get_state_name(new_state));

    if(new_state != NoltTimerStateIdle) {
        timer->time_elapsed_s = 0;
        timer->time_remaining_s = nolt_timer_period_length_s(timer, new_state);
        /* A forced change runs the new period at once even without autostart, because the user has
           just asked for it. This branch announces the new state and sends no IntervalEnded. */
        if((is_interval && timer->timer_config.interval.is_autostart_enabled) || is_forced) {
            nolt_timer_start_timer(timer);
            nolt_timer_publish_state(timer);
            nolt_timer_publish_tick(timer);
        } else {
            /* Announced with StateChanged only when the user resumes. */
            nolt_timer_stop_timer(timer);
            nolt_timer_publish_interval_ended(timer, is_forced);
        }
    } else {
        /* The run is over. The time counters keep their last values; the next start resets them. */
        nolt_timer_stop_timer(timer);
        nolt_timer_publish_state(timer);
        nolt_timer_publish_interval_ended(timer, is_forced);
    }
}

/* Copies the stored profile into the run's own settings. Added time and adopted snapshots then
   change just that copy and leave the stored profile as it was. */
void nolt_timer_apply_profile_settings(NoltTimer* timer, NoltTimerProfileId id) {
    kelo_check(id < NoltTimerProfileIdMax);
    const NoltTimerSettings* settings = &timer->settings[id];
    timer->app_config = settings->profile.app_config;
    timer->timer_config = settings->profile.timer_config;
    memcpy(timer->card_id, settings->profile.metadata.card_id, sizeof(timer->card_id));
    timer->card_id[NOLT_TIMER_CARD_ID_SIZE - 1] = '\0';
    timer->is_demo_mode_enabled = settings->is_demo_mode_enabled;
}

void nolt_timer_start_internal(NoltTimer* timer, NoltTimerProfileId id) {
    kelo_check(id < NoltTimerProfileIdMax);
    /* The profile matters only for a new run. A start during a run resumes it with the settings it
       already has, whatever id was passed. */
    if(timer->state == NoltTimerStateIdle) nolt_timer_apply_profile_settings(timer, id);
    nolt_timer_start_run(timer);
}

/* Resumes a run or begins one. From Idle, timer_config must already hold a real mode: after a
   NotStarted snapshot it is NoltTimerModeMax, and nolt_timer_next_state would crash on it. */
void nolt_timer_start_run(NoltTimer* timer) {
    if(timer->state != NoltTimerStateIdle) {
        nolt_timer_start_timer(timer);
        nolt_timer_publish_initial_state(timer);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Resumed");
    } else {
        /* Subscribers learn the mode before the StateChanged that nolt_timer_next_state publishes. */
        nolt_timer_publish_mode(timer);
        nolt_timer_next_state(timer, true);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Started");
    }
    nolt_timer_capture_and_publish_snapshot(timer);
}

/* Ends the run from any period, running or paused. Unlike a run that ends through
   nolt_timer_next_state, it publishes no IntervalEnded. */
void nolt_timer_stop_internal(NoltTimer* timer) {
    if(timer->state == NoltTimerStateIdle) return;
    timer->state = NoltTimerStateIdle;
    nolt_timer_stop_timer(timer);
    nolt_timer_publish_state(timer);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Stopped");
    nolt_timer_capture_and_publish_snapshot(timer);
}

void nolt_timer_toggle_internal(NoltTimer* timer) {
    /* There is no run to pause or resume while Idle (a key race can send one). */
    if(timer->state == NoltTimerStateIdle) return;
    /* The part second not yet consumed at a pause is dropped, since resuming sets a new reference. */
    if(timer->is_timer_running) {
        nolt_timer_stop_timer(timer);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Paused");
    } else {
        nolt_timer_start_timer(timer);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Resumed");
    }
    nolt_timer_publish_paused(timer);
    nolt_timer_capture_and_publish_snapshot(timer);
}

void nolt_timer_skip_internal(NoltTimer* timer) {
    /* A paused run, or a period waiting for the user, cannot be skipped. In Simple and Infinite a
       skip ends the run, because Work is followed by Idle there. */
    if(!timer->is_timer_running) return;
    nolt_timer_next_state(timer, true);
    nolt_timer_capture_and_publish_snapshot(timer);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Skipped");
}

/* Changes no state: it records Idle as a fresh NotStarted snapshot. Neither nolt_timer_update nor
   nolt_timer_next_state takes one when a run runs out. During a run it does nothing. */
void nolt_timer_finalize_internal(NoltTimer* timer) {
    if(timer->state != NoltTimerStateIdle) return;
    nolt_timer_capture_and_publish_snapshot(timer);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Finalized");
}

/* Limits of the remaining time after a change, 5 minutes and 24 hours. The upper one also keeps
   the remaining time in milliseconds, 86400000, well within 32 bits. */
#define NOLT_TIMER_ADD_TIME_MIN_S 300
#define NOLT_TIMER_ADD_TIME_MAX_S 86400

/* Moves the remaining time to the next multiple of the step in the wanted direction rather than
   just adding it, so the display lands on round values. */
void nolt_timer_add_time_internal(NoltTimer* timer, int32_t minutes) {
    if(!timer->is_timer_running) return;
    if(timer->timer_config.mode == NoltTimerModeInfinite) {
        if(minutes <= 0) return;
        /* The mode must change before the timer is started, since nolt_timer_start_timer starts no
           poll in Infinite. The run gets 5 minutes whatever number was asked for. */
        timer->timer_config.mode = NoltTimerModeSimple;
        timer->time_remaining_s = NOLT_TIMER_ADD_TIME_MIN_S;
        timer->time_elapsed_s = 0;
        nolt_timer_start_timer(timer);
        nolt_timer_publish_initial_state(timer);
        return;
    }
    /* 64 bits: minutes x 60 of any 32-bit value fits; 0 minutes has no step to round to. */
    int64_t step = (int64_t)minutes * 60;
    if(step == 0) return;
    int64_t remaining = timer->time_remaining_s;
    /* Below 5 minutes the lower limit would turn a reduction into an extension: 200 s less 5
       minutes would come out as 300 s. */
    if(step < 0 && remaining < NOLT_TIMER_ADD_TIME_MIN_S) return;
    /* In C the remainder takes the sign of the dividend, so it is not negative even for a negative
       step. With 1234 s left the rest is 34: plus 5 minutes gives 1234 + 266 = 1500, minus 5
       minutes gives 1200. From exactly 1200 a full step applies, to 1500 or 900. */
    int64_t rest = remaining % step;
    int64_t value;
    if(rest == 0) {
        value = remaining + step;
    } else if(step > 0) {
        value = remaining + (step - rest);
    } else {
        value = remaining - rest;
    }
    if(value < NOLT_TIMER_ADD_TIME_MIN_S) value = NOLT_TIMER_ADD_TIME_MIN_S;
    if(value > NOLT_TIMER_ADD_TIME_MAX_S) value = NOLT_TIMER_ADD_TIME_MAX_S;
    timer->time_remaining_s = (uint32_t)value;
    /* Restarts the reference so that the new value counts from now. The elapsed time is kept, so
       the period's total changes with the remaining time. */
    nolt_timer_start_timer(timer);
    nolt_timer_publish_tick(timer);
    nolt_timer_capture_and_publish_snapshot(timer);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Interval override");
}

/* Adopts a newer snapshot in place of the current run. Both refusals come before anything is
   changed, so a stale or invalid snapshot leaves the run untouched. */
void nolt_timer_apply_snapshot(NoltTimer* timer, const NoltTimerSnapshot* s) {
    /* Equality counts as stale, which also drops this device's own last snapshot when it comes
       back. */
    if(s->timestamp_ms <= timer->last_known_snapshot.timestamp_ms) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Ignoring stale/own snapshot with timestamp %llu",
                              (unsigned long long)s->timestamp_ms);
        return;
    }
    if(!nolt_timer_snapshot_is_valid(s)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Ignoring invalid snapshot with timestamp %llu",
                              (unsigned long long)s->timestamp_ms);
        return;
    }
    /* A stamp ahead of this clock would outrank every change made here until the clock caught up. */
    bool publish = true;
    int64_t now_ms = nolt_timer_now_ms();
    int64_t timestamp_ms = s->timestamp_ms;
    if(timestamp_ms > now_ms) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Snapshot from the future with timestamp %llu",
                              (unsigned long long)timestamp_ms);
        /* Still newer than the last known one, as every change here is. */
        timestamp_ms = now_ms > timer->last_known_snapshot.timestamp_ms ? now_ms
                                                                          : timer->last_known_snapshot.timestamp_ms + 1;
        publish = nolt_timer_may_republish_clamped(&timer->snapshot_clamp);
    }
    /* Needed before the switch: a paused or NotStarted snapshot does not start the timer again,
       and the old run's poll would otherwise go on. */
    nolt_timer_stop_timer(timer);
    NoltTimerMode mode;
    NoltTimerState state;
    switch(s->type) {
    case NoltTimerSnapshotTypeNotStarted:
        /* No mode is left over from the old run; nolt_timer_start_internal loads one from a
           profile before the next start. */
        mode = NoltTimerModeMax;
        state = NoltTimerStateIdle;
        break;
    case NoltTimerSnapshotTypeInfinite:
        mode = NoltTimerModeInfinite;
        state = NoltTimerStateWork;
        break;
    case NoltTimerSnapshotTypeSimple:
        mode = NoltTimerModeSimple;
        state = NoltTimerStateWork;
        /* A Simple snapshot carries just the time left, so the elapsed time starts again from 0. */
        timer->time_elapsed_s = 0;
        timer->time_remaining_s = s->simple.time_left_ms / 1000;
        break;
    case NoltTimerSnapshotTypeInterval:
        mode = NoltTimerModeInterval;
        timer->current_interval_index = s->interval.state.index;
        /* A total of 1500000 ms with 900000 ms left gives 600 s elapsed and 900 s remaining. */
        timer->time_elapsed_s = (s->interval.state.time_total_ms - s->interval.state.time_left_ms) / 1000;
        timer->time_remaining_s = s->interval.state.time_left_ms / 1000;
        timer->timer_config.interval = s->interval.config;
        state = (s->interval.state.index % 2) ? NoltTimerStateRest : NoltTimerStateWork;
        break;
    default:
        kelo_crash("Invalid snapshot type");
    }
    timer->last_known_snapshot = *s;
    /* The adopted copy keeps the clamped stamp, so later comparisons are made against that and not
       against the sender's clock. */
    timer->last_known_snapshot.timestamp_ms = timestamp_ms;
    timer->timer_config.mode = (uint8_t)mode;
    timer->state = (uint8_t)state;
    /* The common part can be read whatever the type, since each variant of the union begins with
       it. */
    memcpy(timer->card_id, s->common.card_id, sizeof(timer->card_id));
    timer->card_id[NOLT_TIMER_CARD_ID_SIZE - 1] = '\0';
    timer->app_config = s->app_config;

    if(state != NoltTimerStateIdle) {
        /* timer->state must be set by now, as starting does nothing while Idle. The start also
           sets the reference to the present, so the snapshot's stamp has to be written after it. */
        if(!s->common.is_paused) nolt_timer_start_timer(timer);
        /* The first poll consumes every whole second since the snapshot was taken. */
        timer->prev_tick_timestamp_ms = timestamp_ms;
        nolt_timer_start_app(timer, &timer->app_config);
        nolt_timer_publish_initial_state(timer);
    } else {
        nolt_timer_publish_state(timer);
        nolt_timer_exit_app();
    }
    /* The adopted state is either published again or, when the clamp limit refuses, just stored. */
    if(publish) {
        nolt_timer_schedule_publish_last_known_snapshot(timer);
    } else {
        nolt_timer_store_saved_state(timer);
    }
}

static void nolt_timer_capture_snapshot(NoltTimer* timer) {
    NoltTimerSnapshot* s = &timer->last_known_snapshot;
    /* Always newer than the last one, even within its millisecond or after a peer's snapshot stamped
     * ahead of this clock: only a newer snapshot is saved and adopted by peers, so an equal stamp would
     * lose this change. */
    int64_t now_ms = nolt_timer_now_ms();
    /* If the last stamp is 5000 and the clock reads 5000 or less, the new stamp is 5001. */
    s->timestamp_ms = now_ms > s->timestamp_ms ? now_ms : s->timestamp_ms + 1;
    if(timer->state == NoltTimerStateIdle) {
        s->type = NoltTimerSnapshotTypeNotStarted;
    } else {
        switch(timer->timer_config.mode) {
        case NoltTimerModeInfinite:
            s->type = NoltTimerSnapshotTypeInfinite;
            break;
        case NoltTimerModeSimple:
            s->type = NoltTimerSnapshotTypeSimple;
            s->simple.time_left_ms = timer->time_remaining_s * 1000;
            break;
        case NoltTimerModeInterval:
            s->type = NoltTimerSnapshotTypeInterval;
            s->interval.state.index = timer->current_interval_index;
            s->interval.state.time_left_ms = timer->time_remaining_s * 1000;
            /* The total comes from the counters and not from the configured length, so it includes
               added time. nolt_timer_apply_snapshot subtracts the time left from it to recover the
               elapsed time. */
            s->interval.state.time_total_ms = (timer->time_remaining_s + timer->time_elapsed_s) * 1000;
            s->interval.config = timer->timer_config.interval;
            break;
        default:
            kelo_crash("Invalid timer mode");
        }
        memcpy(s->common.card_id, timer->card_id, sizeof(s->common.card_id));
        /* Also true for a period that waits for the user, so whoever adopts the snapshot does not
           start it. */
        s->common.is_paused = !timer->is_timer_running;
    }
    s->app_config = timer->app_config;
}

/* Every change a user or a peer makes to a run: its snapshot, published through the window. */
void nolt_timer_capture_and_publish_snapshot(NoltTimer* timer) {
    /* The capture must come first, because the publishing step works on last_known_snapshot, which
       the capture rewrites in place. */
    nolt_timer_capture_snapshot(timer);
    nolt_timer_schedule_publish_last_known_snapshot(timer);
}
