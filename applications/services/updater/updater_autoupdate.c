/* The update check on the service loop, its timer, and the automatic installation in the nightly
 * window. */
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_nvm.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "time_service.h"
#include "updater_i.h"

/* ---- the rules ---- */

bool updater_autoupdate_in_window(int32_t start, int32_t end, int32_t minutes) {
    /* The start belongs to the window and the end does not: with 120 to 300, minute 120 is inside
       and minute 300 outside. Equal bounds leave no minute that satisfies both comparisons. */
    if(start <= end) return start <= minutes && minutes < end;
    /* The window passes midnight, so either side is enough: with 1380 to 120, minute 1400 passes
       the first test, minute 60 the second, and minute 600 neither. */
    return minutes >= start || minutes < end;
}

/* A pure function of the collected facts, without access to the service or the clock. The order
   decides only which reason is reported; Go requires that every test has passed. */
UpdaterAutoupdateVerdict updater_autoupdate_verdict(const UpdaterAutoupdateFacts* facts) {
    kelo_check(facts);
    if(facts->paused) return UpdaterAutoupdatePaused;
    if(facts->debug) return UpdaterAutoupdateDebug;
    if(!updater_autoupdate_in_window(facts->window_start, facts->window_end, facts->minutes)) {
        return UpdaterAutoupdateOutsideWindow;
    }
    if(facts->check.result != UpdaterCheckResultAvailable) return UpdaterAutoupdateNotAvailable;
    /* Starting a check changes the event but keeps the previous result, so Available alone may
       stem from an earlier check while a new one is about to replace the strings. */
    if(facts->check.event != UpdaterCheckEventStop) return UpdaterAutoupdateCheckRunning;
    if(facts->already_tried) return UpdaterAutoupdateAlreadyTried;
    return UpdaterAutoupdateGo;
}

/* ---- the check ---- */

UpdaterCheckResult updater_check_result(bool success, const char* found_version, const char* active_version) {
    /* Decided before the comparison, so a failed check never depends on the version text. */
    if(!success) return UpdaterCheckResultFailure;
    /* Any other text is offered, an older release too: the directory decides what is current. */
    return strcmp(found_version, active_version) == 0 ? UpdaterCheckResultNotAvailable : UpdaterCheckResultAvailable;
}

UpdaterStatus updater_do_check_for_update(Updater* updater) {
    /* Start comes before the checker can report: its report is made before it lets a new check in. */
    UpdaterCheckState* state = kelo_state_acquire(updater->check_state);
    /* The state stays acquired across this call. A check that finishes very quickly has to wait in
       updater_check_done until Start is written; otherwise its Stop could be overwritten and the
       check would seem to run forever. */
    bool started =
        update_checker_run(updater->update_checker, updater->settings.check_url, updater->settings.check_channel_id);
    /* When the checker refuses, the event is left alone, since it belongs to the check already
       running. */
    if(started) state->event = UpdaterCheckEventStart;
    kelo_state_release(updater->check_state);
    return started ? UpdaterStatusOk : UpdaterStatusBusy;
}

static void updater_check_done(bool success, UpdaterCheckerInfo* info, void* context) {
    Updater* updater = context;
    /* The timers are left to the service loop, which gets only a success or failure bit; the
       interval is read there because the settings belong to the service thread. */
    kelo_event_loop_set_custom_event(updater->event_loop,
                                     success ? UPDATER_EVENT_CHECK_SUCCESS : UPDATER_EVENT_CHECK_FAILURE);
    UpdaterCheckState* state = kelo_state_acquire(updater->check_state);
    state->result = updater_check_result(success, kelo_string_get_cstr(info->version), updater_get_active_version());
    /* The strings are replaced only when an update is found, so after a failure or an up-to-date
       answer they still describe the last one offered. */
    if(state->result == UpdaterCheckResultAvailable) {
        /* Taken while the check state is held. Code that needs both must keep this order; taking
           the state while holding the mutex could deadlock against this callback. */
        kelo_check(kelo_mutex_acquire(updater->check_info_mutex, KeloWaitForever) == KeloStatusOk);
        kelo_string_set(updater->check_version, info->version);
        kelo_string_set(updater->check_url, info->url);
        kelo_string_set(updater->check_id, info->id);
        kelo_string_set(updater->check_sha256, info->sha256);
        kelo_string_set(updater->check_changelog, info->changelog);
        kelo_check(kelo_mutex_release(updater->check_info_mutex) == KeloStatusOk);
    }
    /* Written after the strings and within the same hold of the state, so a reader that sees
       Available with Stop finds the matching strings already in place. */
    state->event = UpdaterCheckEventStop;
    kelo_state_release(updater->check_state);
}

static void updater_custom_event(uint32_t events, void* context) {
    Updater* updater = context;
    if(events & UPDATER_EVENT_CHECK_SUCCESS) {
        /* A success moves the timer to the long interval, whether or not an update was found. */
        kelo_event_loop_timer_start(updater->check_timer, (uint32_t)updater->settings.check_interval);
    } else if(events & UPDATER_EVENT_CHECK_FAILURE) {
        /* No interval is given, so the timer runs again with its last one: the startup interval
           until the first success, check_interval after it. */
        kelo_event_loop_timer_restart(updater->check_timer);
    }
}

static void updater_check_timer_fired(void* context) {
    Updater* updater = context;
    /* The members not named here are zeroed, so api_lock and result_status are NULL and the
       request counts as asynchronous. */
    UpdaterMessage message = {.type = UpdaterMessageTypeCheckForUpdate};
    /* The service thread cannot wait for room in its own queue; a full one gets the check at once. */
    if(kelo_message_queue_put(updater->message_queue, &message, 0) != KeloStatusOk) {
        /* The direct call is possible because timer callbacks run on the service loop. A Busy
           answer can be ignored: the running check sets the one-shot timer again when it ends. */
        updater_do_check_for_update(updater);
    }
}

/* ---- automatic updates ---- */

static const char* updater_autoupdate_skip_texts[] = {
    [UpdaterAutoupdatePaused] = "Autoupdate: skipped, on pause",
    [UpdaterAutoupdateDebug] = "Autoupdate: skipped, debug is enabled",
    [UpdaterAutoupdateNotAvailable] = "Autoupdate: skipped, no update available",
    [UpdaterAutoupdateCheckRunning] = "Autoupdate: skipped, check for update is running",
};

static bool updater_autoupdate_tried_before(Updater* updater, const char* version) {
    char record[256];
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    /* One byte is held back for the terminator written below, so at most 255 bytes of the file are
       used. */
    size_t size = storage_simply_read_entire_file(storage, UPDATER_AUTOUPDATE_LAST_PATH, record, sizeof(record) - 1);
    kelo_record_close(RECORD_STORAGE);
    (void)updater;
    record[size] = '\0';
    return updater_autoupdate_already_tried(record, version, updater_get_active_version());
}

/* Runs on the service loop, so it reads the settings directly; updater_get_settings would wait for
   this very thread. */
static void updater_autoupdate_tick(void* context) {
    Updater* updater = context;
    kelo_log_print_format(KeloLogLevelDebug, UPDATER_TAG, "Autoupdate: starting check...");
    UpdaterAutoupdateFacts facts = {
        .paused = updater_autoupdates_paused(updater),
        .debug = kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug),
        .window_start = updater->settings.autoupdate_interval_start,
        .window_end = updater->settings.autoupdate_interval_end,
    };
    Time* time = kelo_record_open(RECORD_TIME);
    LocalTime now = time_get_local_time(time);
    kelo_record_close(RECORD_TIME);
    /* The same unit as the window's bounds: 02:30 becomes 150. */
    facts.minutes = now.dt.hour * 60 + now.dt.minute;
    kelo_state_get(updater->check_state, &facts.check);
    KeloString* version = kelo_string_alloc();
    KeloString* url = kelo_string_alloc();
    KeloString* sha256 = kelo_string_alloc();
    UpdateCheckInfo info = {.version = version, .url = url, .sha256 = sha256};
    /* One call under the mutex, so version, url and sha256 belong together. The id and changelog
       stay NULL because an installation does not need them. */
    updater_get_check_info(updater, &info);
    facts.already_tried = updater_autoupdate_tried_before(updater, kelo_string_get_cstr(version));

    UpdaterAutoupdateVerdict verdict = updater_autoupdate_verdict(&facts);
    if(verdict == UpdaterAutoupdateOutsideWindow) {
        kelo_log_print_format(KeloLogLevelDebug, UPDATER_TAG, "Autoupdate: skipped, outside time window (%02d:%02d)",
                              now.dt.hour, now.dt.minute);
    } else if(verdict == UpdaterAutoupdateAlreadyTried) {
        kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Autoupdate: skipped, %s already tried",
                              kelo_string_get_cstr(version));
    } else if(verdict != UpdaterAutoupdateGo) {
        /* The table has texts for four verdicts only; Go, OutsideWindow and AlreadyTried would
           read NULL and are handled by other branches. A new verdict needs a text there or a
           branch here. */
        kelo_log_print_format(KeloLogLevelDebug, UPDATER_TAG, "%s", updater_autoupdate_skip_texts[verdict]);
    } else {
        /* Applies the battery rule and takes the session lock. After a refusal nothing has to be
           undone, and the next tick tries again. */
        UpdaterStatus status = updater_session_start(updater);
        if(status != UpdaterStatusOk) {
            kelo_log_print_format(KeloLogLevelWarn, UPDATER_TAG, "Autoupdate: failed to start (%s)",
                                  updater_get_status_string(status));
        } else {
            /* Written only now that the session is held, since until then another session's job
               could still be reading these fields. */
            kelo_string_set(updater->install_url, url);
            kelo_string_set(updater->install_sha256, sha256);
            kelo_string_set(updater->install_version, version);
            updater->install_is_autoupdate = true;
            /* Comes after all the install fields, which the new thread reads. The session is not
               stopped here; that passes to the job. */
            updater_install_job_start(updater);
            kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Autoupdate: installation started");
        }
    }
    kelo_string_free(version);
    kelo_string_free(url);
    kelo_string_free(sha256);
}

/* ---- set-up ---- */

void updater_check_timers_apply(Updater* updater) {
    /* Also shortens a long wait: if the timer was last set to 3600000 ms, a settings change brings
       the next check forward to the startup interval, so a new url or channel is tried soon. */
    kelo_event_loop_timer_start(updater->check_timer, (uint32_t)updater->settings.check_startup_interval);
    if(updater->settings.autoupdate_enabled) {
        /* A tick every five minutes, so an attempt refused for low battery or a busy session gets
           further chances within the same window. */
        kelo_event_loop_timer_start(updater->autoupdate_timer, UPDATER_AUTOUPDATE_INTERVAL_MS);
    } else {
        kelo_event_loop_timer_stop(updater->autoupdate_timer);
    }
}

/* Needs the event loop and the loaded settings to exist already, as the timers are created on the
   one and take their intervals from the other. */
void updater_check_setup(Updater* updater) {
    updater->download_queue = kelo_message_queue_alloc(1, sizeof(UpdaterDownloadMessage));
    updater->update_checker = update_checker_alloc();
    update_checker_set_done_callback(updater->update_checker, updater_check_done, updater);
    updater->check_info_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    updater->check_version = kelo_string_alloc();
    updater->check_url = kelo_string_alloc();
    updater->check_id = kelo_string_alloc();
    updater->check_sha256 = kelo_string_alloc();
    updater->check_changelog = kelo_string_alloc();
    updater->install_url = kelo_string_alloc();
    updater->install_sha256 = kelo_string_alloc();
    updater->install_version = kelo_string_alloc();
    /* One-shot, so the next wait begins when a check has reported its end and a slow check is not
       overtaken by its own timer. */
    updater->check_timer = kelo_event_loop_timer_alloc(updater->event_loop, updater_check_timer_fired,
                                                       KeloEventLoopTimerTypeOnce, updater);
    updater->autoupdate_timer = kelo_event_loop_timer_alloc(updater->event_loop, updater_autoupdate_tick,
                                                            KeloEventLoopTimerTypePeriodic, updater);
    kelo_event_loop_set_custom_event_callback(updater->event_loop, updater_custom_event, updater);
    /* Last, because a timer that fires uses the checker, strings, mutex and event callback set up
       above. */
    updater_check_timers_apply(updater);
}
