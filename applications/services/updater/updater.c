/* The updater service: its thread, the request queue and the public calls. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_nvm.h"
#include "kelo_hal_power.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "updater_i.h"
#include "version.h"

#define UPDATER_API_LOCK_DONE 1U

static const char* const updater_status_texts[] = {
    "Success",
    "Battery level too low",
    "Operation already in progress",
    "Failed to download update bundle",
    "Download aborted",
    "SHA256 checksum verification failed",
    "Failed to create staging directory",
    "Failed to open tar file",
    "Failed to unpack tar file",
    "Manifest not found",
    "Failed to validate manifest",
    "Bundle security mismatch",
    "Failed to save session config",
    "Failed to write pointer file",
    "Unknown error",
};

const char* updater_get_status_string(UpdaterStatus status) {
    if((size_t)status >= sizeof(updater_status_texts) / sizeof(updater_status_texts[0])) return "Unknown error code";
    return updater_status_texts[status];
}

/* ---- handlers, on the service thread ---- */

typedef UpdaterStatus (*UpdaterMessageHandler)(Updater* updater, const UpdaterMessage* message);

typedef struct {
    UpdaterMessageHandler handler;
    UpdaterUpdateAction action; /* shown in the update state around the handler; None: nothing shown */
} UpdaterMessageRow;

static void updater_set_update_event(Updater* updater, UpdaterUpdateEvent event) {
    UpdaterUpdateState* state = kelo_state_acquire(updater->update_state);
    state->event = event;
    kelo_state_release(updater->update_state);
}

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

static UpdaterStatus updater_do_installation_prepare(Updater* updater, const UpdaterMessage* message) {
    KeloString* path = message->installation_prepare.manifest_path;
    UpdaterStatus status = updater_prepare_installation(updater->storage, kelo_string_get_cstr(path));
    kelo_string_free(path);
    return status;
}

static UpdaterStatus updater_do_installation_apply(Updater* updater, const UpdaterMessage* message) {
    (void)updater;
    (void)message;
    kelo_hal_nvm_set_boot_mode(KeloHalNvmBootModeUpdate);
    kelo_log_print_format(KeloLogLevelDebug, UPDATER_TAG, "Boot mode set to \"update\", device will reboot...");
    kelo_delay_ms(UPDATER_APPLY_DELAY_MS);
    kelo_hal_power_reset();
}

static UpdaterStatus updater_do_get_settings(Updater* updater, const UpdaterMessage* message) {
    *message->get_settings.out = updater->settings;
    return UpdaterStatusOk;
}

static UpdaterStatus updater_do_set_settings(Updater* updater, const UpdaterMessage* message) {
    if(!updater_settings_save(message->set_settings.in)) {
        kelo_log_print_format(KeloLogLevelError, UPDATER_TAG, "Failed to save the settings");
        return UpdaterStatusUnknownFailure;
    }
    updater->settings = *message->set_settings.in;
    UpdaterEvent event = {.type = UpdaterEventTypeSettingsChanged};
    kelo_pubsub_publish(updater->pubsub, &event);
    return UpdaterStatusOk;
}

static const UpdaterMessageRow message_handlers[UpdaterMessageTypeCount] = {
    [UpdaterMessageTypeSessionStart] = {updater_do_session_start, UpdaterUpdateActionNone},
    [UpdaterMessageTypeSessionStop] = {updater_do_session_stop, UpdaterUpdateActionNone},
    [UpdaterMessageTypeInstallationPrepare] = {updater_do_installation_prepare, UpdaterUpdateActionInstallationPrepare},
    [UpdaterMessageTypeInstallationApply] = {updater_do_installation_apply, UpdaterUpdateActionInstallationApply},
    [UpdaterMessageTypeGetSettings] = {updater_do_get_settings, UpdaterUpdateActionNone},
    [UpdaterMessageTypeSetSettings] = {updater_do_set_settings, UpdaterUpdateActionNone},
};

static void updater_show_action(Updater* updater, UpdaterUpdateEvent event, UpdaterUpdateAction action,
                                UpdaterStatus status) {
    UpdaterUpdateState* state = kelo_state_acquire(updater->update_state);
    state->event = event;
    state->action = action;
    state->status = status;
    kelo_state_release(updater->update_state);
}

static void message_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    Updater* updater = context;
    UpdaterMessage message;
    if(kelo_message_queue_get(updater->message_queue, &message, 0) != KeloStatusOk) return;
    kelo_check(message.type < UpdaterMessageTypeCount);
    const UpdaterMessageRow* row = &message_handlers[message.type];
    kelo_check(row->handler);

    if(row->action != UpdaterUpdateActionNone) {
        updater_show_action(updater, UpdaterUpdateEventActionBegin, row->action, UpdaterStatusBusy);
    }
    UpdaterStatus status = row->handler(updater, &message);
    if(message.result_status) *message.result_status = status;
    if(message.api_lock) kelo_event_flag_set(message.api_lock, UPDATER_API_LOCK_DONE);
    if(row->action != UpdaterUpdateActionNone) {
        updater_show_action(updater, UpdaterUpdateEventActionDone, row->action, status);
    }
}

/* ---- sending, on the caller's thread ---- */

static UpdaterStatus updater_internal_invoke_sync(Updater* updater, UpdaterMessage* message) {
    UpdaterStatus status = UpdaterStatusUnknownFailure;
    message->api_lock = kelo_event_flag_alloc();
    message->result_status = &status;
    kelo_check(kelo_message_queue_put(updater->message_queue, message, KeloWaitForever) == KeloStatusOk);
    kelo_event_flag_wait(message->api_lock, UPDATER_API_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->api_lock);
    return status;
}

static void updater_internal_invoke_async(Updater* updater, UpdaterMessage* message) {
    message->api_lock = NULL;
    message->result_status = NULL;
    kelo_check(kelo_message_queue_put(updater->message_queue, message, KeloWaitForever) == KeloStatusOk);
}

static UpdaterStatus updater_internal_invoke(Updater* updater, UpdaterMessage* message, bool do_wait) {
    if(do_wait) return updater_internal_invoke_sync(updater, message);
    updater_internal_invoke_async(updater, message);
    return UpdaterStatusOk;
}

/* A session-bound call: the lock must be taken (by whoever holds the session). */
static void updater_check_session(Updater* updater) {
    kelo_check(updater);
    kelo_check(kelo_semaphore_get_count(updater->update_lock) == 0);
}

/* ---- public calls ---- */

UpdaterStatus updater_get_allowance_status(Updater* updater) {
    kelo_check(updater);
    PowerInfo info;
    power_get_info(updater->power, &info);
    bool debug = kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug);
    /* USB is asked for only where it decides. */
    bool usb = info.charge < UPDATER_MIN_BATTERY_PERCENT && debug && power_is_usb_connected(updater->power);
    return updater_allowance_rule(info.charge, debug, usb);
}

UpdaterStatus updater_session_start(Updater* updater) {
    kelo_check(updater);
    UpdaterStatus status = updater_get_allowance_status(updater);
    if(status != UpdaterStatusOk) return status;
    if(kelo_semaphore_acquire(updater->update_lock, 0) != KeloStatusOk) return UpdaterStatusBusy;
    UpdaterMessage message = {.type = UpdaterMessageTypeSessionStart};
    updater_internal_invoke_async(updater, &message);
    return UpdaterStatusOk;
}

void updater_session_stop(Updater* updater) {
    updater_check_session(updater);
    UpdaterMessage message = {.type = UpdaterMessageTypeSessionStop};
    updater_internal_invoke_async(updater, &message);
    kelo_check(kelo_semaphore_release(updater->update_lock) == KeloStatusOk);
}

UpdaterStatus updater_installation_prepare(Updater* updater, const char* manifest_path, bool do_wait) {
    updater_check_session(updater);
    UpdaterMessage message = {.type = UpdaterMessageTypeInstallationPrepare};
    message.installation_prepare.manifest_path =
        kelo_string_alloc_set_str(manifest_path ? manifest_path : UPDATER_DEFAULT_MANIFEST_PATH);
    return updater_internal_invoke(updater, &message, do_wait);
}

void updater_installation_apply(Updater* updater, bool do_wait) {
    updater_check_session(updater);
    UpdaterMessage message = {.type = UpdaterMessageTypeInstallationApply};
    updater_internal_invoke(updater, &message, do_wait);
}

KeloState* updater_get_update_state(Updater* updater) {
    kelo_check(updater);
    return updater->update_state;
}

KeloState* updater_get_check_state(Updater* updater) {
    kelo_check(updater);
    return updater->check_state;
}

KeloPubSub* updater_get_pubsub(Updater* updater) {
    kelo_check(updater);
    return updater->pubsub;
}

void updater_get_settings(Updater* updater, UpdaterSettings* settings) {
    kelo_check(updater);
    kelo_check(settings);
    UpdaterMessage message = {.type = UpdaterMessageTypeGetSettings};
    message.get_settings.out = settings;
    updater_internal_invoke_sync(updater, &message);
}

bool updater_set_settings(Updater* updater, const UpdaterSettings* settings) {
    kelo_check(updater);
    kelo_check(settings);
    UpdaterMessage message = {.type = UpdaterMessageTypeSetSettings};
    message.set_settings.in = settings;
    return updater_internal_invoke_sync(updater, &message) == UpdaterStatusOk;
}

const char* updater_get_active_version(void) {
    const char* text = version_get_version(NULL);
    if(!text || text[0] == '\0' || text[0] == 'r') return version_get_githash(NULL);
    return text;
}

void updater_pause_autoupdates(Updater* updater) {
    kelo_check(updater);
    kelo_check(kelo_semaphore_acquire(updater->autoupdate_semaphore, KeloWaitForever) == KeloStatusOk);
}

void updater_resume_autoupdates(Updater* updater) {
    kelo_check(updater);
    kelo_check(kelo_semaphore_release(updater->autoupdate_semaphore) == KeloStatusOk);
}

bool updater_autoupdates_paused(Updater* updater) {
    kelo_check(updater);
    return kelo_semaphore_get_space(updater->autoupdate_semaphore) > 0;
}

/* ---- start-up ---- */

Updater* updater_alloc(void) {
    Updater* updater = malloc(sizeof(Updater));
    updater->storage = kelo_record_open(RECORD_STORAGE);
    updater->power = kelo_record_open(RECORD_POWER);
    updater->event_loop = kelo_event_loop_alloc();
    updater->message_queue = kelo_message_queue_alloc(UPDATER_QUEUE_SIZE, sizeof(UpdaterMessage));
    updater_settings_load(&updater->settings);
    updater->update_lock = kelo_semaphore_alloc(1, 1);

    updater->update_state = kelo_state_alloc(sizeof(UpdaterUpdateState));
    UpdaterUpdateState update_state = {.event = UpdaterUpdateEventNone, .action = UpdaterUpdateActionNone};
    kelo_state_set(updater->update_state, &update_state);
    updater->check_state = kelo_state_alloc(sizeof(UpdaterCheckState));
    UpdaterCheckState check_state = {.result = UpdaterCheckResultNone, .event = UpdaterCheckEventNone};
    kelo_state_set(updater->check_state, &check_state);
    updater->pubsub = kelo_pubsub_alloc();
    updater->autoupdate_semaphore = kelo_semaphore_alloc(UINT32_MAX, UINT32_MAX);

    kelo_event_loop_subscribe_message_queue(updater->event_loop, updater->message_queue, KeloEventLoopEventIn,
                                            message_queue_callback, updater);
    kelo_record_create(RECORD_UPDATER, updater);
    return updater;
}

int32_t updater_srv(void* context) {
    (void)context;
    Updater* updater = updater_alloc();
    kelo_event_loop_run(updater->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
