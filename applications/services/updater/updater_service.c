/* The updater service's thread: the request handlers and their table, and the start-up. These stay
 * apart from the public calls, so that a program that only calls them does not take in the service's
 * workers and the services those need. */
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_hal_nvm.h"
#include "kelo_hal_power.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "updater_i.h"

/* ---- handlers, on the service thread ---- */

typedef UpdaterStatus (*UpdaterMessageHandler)(Updater* updater, const UpdaterMessage* message);

/* One entry of the dispatch table: the function for a message type and the action that
   message_queue_callback reports around it. */
typedef struct {
    UpdaterMessageHandler handler;
    UpdaterUpdateAction action; /* shown in the update state around the handler; None: nothing shown */
} UpdaterMessageRow;

/* Changes the event alone; the action, status and detail of the last action stay in the state. */
static void updater_set_update_event(Updater* updater, UpdaterUpdateEvent event) {
    UpdaterUpdateState* state = kelo_state_acquire(updater->update_state);
    state->event = event;
    kelo_state_release(updater->update_state);
}

/* A session has no work of its own on this thread. Its start and stop are only events in the
   update state for those who watch it. */
static UpdaterStatus updater_do_session_start(Updater* updater, const UpdaterMessage* message) {
    (void)message;
    updater_set_update_event(updater, UpdaterUpdateEventSessionStart);
    return UpdaterStatusOk;
}

static UpdaterStatus updater_do_session_stop(Updater* updater, const UpdaterMessage* message) {
    (void)message;
    updater_set_update_event(updater, UpdaterUpdateEventSessionStop);
    return UpdaterStatusOk;
}

static UpdaterStatus updater_handle_download(Updater* updater, const UpdaterMessage* message) {
    /* The strings of the message are handed over here: updater_do_download frees them, so they
       must not be used again after the call. */
    return updater_do_download(updater, message->download.url, message->download.path);
}

static UpdaterStatus updater_handle_verify_bundle_sha(Updater* updater, const UpdaterMessage* message) {
    return updater_do_verify_bundle_sha(updater, message->verify_bundle_sha.tar_path, message->verify_bundle_sha.sha);
}

static UpdaterStatus updater_handle_unpack(Updater* updater, const UpdaterMessage* message) {
    /* tar_path and staging_path are freed by the callee. manifest_path belongs to the sender, who
       must keep it alive until the handler has finished, and may be NULL. */
    return updater_do_unpack(updater, message->unpack.tar_path, message->unpack.staging_path,
                             message->unpack.manifest_path);
}

static UpdaterStatus updater_handle_check_for_update(Updater* updater, const UpdaterMessage* message) {
    (void)message;
    return updater_do_check_for_update(updater);
}

static UpdaterStatus updater_do_installation_prepare(Updater* updater, const UpdaterMessage* message) {
    /* The message owns this string, and updater_prepare_installation only reads it, so it is freed
       here after the call. */
    KeloString* path = message->installation_prepare.manifest_path;
    UpdaterStatus status = updater_prepare_installation(updater->storage, kelo_string_get_cstr(path));
    kelo_string_free(path);
    return status;
}

static UpdaterStatus updater_do_installation_apply(Updater* updater, const UpdaterMessage* message) {
    (void)updater;
    (void)message;
    /* Must come before the reset, because the boot mode tells the next start to run the update.
       The function ends in the reset and has no return value, so message_queue_callback does not
       get to report a result for this message. */
    kelo_hal_nvm_set_boot_mode(KeloHalNvmBootModeUpdate);
    kelo_log_print_format(KeloLogLevelDebug, UPDATER_TAG, "Boot mode set to \"update\", device will reboot...");
    kelo_delay_ms(UPDATER_APPLY_DELAY_MS);
    kelo_hal_power_reset();
}

/* Copies the settings into the sender's structure. Reading and changing them both happen in
   handlers on the service thread, one message at a time, so the copy cannot catch a half-made
   change. */
static UpdaterStatus updater_do_get_settings(Updater* updater, const UpdaterMessage* message) {
    *message->get_settings.out = updater->settings;
    return UpdaterStatusOk;
}

static UpdaterStatus updater_do_set_settings(Updater* updater, const UpdaterMessage* message) {
    /* Saved first: if that fails, the settings in memory, the timers and the subscribers are left
       as they were. */
    if(!updater_settings_save(message->set_settings.in)) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to save the settings");
        return UpdaterStatusUnknownFailure;
    }
    /* Assigned before the timers are applied and the event is published, so that both work with
       the new values. */
    updater->settings = *message->set_settings.in;
    updater_check_timers_apply(updater);
    UpdaterEvent event = {.type = UpdaterEventTypeSettingsChanged};
    kelo_pubsub_publish(updater->pubsub, &event);
    return UpdaterStatusOk;
}

/* Indexed by message type, so the order of the rows does not matter. A type without a row has a
   null handler and is stopped by the check in message_queue_callback. Give a row an action only if
   its progress should be shown. */
static const UpdaterMessageRow message_handlers[UpdaterMessageTypeCount] = {
    [UpdaterMessageTypeSessionStart] = {updater_do_session_start, UpdaterUpdateActionNone},
    [UpdaterMessageTypeSessionStop] = {updater_do_session_stop, UpdaterUpdateActionNone},
    [UpdaterMessageTypeDownload] = {updater_handle_download, UpdaterUpdateActionDownload},
    [UpdaterMessageTypeVerifyBundleSha] = {updater_handle_verify_bundle_sha, UpdaterUpdateActionShaVerification},
    [UpdaterMessageTypeUnpack] = {updater_handle_unpack, UpdaterUpdateActionUnpack},
    [UpdaterMessageTypeInstallationPrepare] = {updater_do_installation_prepare, UpdaterUpdateActionInstallationPrepare},
    [UpdaterMessageTypeInstallationApply] = {updater_do_installation_apply, UpdaterUpdateActionInstallationApply},
    [UpdaterMessageTypeCheckForUpdate] = {updater_handle_check_for_update, UpdaterUpdateActionNone},
    [UpdaterMessageTypeGetSettings] = {updater_do_get_settings, UpdaterUpdateActionNone},
    [UpdaterMessageTypeSetSettings] = {updater_do_set_settings, UpdaterUpdateActionNone},
};

/* detail NULL keeps the text the action gave. */
static void updater_show_action(Updater* updater, UpdaterUpdateEvent event, UpdaterUpdateAction action,
                                UpdaterStatus status, const char* detail) {
    /* All fields change within one acquire and release, so a reader does not see a new action
       paired with the old status. */
    UpdaterUpdateState* state = kelo_state_acquire(updater->update_state);
    state->event = event;
    state->action = action;
    state->status = status;
    if(detail) updater_detail_copy(state->detail, detail);
    kelo_state_release(updater->update_state);
}

/* Runs on the service's event loop and handles one message per call. The handler runs to its end
   here, so a long download holds up the messages queued behind it, settings requests included. */
static void message_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    Updater* updater = context;
    UpdaterMessage message;
    /* A timeout of 0 keeps the loop from blocking if there is nothing to take. */
    if(kelo_message_queue_get(updater->message_queue, &message, 0) != KeloStatusOk) return;
    /* The type is used as an array index on the next line, so it has to be in range first. */
    kelo_check(message.type < UpdaterMessageTypeCount);
    const UpdaterMessageRow* row = &message_handlers[message.type];
    kelo_check(row->handler);

    if(row->action != UpdaterUpdateActionNone) {
        /* The previous action's text is not this one's. */
        updater_show_action(updater, UpdaterUpdateEventActionBegin, row->action, UpdaterStatusBusy, "");
    }
    UpdaterStatus status = row->handler(updater, &message);
    /* The result is written before the lock is set. Once released, the waiting sender may return,
       and its result variable may be gone, so neither pointer may be used after the flag. Both are
       optional: a sender that does not wait can leave them NULL. */
    if(message.result_status) *message.result_status = status;
    if(message.api_lock) kelo_event_flag_set(message.api_lock, UPDATER_API_LOCK_DONE);
    /* Comes after the sender was released, so the sender may already have its result while the
       state still shows the action as busy. */
    if(row->action != UpdaterUpdateActionNone) {
        /* A failed or aborted action says why, not what it was doing when it stopped. */
        updater_show_action(updater, UpdaterUpdateEventActionDone, row->action, status,
                            status == UpdaterStatusOk ? NULL : updater_get_status_string(status));
    }
}

/* ---- start-up ---- */

Updater* updater_alloc(void) {
    Updater* updater = malloc(sizeof(Updater));
    updater->storage = kelo_record_open(RECORD_STORAGE);
    updater->power = kelo_record_open(RECORD_POWER);
    updater->event_loop = kelo_event_loop_alloc();
    updater->message_queue = kelo_message_queue_alloc(UPDATER_QUEUE_SIZE, sizeof(UpdaterMessage));
    /* Loaded before updater_check_setup, so that the setup finds the settings in place. */
    updater_settings_load(&updater->settings);
    /* One permit, free from the start, so a single holder at a time can have it. */
    updater->update_lock = kelo_semaphore_alloc(1, 1);

    updater->update_state = kelo_state_alloc(sizeof(UpdaterUpdateState));
    /* Fields not named here are zero, so the detail starts as an empty text. */
    UpdaterUpdateState update_state = {.event = UpdaterUpdateEventNone, .action = UpdaterUpdateActionNone};
    kelo_state_set(updater->update_state, &update_state);
    updater->check_state = kelo_state_alloc(sizeof(UpdaterCheckState));
    UpdaterCheckState check_state = {.result = UpdaterCheckResultNone, .event = UpdaterCheckEventNone};
    kelo_state_set(updater->check_state, &check_state);
    updater->pubsub = kelo_pubsub_alloc();
    /* Created with its full count, so taking a permit does not block at first. */
    updater->autoupdate_semaphore = kelo_semaphore_alloc(UINT32_MAX, UINT32_MAX);
    updater_check_setup(updater);

    kelo_event_loop_subscribe_message_queue(updater->event_loop, updater->message_queue, KeloEventLoopEventIn,
                                            message_queue_callback, updater);
    /* Published last: whoever opens the record gets an object with its queue, states and
       subscription ready. */
    kelo_record_create(RECORD_UPDATER, updater);
    return updater;
}

int32_t updater_srv(void* context) {
    (void)context;
    Updater* updater = updater_alloc();
    /* Handles messages for as long as the device runs. The crash below catches a loop that ends,
       since other threads would go on waiting for answers. */
    kelo_event_loop_run(updater->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
