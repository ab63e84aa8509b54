/*
 * The updater service: update sessions, the preparation of an installation and the hand-over to the
 * boot-time update loader, its settings and the pause of automatic updates.
 *
 * Record "updater" (RECORD_UPDATER), created last by the service thread ("UpdaterSvc"). Every request
 * goes through the service's queue of 8 and runs on its thread in queue order. Synchronous calls wait
 * without limit for the service to handle them, so the service thread must never make one; with
 * do_wait false a call returns Ok as soon as the request is queued.
 *
 * One session at a time: whoever starts one holds it until it stops it, and prepare and apply need
 * one. Broken contracts (crash): a NULL updater, a session-bound call without a session, a failed
 * queue put.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_pubsub.h"
#include "kelo_state.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_UPDATER "updater"

typedef struct Updater Updater;

typedef enum {
    UpdaterStatusOk = 0,
    UpdaterStatusBatteryLow = 1,
    UpdaterStatusBusy = 2,
    UpdaterStatusDownloadFailure = 3,
    UpdaterStatusDownloadAbort = 4,
    UpdaterStatusShaMismatch = 5,
    UpdaterStatusUnpackCreateStagingDirectoryFailure = 6,
    UpdaterStatusUnpackArchiveOpenFailure = 7,
    UpdaterStatusUnpackArchiveUnpackFailure = 8,
    UpdaterStatusInstallationPrepareManifestNotFound = 9,
    UpdaterStatusInstallationPrepareManifestInvalid = 10,
    UpdaterStatusInstallationPrepareSecurityMismatch = 11,
    UpdaterStatusInstallationPrepareSessionConfigSetupFailure = 12,
    UpdaterStatusInstallationPreparePointerSetupFailure = 13,
    UpdaterStatusUnknownFailure = 14,
} UpdaterStatus;

typedef enum {
    UpdaterUpdateEventSessionStart = 0,
    UpdaterUpdateEventSessionStop = 1,
    UpdaterUpdateEventActionBegin = 2,
    UpdaterUpdateEventActionDone = 3,
    UpdaterUpdateEventDetailChange = 4,
    UpdaterUpdateEventActionProgress = 5,
    UpdaterUpdateEventNone = 6,
} UpdaterUpdateEvent;

typedef enum {
    UpdaterUpdateActionDownload = 0,
    UpdaterUpdateActionShaVerification = 1,
    UpdaterUpdateActionUnpack = 2,
    UpdaterUpdateActionInstallationPrepare = 3,
    UpdaterUpdateActionInstallationApply = 4,
    UpdaterUpdateActionNone = 5,
} UpdaterUpdateAction;

#define UPDATER_UPDATE_DETAIL_SIZE 128U

/* The value of the update state (updater_get_update_state). */
typedef struct {
    struct {
        size_t total_size;
        size_t received_size;
        uint32_t speed_bytes_per_sec;
    } as_download;
    uint8_t event;  /* UpdaterUpdateEvent */
    uint8_t action; /* UpdaterUpdateAction */
    uint8_t status; /* UpdaterStatus */
    char detail[UPDATER_UPDATE_DETAIL_SIZE];
} UpdaterUpdateState;

typedef enum {
    UpdaterCheckResultAvailable = 0,
    UpdaterCheckResultNotAvailable = 1,
    UpdaterCheckResultFailure = 2,
    UpdaterCheckResultNone = 3,
} UpdaterCheckResult;

typedef enum {
    UpdaterCheckEventStart = 0,
    UpdaterCheckEventStop = 1,
    UpdaterCheckEventNone = 2,
} UpdaterCheckEvent;

/* The value of the check state (updater_get_check_state). */
typedef struct {
    uint8_t result; /* UpdaterCheckResult */
    uint8_t event;  /* UpdaterCheckEvent */
} UpdaterCheckState;

#define UPDATER_CHECK_URL_SIZE 513U
#define UPDATER_CHECK_CHANNEL_ID_SIZE 33U

/* "/data/settings.json" of the updater, version 1. */
typedef struct {
    char check_url[UPDATER_CHECK_URL_SIZE];
    char check_channel_id[UPDATER_CHECK_CHANNEL_ID_SIZE];
    int32_t check_startup_interval; /* ms, 60000..1200000 */
    int32_t check_interval;         /* ms, 3600000..72000000 */
    bool autoupdate_enabled;
    int32_t autoupdate_interval_start; /* minute of the day, 0..1439 */
    int32_t autoupdate_interval_end;   /* minute of the day, 0..1439 */
} UpdaterSettingsV1;

typedef UpdaterSettingsV1 UpdaterSettings;

typedef enum {
    UpdaterEventTypeSettingsChanged = 0,
} UpdaterEventType;

/* What the last successful check found (updater_get_check_info); a NULL member is not filled. */
typedef struct {
    KeloString* version;
    KeloString* url;
    KeloString* id;
    KeloString* sha256;
    KeloString* changelog;
} UpdateCheckInfo;

/* The message of the pub/sub channel (updater_get_pubsub). */
typedef struct {
    uint8_t type; /* UpdaterEventType */
} UpdaterEvent;

/* The service thread's entry (the service table's "UpdaterSvc"). */
int32_t updater_srv(void* context);

/* "Unknown error code" above 14. */
const char* updater_get_status_string(UpdaterStatus status);

/* BatteryLow below 40 % charge, unless the Debug flag is set and USB power is connected; else Ok. */
UpdaterStatus updater_get_allowance_status(Updater* updater);

/* The battery rule first (BatteryLow as it is); then the session lock without waiting (Busy when
 * held); then SessionStart is queued and Ok returned. */
UpdaterStatus updater_session_start(Updater* updater);
/* Queues SessionStop, then gives the lock back. Only after a successful start. */
void updater_session_stop(Updater* updater);

/* Session held, url not NULL. Downloads url into path (NULL: "/ext/update/bundle.tar"), with
 * progress and the loader's texts in the update state. An abort queued before the download began
 * is dropped. */
UpdaterStatus updater_download(Updater* updater, const char* url, const char* path, bool do_wait);
/* Stops the running download (DownloadAbort); dropped when an abort is already waiting. Any thread. */
void updater_abort_download(Updater* updater);
/* Session held, sha not NULL: Ok when the file's SHA-256 is exactly sha in lower-case hex, else
 * ShaMismatch. tar_path NULL: "/ext/update/bundle.tar". */
UpdaterStatus updater_verify_bundle_sha(Updater* updater, const char* tar_path, const char* sha, bool do_wait);
/* Session held. Removes and re-creates the staging folder (NULL: "/ext/update/staging") and unpacks
 * the archive (plain, gzip or heatshrink tar; NULL: "/ext/update/bundle.tar") into it; on success
 * manifest_path_out (may be NULL) becomes the staging path joined with "update.json". With do_wait
 * false the string must live until the request has been handled. */
UpdaterStatus updater_unpack(Updater* updater, const char* tar_path, const char* staging_path,
                             KeloString* manifest_path_out, bool do_wait);
/* The caller started a session, which the job stops at its end unless the device rebooted into the
 * update: download, verification (an empty or NULL sha256 fails it), unpacking, prepare and apply on
 * a thread "UpdateInstall". */
void updater_install_from_url(Updater* updater, const char* url, const char* sha256);

/* Synchronous: starts a check (Busy while one runs). Its result arrives in the check state. */
UpdaterStatus updater_check_for_update(Updater* updater);
/* Copies the last update found into the caller's strings. */
void updater_get_check_info(Updater* updater, UpdateCheckInfo* info);

/* Session held. manifest_path NULL: "/ext/update/staging/update.json". */
UpdaterStatus updater_installation_prepare(Updater* updater, const char* manifest_path, bool do_wait);
/* Session held. Sets the boot mode Update and resets the device 100 ms later. */
void updater_installation_apply(Updater* updater, bool do_wait);

KeloState* updater_get_update_state(Updater* updater);
KeloState* updater_get_check_state(Updater* updater);
/* Channel of UpdaterEvent. */
KeloPubSub* updater_get_pubsub(Updater* updater);

/* Synchronous: a copy of the settings in force. */
void updater_get_settings(Updater* updater, UpdaterSettings* settings);
/* Synchronous: saves and applies them; false (the old ones stay) when they could not be saved. */
bool updater_set_settings(Updater* updater, const UpdaterSettings* settings);

/* The running firmware's version text, or its git hash when that text is empty or begins with 'r'. */
const char* updater_get_active_version(void);

/* Pauses nest: each pause needs its resume. Any thread. */
void updater_pause_autoupdates(Updater* updater);
void updater_resume_autoupdates(Updater* updater);

#ifdef __cplusplus
}
#endif
