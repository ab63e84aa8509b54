/* The install job on its own thread, and the record that keeps automatic installs from repeating. */
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "updater_i.h"

/* Compares against the two-line text that updater_autoupdate_remember writes: the version tried, a
   newline, then the version running at the time. With the record "1.2.0\n1.1.0", version "1.2.0"
   and running "1.1.0" give true. Once the device runs another version the second part differs, and
   the same bundle may be tried again. */
bool updater_autoupdate_already_tried(const char* record, const char* version, const char* running) {
    kelo_check(record);
    kelo_check(version);
    kelo_check(running);
    const char* line_end = strchr(record, '\n');
    /* An empty or cut-off record has no newline and blocks nothing. */
    if(!line_end) return false;
    size_t version_length = (size_t)(line_end - record);
    /* The lengths are compared first, so "1.2" does not match "1.2.0" and memcmp does not read
       past the end of version. */
    return version_length == strlen(version) && memcmp(record, version, version_length) == 0 &&
           strcmp(line_end + 1, running) == 0;
}

/* Replaces the previous record, so only the latest attempt is remembered. */
bool updater_autoupdate_remember(const char* version, const char* running) {
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    KeloString* record = kelo_string_alloc_printf("%s\n%s", version, running);
    File* file = storage_file_alloc(storage);
    /* A short write counts as a failure. The close below comes first in its expression, so it runs
       even when the open or the write has failed. */
    bool written =
        storage_file_open(file, UPDATER_AUTOUPDATE_LAST_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
        storage_file_write(file, kelo_string_get_cstr(record), kelo_string_size(record)) == kelo_string_size(record);
    /* The bytes reach the card at the close. */
    written = storage_file_close(file) && written;
    storage_file_free(file);
    kelo_string_free(record);
    kelo_record_close(RECORD_STORAGE);
    return written;
}

/* ---- the install job ---- */

static UpdaterStatus updater_install_steps(Updater* updater) {
    /* Reads the install_ fields of updater, which must be set before the job starts and stay
       unchanged while it runs. Each step starts only if the one before it returned
       UpdaterStatusOk, so a bundle with a wrong checksum is not unpacked. */
    UpdaterStatus status = updater_download(updater, kelo_string_get_cstr(updater->install_url), NULL, true);
    if(status != UpdaterStatusOk) return status;
    status = updater_verify_bundle_sha(updater, NULL, kelo_string_get_cstr(updater->install_sha256), true);
    if(status != UpdaterStatusOk) return status;
    status = updater_unpack(updater, NULL, NULL, NULL, true);
    if(status != UpdaterStatusOk) return status;
    status = updater_installation_prepare(updater, NULL, true);
    if(status != UpdaterStatusOk) return status;
    if(updater->install_is_autoupdate) {
        /* Asked again here, just before the point of no return, so a pause made during the long
           download still stops the reboot. It counts as a normal end, not as a failure. */
        if(updater_autoupdates_paused(updater)) {
            kelo_log_print_format(KeloLogLevelInfo, UPDATER_TAG, "Autoupdate: installation aborted, paused by user");
            return UpdaterStatusOk;
        }
        /* Unrecorded, a bundle that fails after the reboot would be installed again and again. */
        if(!updater_autoupdate_remember(kelo_string_get_cstr(updater->install_version), updater_get_active_version())) {
            kelo_log_print_format(KeloLogLevelWarn, UPDATER_TAG,
                                  "Autoupdate: installation aborted, the attempt could not be recorded");
            return UpdaterStatusUnknownFailure;
        }
    }
    updater_installation_apply(updater, true);
    return UpdaterStatusOk; /* not reached: the device reboots */
}

static int32_t updater_install_thread(void* context) {
    Updater* updater = context;
    updater_install_steps(updater);
    /* Reached only when the device did not reboot, so the session has to be closed here. */
    updater_session_stop(updater);
    return 0;
}

static void updater_install_thread_state(KeloThread* thread, KeloThreadState state, void* context) {
    (void)context;
    /* The thread object is released by its own stop notification, since updater_install_job_start
       keeps no pointer to it and nobody joins it. */
    if(state == KeloThreadStateStopped) kelo_thread_free(thread);
}

void updater_install_job_start(Updater* updater) {
    KeloThread* thread =
        kelo_thread_alloc_ex("UpdateInstall", UPDATER_INSTALL_STACK_SIZE, updater_install_thread, updater);
    /* Set before the start; otherwise a thread that finished quickly could stop without being
       freed. */
    kelo_thread_set_state_callback(thread, updater_install_thread_state);
    kelo_thread_set_state_context(thread, updater);
    kelo_thread_start(thread);
}
