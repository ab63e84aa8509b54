/* The updater service's public calls: the requests they queue, on the caller's thread. */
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

/* Indexed by the UpdaterStatus value, so the order must follow the enum: entry 0 belongs to
   UpdaterStatusOk and entry 14 to UpdaterStatusUnknownFailure. A new status needs its text at the
   same position. */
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
    /* The cast turns a negative value into a huge one, so a single comparison covers both ends.
       With 15 entries, 15 is the first value to get the fallback text. */
    if((size_t)status >= sizeof(updater_status_texts) / sizeof(updater_status_texts[0])) return "Unknown error code";
    return updater_status_texts[status];
}

/* ---- sending, on the caller's thread ---- */

static UpdaterStatus updater_internal_invoke_sync(Updater* updater, UpdaterMessage* message) {
    /* The service writes its answer into this stack variable through result_status, so the
       function must not return before the flag is set. UnknownFailure is what the caller gets if
       nothing is written. */
    UpdaterStatus status = UpdaterStatusUnknownFailure;
    message->api_lock = kelo_event_flag_alloc();
    message->result_status = &status;
    kelo_check(kelo_message_queue_put(updater->message_queue, message, KeloWaitForever) == KeloStatusOk);
    /* Blocking here also keeps the caller's memory valid for the handler: the status above and
       pointers carried in the message, such as the settings structs, are used until the bit is
       set. */
    kelo_event_flag_wait(message->api_lock, UPDATER_API_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->api_lock);
    return status;
}

/* A NULL api_lock marks a request nobody waits for. The message sits on the stack of a caller that
   may return right after the put, so this relies on the queue keeping its own copy. */
static void updater_internal_invoke_async(Updater* updater, UpdaterMessage* message) {
    message->api_lock = NULL;
    message->result_status = NULL;
    kelo_check(kelo_message_queue_put(updater->message_queue, message, KeloWaitForever) == KeloStatusOk);
}

UpdaterStatus updater_internal_invoke(Updater* updater, UpdaterMessage* message, bool do_wait) {
    if(do_wait) return updater_internal_invoke_sync(updater, message);
    updater_internal_invoke_async(updater, message);
    return UpdaterStatusOk;
}

/* A session-bound call: the lock must be taken (by whoever holds the session). */
static void updater_check_session(Updater* updater) {
    kelo_check(updater);
    /* The lock has a single unit, so a count of 0 means that some session exists. The count does
       not tell who holds it; keeping to one's own session is up to the caller. */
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
    /* Taken on the caller's thread, not by the handler: a second caller learns Busy at once, and
       the holder can make session-bound calls right away, even while SessionStart still waits in
       the queue. */
    if(kelo_semaphore_acquire(updater->update_lock, 0) != KeloStatusOk) return UpdaterStatusBusy;
    UpdaterMessage message = {.type = UpdaterMessageTypeSessionStart};
    updater_internal_invoke_async(updater, &message);
    return UpdaterStatusOk;
}

void updater_session_stop(Updater* updater) {
    updater_check_session(updater);
    UpdaterMessage message = {.type = UpdaterMessageTypeSessionStop};
    updater_internal_invoke_async(updater, &message);
    /* Released only after SessionStop is queued. The other way round, another thread could take
       the lock and queue its SessionStart ahead of this stop, and the service would see the two
       sessions' events in the wrong order. */
    kelo_check(kelo_semaphore_release(updater->update_lock) == KeloStatusOk);
}

UpdaterStatus updater_download(Updater* updater, const char* url, const char* path, bool do_wait) {
    updater_check_session(updater);
    kelo_check(url);
    /* An abort sent before this download began is not this download's. */
    UpdaterDownloadMessage stale;
    /* A timeout of 0 ends the loop as soon as the queue is empty. It must run before the request
       is queued: an abort sent after that is meant for this download and must not be drained here. */
    while(kelo_message_queue_get(updater->download_queue, &stale, 0) == KeloStatusOk) {
    }
    UpdaterMessage message = {.type = UpdaterMessageTypeDownload};
    /* The request carries its own strings, so url and path may go away once the call returns, even
       without waiting. The handler frees them. */
    message.download.url = kelo_string_alloc_set_str(url);
    message.download.path = kelo_string_alloc_set_str(path ? path : UPDATER_DEFAULT_BUNDLE_PATH);
    return updater_internal_invoke(updater, &message, do_wait);
}

void updater_abort_download(Updater* updater) {
    kelo_check(updater);
    UpdaterDownloadMessage message = {.is_abort_request = true};
    /* Sent through the download's own queue, because a request in message_queue would be handled
       only after the download ahead of it. The queue has one slot; when it is occupied the put
       fails at once and the message already there stays. */
    kelo_message_queue_put(updater->download_queue, &message, 0);
}

UpdaterStatus updater_verify_bundle_sha(Updater* updater, const char* tar_path, const char* sha, bool do_wait) {
    updater_check_session(updater);
    kelo_check(sha);
    UpdaterMessage message = {.type = UpdaterMessageTypeVerifyBundleSha};
    message.verify_bundle_sha.tar_path = kelo_string_alloc_set_str(tar_path ? tar_path : UPDATER_DEFAULT_BUNDLE_PATH);
    message.verify_bundle_sha.sha = kelo_string_alloc_set_str(sha);
    return updater_internal_invoke(updater, &message, do_wait);
}

UpdaterStatus updater_unpack(Updater* updater, const char* tar_path, const char* staging_path,
                             KeloString* manifest_path_out, bool do_wait) {
    updater_check_session(updater);
    UpdaterMessage message = {.type = UpdaterMessageTypeUnpack};
    message.unpack.tar_path = kelo_string_alloc_set_str(tar_path ? tar_path : UPDATER_DEFAULT_BUNDLE_PATH);
    message.unpack.staging_path = kelo_string_alloc_set_str(staging_path ? staging_path : UPDATER_DEFAULT_STAGING_PATH);
    message.unpack.manifest_path = manifest_path_out;
    return updater_internal_invoke(updater, &message, do_wait);
}

void updater_install_from_url(Updater* updater, const char* url, const char* sha256) {
    updater_check_session(updater);
    kelo_check(url);
    /* The install fields are shared with the job's thread and have no mutex. The held session
       protects them: the automatic update writes them only after starting a session of its own, so
       the two cannot overlap. */
    kelo_string_set_str(updater->install_url, url);
    kelo_string_set_str(updater->install_sha256, sha256 ? sha256 : "");
    /* Clears what an earlier automatic install may have left; only those installs carry a version
       to remember. */
    kelo_string_reset(updater->install_version);
    updater->install_is_autoupdate = false;
    updater_install_job_start(updater);
}

UpdaterStatus updater_check_for_update(Updater* updater) {
    kelo_check(updater);
    UpdaterMessage message = {.type = UpdaterMessageTypeCheckForUpdate};
    return updater_internal_invoke_sync(updater, &message);
}

void updater_get_check_info(Updater* updater, UpdateCheckInfo* info) {
    kelo_check(updater);
    kelo_check(info);
    /* The same mutex is held while a finished check replaces the strings, so all of them come from
       one check. Without it a caller could pair a new url with the sha256 of the previous bundle. */
    kelo_check(kelo_mutex_acquire(updater->check_info_mutex, KeloWaitForever) == KeloStatusOk);
    if(info->version) kelo_string_set(info->version, updater->check_version);
    if(info->url) kelo_string_set(info->url, updater->check_url);
    if(info->id) kelo_string_set(info->id, updater->check_id);
    if(info->sha256) kelo_string_set(info->sha256, updater->check_sha256);
    if(info->changelog) kelo_string_set(info->changelog, updater->check_changelog);
    kelo_check(kelo_mutex_release(updater->check_info_mutex) == KeloStatusOk);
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
    /* The status is dropped, so a waiting caller learns only that the request was handled. */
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
    /* The handler fills the caller's struct directly, which works because the call waits. Going
       through the queue leaves the settings to the service thread alone, so they need no lock. */
    message.get_settings.out = settings;
    updater_internal_invoke_sync(updater, &message);
}

bool updater_set_settings(Updater* updater, const UpdaterSettings* settings) {
    kelo_check(updater);
    kelo_check(settings);
    UpdaterMessage message = {.type = UpdaterMessageTypeSetSettings};
    message.set_settings.in = settings;
    /* A status other than Ok becomes false, so the reason for a failure is not passed on. */
    return updater_internal_invoke_sync(updater, &message) == UpdaterStatusOk;
}

const char* updater_get_active_version(void) {
    const char* text = version_get_version(NULL);
    /* NULL is tested before the first character is read. A text such as "r12" yields the git hash,
       while "1.2" is returned as it is. Update checks compare this text exactly with the version
       found in the directory. */
    if(!text || text[0] == '\0' || text[0] == 'r') return version_get_githash(NULL);
    return text;
}

void updater_pause_autoupdates(Updater* updater) {
    kelo_check(updater);
    /* Takes one unit for each pause and waits when none is left, so a thread that pauses
       repeatedly without resuming can end up blocked here. */
    kelo_check(kelo_semaphore_acquire(updater->autoupdate_semaphore, KeloWaitForever) == KeloStatusOk);
}

void updater_resume_autoupdates(Updater* updater) {
    kelo_check(updater);
    kelo_check(kelo_semaphore_release(updater->autoupdate_semaphore) == KeloStatusOk);
}

bool updater_autoupdates_paused(Updater* updater) {
    kelo_check(updater);
    /* The space is the number of units taken. After two pauses and one resume it is 1, so updates
       stay paused until the second resume. */
    return kelo_semaphore_get_space(updater->autoupdate_semaphore) > 0;
}
