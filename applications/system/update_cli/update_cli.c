/* "update <917|917_ta|install|install_tar|install_web> path" and, in debug mode, "update 917_probe". */
#include "update_cli.h"

#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "intercom.h"
#include "kelo_hal_nvm.h"
#include "kelo_record.h"
#include "sl_updater.h"
#include "updater.h"
#include "wifi.h"

#define UPDATE_CLI_ATTEMPTS 3
/* Both timeouts are narrowed to uint8_t in update_cli_coproc, so neither may exceed 255 seconds. */
#define UPDATE_CLI_STACK_INSTALL_TIMEOUT_S 30U
#define UPDATE_CLI_APP_INSTALL_TIMEOUT_S 15U

/* The source decides how many steps precede the preparation: a manifest needs none, a tar archive
   is unpacked, and a web bundle is downloaded and then unpacked. */
typedef enum {
    UpdateCliSourceManifest,
    UpdateCliSourceTar,
    UpdateCliSourceWeb,
} UpdateCliSource;

static void update_cli_print_usage(void) {
    puts("Usage:\r");
    printf("update <917|917_ta%s|install|install_tar|install_web> path\r\n",
           kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug) ? "|917_probe" : "");
}

/* NULL (and the reason printed) when another session holds the updater or the battery is too low. */
static Updater* update_cli_session_start(void) {
    /* On refusal the record is closed here, so a caller that gets NULL just returns. A caller that
       gets the updater owes one update_cli_session_stop, which ends the session before closing the
       record. */
    Updater* updater = kelo_record_open(RECORD_UPDATER);
    UpdaterStatus status = updater_session_start(updater);
    if(status == UpdaterStatusOk) return updater;
    printf("Update not allowed: %s\r\n", updater_get_status_string(status));
    kelo_record_close(RECORD_UPDATER);
    return NULL;
}

static void update_cli_session_stop(Updater* updater) {
    updater_session_stop(updater);
    kelo_record_close(RECORD_UPDATER);
}

/* ---- bundles ---- */

/* The manifest to prepare (NULL: the staging folder's); false once a step failed and said so. */
static bool update_cli_stage_bundle(Updater* updater, UpdateCliSource source, const char* path) {
    UpdaterStatus status;
    if(source == UpdateCliSourceWeb) {
        status = updater_download(updater, path, NULL, true);
        if(status != UpdaterStatusOk) {
            printf("Download failed: %s\r\n", updater_get_status_string(status));
            return false;
        }
    }
    if(source != UpdateCliSourceManifest) {
        /* Only a tar source names its own archive. A web source passes NULL, because path is then
           the URL and the archive is the one the download above has fetched. */
        status = updater_unpack(updater, source == UpdateCliSourceTar ? path : NULL, NULL, NULL, true);
        if(status != UpdaterStatusOk) {
            printf("Update unpack TAR failed: %s\r\n", updater_get_status_string(status));
            return false;
        }
    }
    return true;
}

/* Stages the bundle, prepares the installation and applies it, all within one session. The path
   reaches the preparation only for a manifest; after an unpack NULL selects the staged one. */
static void update_cli_install(UpdateCliSource source, const char* path) {
    printf("Installing update bundle from: %s\r\n", path);
    fflush(stdout);
    Updater* updater = update_cli_session_start();
    if(!updater) return;
    if(update_cli_stage_bundle(updater, source, path)) {
        UpdaterStatus status =
            updater_installation_prepare(updater, source == UpdateCliSourceManifest ? path : NULL, true);
        if(status == UpdaterStatusOk) {
            puts("Update preparation successful, rebooting...\r");
            /* Flushed because the reset that follows would otherwise lose text still held in the
               output buffer. */
            fflush(stdout);
            /* The device resets shortly; the session goes with it. */
            updater_installation_apply(updater, true);
            kelo_record_close(RECORD_UPDATER);
            return;
        }
        printf("Update preparation failed: %s\r\n", updater_get_status_string(status));
    }
    /* Reached when staging or preparation failed; ending the session here lets another update
       start. */
    update_cli_session_stop(updater);
}

/* ---- the network co-processor ---- */

/* While the co-processor sits in its boot loader the link is quiet, rather than failing and the
 * supervisor rebooting the device in the middle of a flash. NULL when the link was not up. */
static Intercom* update_cli_link_pause(void) {
    /* The returned handle also records whether there is anything to undo: a link that was not up
       gives NULL, and update_cli_link_resume then does nothing. The record stays open for as long
       as the link is paused. */
    Intercom* intercom = kelo_record_open(INTERCOM_RECORD);
    if(intercom_pause(intercom)) return intercom;
    kelo_record_close(INTERCOM_RECORD);
    return NULL;
}

static void update_cli_link_resume(Intercom* intercom) {
    if(!intercom) return;
    intercom_resume(intercom);
    kelo_record_close(INTERCOM_RECORD);
    /* The resume restarted the co-processor, which forgot its Wi-Fi association. */
    if(kelo_record_exists(RECORD_WIFI)) {
        wifi_link_restarted(kelo_record_open(RECORD_WIFI));
        kelo_record_close(RECORD_WIFI);
    }
}

typedef struct {
    int shown_phase; /* -1 before the first report */
    uint8_t shown_percent;
} UpdateCliProgress;

/* Keeps the last printed phase and percentage to suppress repeats. After a reset, reports of 0, 0
   and 1 percent print two lines' worth: the first 0 because the phase is new, and the 1 because
   the figure changed. The other phases print once on entry. The carriage return without a line
   feed makes each figure overwrite the one before. */
static void update_cli_progress(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
    UpdateCliProgress* progress = context;
    bool new_phase = progress->shown_phase != (int)phase;
    if(phase == SlUpdaterProgressPhaseUploading) {
        /* Every packet reports; only a new figure is worth a line. */
        if(!new_phase && percent == progress->shown_percent) return;
        printf("Uploading: %d%%\r", percent);
    } else {
        if(!new_phase) return;
        printf("\nUpload complete. Awaiting installation...\r");
    }
    fflush(stdout);
    progress->shown_phase = (int)phase;
    progress->shown_percent = percent;
}

/* A session is held for the whole flash: an install started meanwhile would reset the device with
 * the co-processor half-written. */
static void update_cli_coproc(const char* path, bool is_stack_image) {
    Updater* updater = update_cli_session_start();
    if(!updater) return;
    Intercom* link = update_cli_link_pause();
    SlUpdater* sl_updater = sl_updater_alloc();
    UpdateCliProgress progress;
    sl_updater_set_progress_callback(sl_updater, update_cli_progress, &progress);
    /* A stack image is given 30 seconds to install, an application image 15. */
    uint8_t timeout = is_stack_image ? UPDATE_CLI_STACK_INSTALL_TIMEOUT_S : UPDATE_CLI_APP_INSTALL_TIMEOUT_S;
    for(uint8_t attempt = 0; attempt < UPDATE_CLI_ATTEMPTS; attempt++) {
        puts("Update in progress\r");
        fflush(stdout);
        /* Reset for every attempt, before the run can report anything, so a retry shows its upload
           from the first figure again. It is also the first time the structure gets a value; the
           callback registered above only holds its address. */
        progress = (UpdateCliProgress){.shown_phase = -1};
        if(sl_updater_run(sl_updater, path, is_stack_image, timeout, attempt)) {
            puts("Update succeeded\r");
            break;
        }
        /* The attempts count from 0, so failures of attempts 0 and 1 print "retrying (1/3)" and
           "retrying (2/3)", and a failure of attempt 2 prints the final message. */
        if(attempt + 1 < UPDATE_CLI_ATTEMPTS) {
            printf("Update failed, retrying (%d/%d)\r\n", attempt + 1, UPDATE_CLI_ATTEMPTS);
        } else {
            puts("Update failed\r");
        }
    }
    /* Undone in reverse order. The session is stopped last, so no install can begin before the
       co-processor's link has been resumed. */
    sl_updater_free(sl_updater);
    update_cli_link_resume(link);
    update_cli_session_stop(updater);
}

/* Pauses the link as a flash does, but takes no update session. It makes up to three attempts and
   stops at the first answer. */
static void update_cli_probe(void) {
    Intercom* link = update_cli_link_pause();
    SlUpdater* sl_updater = sl_updater_alloc();
    KeloString* version = kelo_string_alloc();
    for(uint8_t attempt = 0; attempt < UPDATE_CLI_ATTEMPTS; attempt++) {
        puts("Probing...\r");
        fflush(stdout);
        if(sl_update_probe(sl_updater, attempt, version)) {
            printf("Success\r\n%s", kelo_string_get_cstr(version));
            break;
        }
        if(attempt + 1 < UPDATE_CLI_ATTEMPTS) {
            printf("Probing failed, retrying (%d/%d)\r\n", attempt + 1, UPDATE_CLI_ATTEMPTS);
        } else {
            puts("Probe failed\r");
        }
    }
    kelo_string_free(version);
    sl_updater_free(sl_updater);
    update_cli_link_resume(link);
}

void update_cli_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    KeloString* command = kelo_string_alloc();
    KeloString* path = kelo_string_alloc();
    if(!args_read_string_and_trim(args, command)) {
        /* With no command word at all there is nothing to dispatch, so the usage is shown. */
        update_cli_print_usage();
    } else if(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug) && kelo_string_equal_str(command, "917_probe")) {
        /* Tested before the path is read, because the probe takes none. Without the Debug flag the
           word falls through to the later branches and ends in the usage text, with or without a
           path behind it. */
        update_cli_probe();
    } else if(!args_read_string_and_trim(args, path)) {
        update_cli_print_usage();
    } else {
        /* Points into the path string, so that string must not be changed or freed until the
           chosen command has returned. */
        const char* target = kelo_string_get_cstr(path);
        if(kelo_string_equal_str(command, "install")) {
            update_cli_install(UpdateCliSourceManifest, target);
        } else if(kelo_string_equal_str(command, "install_tar")) {
            update_cli_install(UpdateCliSourceTar, target);
        } else if(kelo_string_equal_str(command, "install_web")) {
            update_cli_install(UpdateCliSourceWeb, target);
        } else if(kelo_string_equal_str(command, "917_ta")) {
            update_cli_coproc(target, true);
        } else if(kelo_string_equal_str(command, "917")) {
            update_cli_coproc(target, false);
        } else {
            update_cli_print_usage();
        }
    }
    kelo_string_free(path);
    kelo_string_free(command);
}
