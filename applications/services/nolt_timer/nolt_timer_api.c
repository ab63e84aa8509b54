/* Requests, publication windows, profile newest-wins and the service's start-up. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "nolt_timer_bridges.h"
#include "nolt_timer_i.h"
#include "nolt_timer_json.h"
#include "nolt_timer_settings.h"

/* Turns calls from other threads into messages on a queue that the service's event loop drains, so
   timer state is changed on the service thread without locks. Setters and commands return once
   their message is queued, while getters wait on an event flag until a handler has filled their
   buffer. Changed snapshots and profiles leave through publication windows, which feed the event
   channel, the cloud client and, for snapshots, the saved state. Start-up builds the loop, timers
   and queue first, loads the stored settings, then queues the saved snapshot as an ordinary
   request. */
#define TAG NOLT_TIMER_TAG

/* ---- requests (any thread) ---- */

static void nolt_timer_put_async(NoltTimer* timer, NoltTimerApiMessage* message) {
    kelo_check(timer);
    /* A NULL lock tells nolt_timer_api_dispatch that nobody waits for this request. */
    message->lock = NULL;
    /* Waits as long as the queue is full. Called on the service thread with a full queue this
       would hang, because that same thread is the one that drains it. */
    kelo_check(kelo_message_queue_put(timer->api_queue, message, KeloWaitForever) == KeloStatusOk);
}

/* Sends a request and sleeps until its handler has run. The flag belongs to this one call:
   dispatch sets bit 0 after the handler returns, then the caller frees it. It must not be called
   on the service thread, which would wait for a handler that only it can run. */
static void nolt_timer_put_blocking(NoltTimer* timer, NoltTimerApiMessage* message) {
    kelo_check(timer);
    message->lock = kelo_event_flag_alloc();
    kelo_check(kelo_message_queue_put(timer->api_queue, message, KeloWaitForever) == KeloStatusOk);
    kelo_event_flag_wait(message->lock, 1, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->lock);
}

bool nolt_timer_put_bounded(NoltTimer* timer, NoltTimerApiMessage* message, const char* name) {
    kelo_check(timer);
    message->lock = NULL;
    /* With no lock set, the caller waits at most for room in the queue and not for the handler.
       Callers must cope with the request being lost. */
    KeloStatus status = kelo_message_queue_put(timer->api_queue, message, NOLT_TIMER_FOREIGN_PUT_TIMEOUT_MS);
    if(status == KeloStatusOk) return true;
    /* A full queue is the one failure that is tolerated; another status trips the check. */
    kelo_check(status == KeloStatusErrorTimeout);
    kelo_log_print_format(KeloLogLevelWarn, TAG, "Timer busy, dropped %s", name);
    return false;
}

/* A request that carries nothing but its type. */
static void nolt_timer_put_command(NoltTimer* timer, NoltTimerApiMessageType type) {
    /* The initialiser zeroes the members it does not name, so handlers for bare commands find no
       stray data; they ignore it anyway. */
    NoltTimerApiMessage message = {.type = type};
    nolt_timer_put_async(timer, &message);
}

void nolt_timer_start(NoltTimer* timer, NoltTimerProfileId profile_id) {
    /* The range is checked before the id is narrowed to uint8_t: an id of 256 would otherwise
       become 0 and quietly select the first profile. */
    kelo_check(profile_id < NoltTimerProfileIdMax);
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeStart};
    message.data.start.profile_id = (uint8_t)profile_id;
    nolt_timer_put_async(timer, &message);
}

void nolt_timer_stop(NoltTimer* timer) {
    nolt_timer_put_command(timer, NoltTimerApiMessageTypeStop);
}

void nolt_timer_toggle(NoltTimer* timer) {
    nolt_timer_put_command(timer, NoltTimerApiMessageTypeToggle);
}

void nolt_timer_skip(NoltTimer* timer) {
    nolt_timer_put_command(timer, NoltTimerApiMessageTypeSkip);
}

void nolt_timer_finalize(NoltTimer* timer) {
    nolt_timer_put_command(timer, NoltTimerApiMessageTypeFinalize);
}

void nolt_timer_add_time(NoltTimer* timer, int32_t minutes) {
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeAddTime};
    message.data.add_time.time_minutes = minutes;
    nolt_timer_put_async(timer, &message);
}

void nolt_timer_set_snapshot(NoltTimer* timer, const NoltTimerSnapshot* snapshot) {
    kelo_check(snapshot);
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeSetSnapshot};
    /* The snapshot travels by value inside the message, so the caller may reuse its own copy as
       soon as this returns, even if the handler has not run yet. */
    message.data.set_snapshot.snapshot = *snapshot;
    nolt_timer_put_async(timer, &message);
}

void nolt_timer_set_profile(NoltTimer* timer, NoltTimerProfileId id, const NoltTimerProfile* profile) {
    kelo_check(profile);
    kelo_check(id < NoltTimerProfileIdMax);
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeSetProfile};
    message.data.set_profile.profile_id = (uint8_t)id;
    message.data.set_profile.profile = *profile;
    nolt_timer_put_async(timer, &message);
}

void nolt_timer_set_preset(NoltTimer* timer, NoltTimerProfileId id, const NoltTimerPreset* preset) {
    kelo_check(preset);
    kelo_check(id < NoltTimerProfileIdMax);
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeSetPreset};
    message.data.set_preset.profile_id = (uint8_t)id;
    message.data.set_preset.preset = *preset;
    nolt_timer_put_async(timer, &message);
}

/* Uses the bounded put because the report comes from another service's thread. The result is
   ignored: a report that finds no room within the timeout is logged and lost. */
void nolt_timer_handle_matter(NoltTimer* timer, MatterSwitchState switch_state) {
    kelo_check(switch_state < MatterSwitchStateMax);
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeHandleMatter};
    message.data.handle_matter.switch_state = (uint8_t)switch_state;
    nolt_timer_put_bounded(timer, &message, "HandleMatter");
}

void nolt_timer_get_run_info(NoltTimer* timer, NoltTimerRunInfo* info) {
    kelo_check(info);
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeGetRunInfo};
    /* Only the pointer is queued; the service thread writes through it. That works because the
       blocking put keeps the caller, and so its buffer, in place until the handler is done. */
    message.data.get_run_info.run_info = info;
    nolt_timer_put_blocking(timer, &message);
}

void nolt_timer_get_snapshot(NoltTimer* timer, NoltTimerSnapshot* snapshot) {
    kelo_check(snapshot);
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeGetSnapshot};
    message.data.get_snapshot.snapshot = snapshot;
    nolt_timer_put_blocking(timer, &message);
}

void nolt_timer_get_profile(NoltTimer* timer, NoltTimerProfileId id, NoltTimerProfile* profile) {
    kelo_check(profile);
    /* The get handler indexes the settings array with this id without checking it again, so this
       check is what keeps the access in range. */
    kelo_check(id < NoltTimerProfileIdMax);
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeGetProfile};
    message.data.get_profile.profile_id = (uint8_t)id;
    message.data.get_profile.profile = profile;
    nolt_timer_put_blocking(timer, &message);
}

void nolt_timer_get_preset(NoltTimer* timer, NoltTimerProfileId id, NoltTimerPreset* preset) {
    kelo_check(preset);
    kelo_check(id < NoltTimerProfileIdMax);
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeGetPreset};
    message.data.get_preset.profile_id = (uint8_t)id;
    message.data.get_preset.preset = preset;
    nolt_timer_put_blocking(timer, &message);
}

/* Bypasses the queue: it reads just the pointer that nolt_timer_alloc stored, not the changing run
   state. */
KeloPubSub* nolt_timer_get_pubsub(NoltTimer* timer) {
    kelo_check(timer);
    return timer->event_pubsub;
}

/* ---- handlers (service thread) ---- */

typedef void (*NoltTimerApiMessageHandler)(NoltTimer* timer, NoltTimerApiMessageData* data);

static void nolt_timer_handle_start(NoltTimer* timer, NoltTimerApiMessageData* data) {
    nolt_timer_start_internal(timer, (NoltTimerProfileId)data->start.profile_id);
}

static void nolt_timer_handle_stop(NoltTimer* timer, NoltTimerApiMessageData* data) {
    (void)data;
    nolt_timer_stop_internal(timer);
}

static void nolt_timer_handle_add_time(NoltTimer* timer, NoltTimerApiMessageData* data) {
    nolt_timer_add_time_internal(timer, data->add_time.time_minutes);
}

static void nolt_timer_handle_toggle(NoltTimer* timer, NoltTimerApiMessageData* data) {
    (void)data;
    nolt_timer_toggle_internal(timer);
}

static void nolt_timer_handle_skip(NoltTimer* timer, NoltTimerApiMessageData* data) {
    (void)data;
    nolt_timer_skip_internal(timer);
}

static void nolt_timer_handle_finalize(NoltTimer* timer, NoltTimerApiMessageData* data) {
    (void)data;
    nolt_timer_finalize_internal(timer);
}

/* The three fields are copied within one handler on the service thread, so no timer update can
   fall between them and the caller gets a consistent set. */
static void nolt_timer_handle_get_run_info(NoltTimer* timer, NoltTimerApiMessageData* data) {
    NoltTimerRunInfo* info = data->get_run_info.run_info;
    info->state = timer->state;
    info->config = timer->timer_config;
    info->current_interval_idx = timer->current_interval_index;
}

static void nolt_timer_handle_get_snapshot(NoltTimer* timer, NoltTimerApiMessageData* data) {
    *data->get_snapshot.snapshot = timer->last_known_snapshot;
}

static void nolt_timer_handle_set_snapshot(NoltTimer* timer, NoltTimerApiMessageData* data) {
    nolt_timer_apply_snapshot(timer, &data->set_snapshot.snapshot);
}

static void nolt_timer_handle_get_profile(NoltTimer* timer, NoltTimerApiMessageData* data) {
    *data->get_profile.profile = timer->settings[data->get_profile.profile_id].profile;
}

static void nolt_timer_handle_set_profile(NoltTimer* timer, NoltTimerApiMessageData* data) {
    nolt_timer_set_profile_internal(timer, (NoltTimerProfileId)data->set_profile.profile_id,
                                    &data->set_profile.profile);
}

/* Builds the preset from two places: both configs come from the profile, the demo flag from the
   settings around it. nolt_timer_set_preset_internal splits it up the same way. */
static void nolt_timer_handle_get_preset(NoltTimer* timer, NoltTimerApiMessageData* data) {
    const NoltTimerSettings* settings = &timer->settings[data->get_preset.profile_id];
    NoltTimerPreset* preset = data->get_preset.preset;
    preset->app_config = settings->profile.app_config;
    preset->timer_config = settings->profile.timer_config;
    preset->is_demo_mode_enabled = settings->is_demo_mode_enabled;
}

static void nolt_timer_handle_set_preset(NoltTimer* timer, NoltTimerApiMessageData* data) {
    nolt_timer_set_preset_internal(timer, (NoltTimerProfileId)data->set_preset.profile_id, &data->set_preset.preset);
}

static void nolt_timer_handle_handle_matter(NoltTimer* timer, NoltTimerApiMessageData* data) {
    nolt_timer_smart_home_handle(timer, (MatterSwitchState)data->handle_matter.switch_state);
}

/* Indexed by message type. A new type needs an entry here as well as in the enum: a gap would hold
   NULL and be called, since the range check in dispatch does not notice it. */
static const NoltTimerApiMessageHandler nolt_timer_api_message_handlers[NoltTimerApiMessageTypeCount] = {
    [NoltTimerApiMessageTypeStart] = nolt_timer_handle_start,
    [NoltTimerApiMessageTypeStop] = nolt_timer_handle_stop,
    [NoltTimerApiMessageTypeAddTime] = nolt_timer_handle_add_time,
    [NoltTimerApiMessageTypeToggle] = nolt_timer_handle_toggle,
    [NoltTimerApiMessageTypeSkip] = nolt_timer_handle_skip,
    [NoltTimerApiMessageTypeFinalize] = nolt_timer_handle_finalize,
    [NoltTimerApiMessageTypeGetRunInfo] = nolt_timer_handle_get_run_info,
    [NoltTimerApiMessageTypeGetSnapshot] = nolt_timer_handle_get_snapshot,
    [NoltTimerApiMessageTypeSetSnapshot] = nolt_timer_handle_set_snapshot,
    [NoltTimerApiMessageTypeGetProfile] = nolt_timer_handle_get_profile,
    [NoltTimerApiMessageTypeSetProfile] = nolt_timer_handle_set_profile,
    [NoltTimerApiMessageTypeGetPreset] = nolt_timer_handle_get_preset,
    [NoltTimerApiMessageTypeSetPreset] = nolt_timer_handle_set_preset,
    [NoltTimerApiMessageTypeHandleMatter] = nolt_timer_handle_handle_matter,
};

/* Runs requests one after another until the queue is empty. The zero timeout makes the last get
   return at once, so the event loop goes back to its timers instead of blocking here. */
void nolt_timer_api_dispatch(NoltTimer* timer) {
    NoltTimerApiMessage message;
    while(kelo_message_queue_get(timer->api_queue, &message, 0) == KeloStatusOk) {
        /* Guards the table access below, as the type is a plain uint8_t. */
        kelo_check(message.type < NoltTimerApiMessageTypeCount);
        nolt_timer_api_message_handlers[message.type](timer, &message.data);
        /* Must come after the handler: setting the bit releases the caller, which then reads its
           buffer and frees the flag. Neither may be touched from here on. */
        if(message.lock) kelo_event_flag_set(message.lock, 1);
    }
}

static void nolt_timer_api_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    nolt_timer_api_dispatch(context);
}

/* ---- publication ---- */

void nolt_timer_store_saved_state(NoltTimer* timer) {
    /* An equal timestamp also skips the write, so publishing the same snapshot again does not
       rewrite the file. */
    if(timer->last_known_snapshot.timestamp_ms <= timer->saved_state.snapshot.timestamp_ms) return;
    timer->saved_state.snapshot = timer->last_known_snapshot;
    nolt_timer_saved_state_save(&timer->saved_state);
}

/* A publication window: the first change of a burst is published at once, and the burst once more
 * when the window closes, if it held more than that change. Each change restarts the window. */
typedef void (*NoltTimerPublish)(NoltTimer* timer, uint32_t id);

/* For example, changes at 0, 100 and 200 ms publish the first at 0, move the close to 450 ms and
   leave the count at 3, so the latest state goes out then. A lone change leaves the count at 1 and
   nothing more is sent. Changes that keep coming less than 250 ms apart hold the second
   publication back until they pause. */
static void nolt_timer_window_note(NoltTimer* timer, KeloEventLoopTimer* window, uint32_t* count,
                                   NoltTimerPublish publish, uint32_t id) {
    if(*count == 0) publish(timer, id);
    (*count)++;
    kelo_event_loop_timer_start(window, NOLT_TIMER_PUBLISH_WINDOW_MS);
}

/* Resetting the count ends the burst without starting a new window, so the next change is
   published at once, even right after this closing publication. */
static void nolt_timer_window_close(NoltTimer* timer, uint32_t* count, NoltTimerPublish publish, uint32_t id) {
    if(*count > 1) publish(timer, id);
    *count = 0;
}

/* Reads the snapshot at the moment of publication, not when the change was noted, so a closing
   publication carries the newest state of the burst. Saving here also limits file writes to the
   pace of the window. */
static void nolt_timer_publish_last_known_snapshot(NoltTimer* timer, uint32_t id) {
    (void)id;
    NoltTimerEvent event = {.type = NoltTimerEventTypeSnapshotCreated};
    event.snapshot_created.snapshot = timer->last_known_snapshot;
    nolt_timer_publish_event(timer, &event);
    nolt_timer_mqtt_send_snapshot(timer, &timer->last_known_snapshot);
    nolt_timer_store_saved_state(timer);
}

/* Update last_known_snapshot before calling this: the first change of a burst is published inside
   the call. */
void nolt_timer_schedule_publish_last_known_snapshot(NoltTimer* timer) {
    nolt_timer_window_note(timer, timer->snapshot_timer, &timer->snapshot_update_count,
                           nolt_timer_publish_last_known_snapshot, 0);
}

static void nolt_timer_snapshot_timer_callback(void* context) {
    NoltTimer* timer = context;
    nolt_timer_window_close(timer, &timer->snapshot_update_count, nolt_timer_publish_last_known_snapshot, 0);
}

/* Sends the profile alone. The demo flag lives in the surrounding settings and is not part of the
   event or the cloud message. */
static void nolt_timer_publish_profile(NoltTimer* timer, uint32_t id) {
    NoltTimerEvent event = {.type = NoltTimerEventTypeProfileChanged};
    event.profile_changed.profile_id = (uint8_t)id;
    event.profile_changed.profile = timer->settings[id].profile;
    nolt_timer_publish_event(timer, &event);
    nolt_timer_mqtt_send_profile(timer, (NoltTimerProfileId)id, &timer->settings[id].profile);
}

/* One window for both profiles, with a burst of its own for each. */
void nolt_timer_schedule_publish_profile(NoltTimer* timer, NoltTimerProfileId id) {
    /* The id indexes the per-profile counters and later the settings. */
    kelo_check(id < NoltTimerProfileIdMax);
    nolt_timer_window_note(timer, timer->profile_timer, &timer->profile_update_count[id], nolt_timer_publish_profile,
                           id);
}

static void nolt_timer_profile_timer_callback(void* context) {
    NoltTimer* timer = context;
    /* Closes both bursts together. A profile that did not change has a count of 0 and publishes
       nothing. As the timer is shared, a change to one profile also postpones the close for the
       other. */
    for(uint32_t id = 0; id < NoltTimerProfileIdMax; id++) {
        nolt_timer_window_close(timer, &timer->profile_update_count[id], nolt_timer_publish_profile, id);
    }
}

/* A peer whose clock runs ahead would answer every clamped copy with its own newer one for ever: a
 * clamped copy is republished only with a clock that was set since boot (an unset clock is no
 * judge of the future), and not again within one window of the previous clamp. */
bool nolt_timer_may_republish_clamped(NoltTimerClamp* clamp) {
    uint32_t now = kelo_get_tick();
    /* Unsigned subtraction keeps the age right when the tick counter wraps. is_taken keeps the
       zero tick of an unused record from passing for a recent clamp shortly after boot. */
    bool recent = clamp->is_taken && now - clamp->tick < NOLT_TIMER_PUBLISH_WINDOW_MS;
    /* Recorded even when the answer is no, so a steady stream stays muted: after a clamp at tick
       1000, one at 1200 is recent, and so is one at 1400, measured from 1200. */
    clamp->is_taken = true;
    clamp->tick = now;
    return !recent && kelo_hal_rtc_is_set_since_boot();
}

/* Decides whether an incoming profile replaces the stored one. Validity is tested first, so a
   malformed profile is neither stored nor answered, whatever its timestamp. After that the newer
   timestamp wins. */
NoltTimerSetProfileResult nolt_timer_set_profile_internal(NoltTimer* timer, NoltTimerProfileId id,
                                                          const NoltTimerProfile* p) {
    kelo_check(id < NoltTimerProfileIdMax);
    NoltTimerProfile* stored = &timer->settings[id].profile;
    if(!nolt_timer_profile_is_valid(p)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Ignoring invalid profile with timestamp %llu",
                              (unsigned long long)p->timestamp_ms);
        return NoltTimerSetProfileResultRejectedInvalid;
    }
    if(p->timestamp_ms < stored->timestamp_ms) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Ignoring stale profile with timestamp %llu",
                              (unsigned long long)p->timestamp_ms);
        /* Answers an outdated copy with the stored one, so that the sender can catch up. */
        nolt_timer_schedule_publish_profile(timer, id);
        return NoltTimerSetProfileResultRejectedOutdated;
    }
    /* An equal timestamp is taken for our own publication coming back. Answering it would keep the
       same profile going round. */
    if(p->timestamp_ms == stored->timestamp_ms) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Ignoring own profile with timestamp %llu",
                              (unsigned long long)p->timestamp_ms);
        return NoltTimerSetProfileResultRejectedOwn;
    }
    *stored = *p;
    bool publish = true;
    int64_t now = nolt_timer_now_ms();
    if(p->timestamp_ms > now) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Profile from the future with timestamp %llu",
                              (unsigned long long)p->timestamp_ms);
        /* Without this, a profile stamped 5000 while the clock reads 2000 would make an edit at
           3000 look outdated. Stored as 2000, it gives way to that edit. */
        stored->timestamp_ms = now;
        publish = nolt_timer_may_republish_clamped(&timer->profile_clamps[id]);
    }
    /* Saved after the clamp, so the file holds the corrected timestamp. The profile is kept and
       reported as accepted even when its republication is withheld. */
    nolt_timer_settings_save(&timer->settings[id], id);
    if(publish) nolt_timer_schedule_publish_profile(timer, id);
    return NoltTimerSetProfileResultAccepted;
}

void nolt_timer_set_preset_internal(NoltTimer* timer, NoltTimerProfileId id, const NoltTimerPreset* preset) {
    kelo_check(id < NoltTimerProfileIdMax);
    NoltTimerSettings* settings = &timer->settings[id];
    settings->profile.app_config = preset->app_config;
    settings->profile.timer_config = preset->timer_config;
    settings->is_demo_mode_enabled = preset->is_demo_mode_enabled;
    /* The fresh timestamp makes this edit newer than copies made earlier, both in the comparison
       above and for peers that apply the same rule. */
    settings->profile.timestamp_ms = nolt_timer_now_ms();
    nolt_timer_settings_save(settings, id);
    nolt_timer_schedule_publish_profile(timer, id);
}

/* ---- the record and start-up ---- */

static void nolt_timer_poll_timer_callback(void* context) {
    nolt_timer_update(context, nolt_timer_now_ms());
}

NoltTimer* nolt_timer_alloc(void) {
    NoltTimer* timer = malloc(sizeof(NoltTimer));
    /* The loop comes first because the timers and the queue subscription are attached to it. No
       timer is started here; the two one-shot timers start with the first change noted in their
       window. */
    timer->event_loop = kelo_event_loop_alloc();
    timer->poll_timer = kelo_event_loop_timer_alloc(timer->event_loop, nolt_timer_poll_timer_callback,
                                                    KeloEventLoopTimerTypePeriodic, timer);
    timer->snapshot_timer = kelo_event_loop_timer_alloc(timer->event_loop, nolt_timer_snapshot_timer_callback,
                                                        KeloEventLoopTimerTypeOnce, timer);
    timer->profile_timer = kelo_event_loop_timer_alloc(timer->event_loop, nolt_timer_profile_timer_callback,
                                                       KeloEventLoopTimerTypeOnce, timer);
    /* Elements are whole messages, payload included, so the requests above can build theirs on the
       stack and return. */
    timer->api_queue = kelo_message_queue_alloc(NOLT_TIMER_API_QUEUE_SIZE, sizeof(NoltTimerApiMessage));
    timer->event_pubsub = kelo_pubsub_alloc();
    kelo_event_loop_subscribe_message_queue(timer->event_loop, timer->api_queue, KeloEventLoopEventIn,
                                            nolt_timer_api_queue_callback, timer);
    return timer;
}

NoltTimer* nolt_timer_boot(void) {
    NoltTimer* timer = nolt_timer_alloc();
    /* Settings and saved state are loaded before the loop runs, so the first handler already sees
       them. */
    for(uint32_t id = 0; id < NoltTimerProfileIdMax; id++) {
        nolt_timer_settings_load(&timer->settings[id], (NoltTimerProfileId)id);
    }
    nolt_timer_saved_state_load(&timer->saved_state);
    /* Posted before anything else may post, so the put cannot wait on the service's own queue. */
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeSetSnapshot};
    /* The restored snapshot takes the same path through nolt_timer_apply_snapshot as one set from
       outside. */
    message.data.set_snapshot.snapshot = timer->saved_state.snapshot;
    /* With a zero timeout, a queue without room trips the check instead of hanging start-up. */
    kelo_check(kelo_message_queue_put(timer->api_queue, &message, 0) == KeloStatusOk);
    return timer;
}
