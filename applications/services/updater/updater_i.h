/* Inside the updater service: its record, requests, settings tree and the steps of a prepare. */
#pragma once

#include "fetch_loader.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_message_queue.h"
#include "kelo_mutex.h"
#include "kelo_semaphore.h"
#include "kelo_thread.h"
#include "power.h"
#include "setting_provider.h"
#include "sl_info.h"
#include "storage.h"
#include "update_checker.h"
#include "update_manifest.h"
#include "updater.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATER_TAG "Updater"
#define UPDATER_QUEUE_SIZE 8U
#define UPDATER_API_LOCK_DONE 1U /* the bit a synchronous caller waits for */
#define UPDATER_SETTINGS_PATH "/data/settings.json"
#define UPDATER_SETTINGS_VERSION 1
#define UPDATER_SESSION_FILE "/ext/.update_session.json"
#define UPDATER_DEFAULT_MANIFEST_PATH "/ext/update/staging/update.json"
#define UPDATER_DEFAULT_BUNDLE_PATH "/ext/update/bundle.tar"
#define UPDATER_DEFAULT_STAGING_PATH "/ext/update/staging"
#define UPDATER_MANIFEST_NAME "update.json"
/* The version the last automatic install handed to the boot-time loader, and the version that ran
 * then: an install that fails after the reboot must not be tried again night after night. */
#define UPDATER_AUTOUPDATE_LAST_PATH "/data/autoupdate_last.txt"
#define UPDATER_AUTOUPDATE_INTERVAL_MS 300000U
#define UPDATER_INSTALL_STACK_SIZE 2048U
/* Custom events of the service loop, from the checker's done callback. */
#define UPDATER_EVENT_CHECK_SUCCESS (1U << 1)
#define UPDATER_EVENT_CHECK_FAILURE (1U << 2)
#define UPDATER_MIN_BATTERY_PERCENT 40U
#define UPDATER_APPLY_DELAY_MS 100U

/* What the boot-time loader reads: a larger manifest, a stage outside this range or a longer pointer
 * would be refused there, after the device had reported success. */
#define UPDATER_LOADER_MANIFEST_MAX_SIZE 2047U
#define UPDATER_LOADER_STAGE_MAX_SIZE 2097152U
#define UPDATER_LOADER_POINTER_MAX_LENGTH 255U

struct Updater {
    Storage* storage;
    Power* power;
    KeloEventLoop* event_loop;
    KeloMessageQueue* message_queue;  /* UPDATER_QUEUE_SIZE UpdaterMessage */
    UpdaterSettings settings;         /* the settings in force; service thread only */
    KeloPubSub* pubsub;               /* UpdaterEvent */
    KeloSemaphore* update_lock;       /* the session: max 1, free at start */
    KeloState* update_state;          /* UpdaterUpdateState */
    KeloState* check_state;           /* UpdaterCheckState */
    FetchLoader* download_loader;     /* the running download; service thread only */
    KeloMessageQueue* download_queue; /* 1 UpdaterDownloadMessage: the loader's end or an abort */
    UpdateChecker* update_checker;
    KeloEventLoopTimer* check_timer; /* one-shot */
    KeloMutex* check_info_mutex;     /* guards the five check strings */
    KeloString* check_version;
    KeloString* check_url;
    KeloString* check_id;
    KeloString* check_sha256;
    KeloString* check_changelog;
    /* The running install job's arguments, set before its thread starts. */
    KeloString* install_url;
    KeloString* install_sha256;
    KeloString* install_version; /* of an automatic install, for UPDATER_AUTOUPDATE_LAST_PATH */
    bool install_is_autoupdate;
    KeloEventLoopTimer* autoupdate_timer; /* periodic, while autoupdate_enabled */
    /* The pause counter: automatic updates are paused while any unit is taken. */
    KeloSemaphore* autoupdate_semaphore;
};

typedef struct {
    bool is_abort_request;
    uint8_t status; /* UpdaterStatus of the loader's end */
} UpdaterDownloadMessage;

typedef enum {
    UpdaterMessageTypeSessionStart = 0,
    UpdaterMessageTypeSessionStop = 1,
    UpdaterMessageTypeDownload = 2,
    UpdaterMessageTypeVerifyBundleSha = 3,
    UpdaterMessageTypeUnpack = 4,
    UpdaterMessageTypeInstallationPrepare = 5,
    UpdaterMessageTypeInstallationApply = 6,
    UpdaterMessageTypeCheckForUpdate = 7,
    UpdaterMessageTypeGetSettings = 8,
    UpdaterMessageTypeSetSettings = 9,
    UpdaterMessageTypeCount = 10,
} UpdaterMessageType;

typedef struct {
    union {
        /* Strings are freed by the handler. */
        struct {
            KeloString* url;
            KeloString* path;
        } download;
        struct {
            KeloString* tar_path;
            KeloString* sha;
        } verify_bundle_sha;
        struct {
            KeloString* tar_path;
            KeloString* staging_path;
            KeloString* manifest_path; /* the caller's, written on success; may be NULL */
        } unpack;
        struct {
            KeloString* manifest_path;
        } installation_prepare;
        struct {
            UpdaterSettings* out;
        } get_settings;
        struct {
            const UpdaterSettings* in;
        } set_settings;
    };
    KeloEventFlag* api_lock;      /* bit 0 set when handled; NULL for an asynchronous request */
    UpdaterStatus* result_status; /* may be NULL */
    uint8_t type;                 /* UpdaterMessageType */
} UpdaterMessage;

/* The four flags of the session file, read by the update stage after the reboot. */
typedef struct {
    bool do_update_u5_firmware;
    bool do_update_917_firmware;
    bool do_update_917_radio_stack;
    bool do_update_resources;
} UpdaterSessionConfig;

/* ---- the steps (updater_prepare.c), on the caller's thread ---- */

/* The rule of updater_get_allowance_status. */
UpdaterStatus updater_allowance_rule(uint8_t charge_percent, bool debug_flag, bool usb_connected);

/* The device's security bits from the co-processor's information; false when any key is NotReady. */
bool updater_device_security_flags(SlInfo* sl_info, uint32_t* flags);
/* Ok, or SecurityMismatch when the low four bits differ (bit 16 takes no part); passes with a warning
 * while the information is not ready. */
UpdaterStatus updater_check_security(SlInfo* sl_info, uint32_t manifest_flags);

/* The flags for a checked manifest; the radio image is compared with "sl_nwp_firmware". */
UpdaterSessionConfig updater_session_config_compose(Storage* storage, SlInfo* sl_info, UpdateManifest* manifest);
bool updater_session_config_save(const UpdaterSessionConfig* config);
/* A missing file counts as removed. */
bool updater_session_config_delete(Storage* storage);

/* The whole prepare of a manifest; logs every step. */
UpdaterStatus updater_prepare_installation(Storage* storage, const char* manifest_path);

/* ---- settings (updater_settings.c), on the thread of application id "updater" ---- */

extern const SettingProviderSetting updater_settings_root;
/* Defaults where the file has no valid value. */
void updater_settings_load(UpdaterSettings* settings);
bool updater_settings_save(const UpdaterSettings* settings);

/* ---- download, verification, unpacking and the install job (updater_install.c) ---- */

/* The handlers, on the service thread. */
UpdaterStatus updater_do_download(Updater* updater, KeloString* url, KeloString* path);
UpdaterStatus updater_do_verify_bundle_sha(Updater* updater, KeloString* tar_path, KeloString* sha);
UpdaterStatus updater_do_unpack(Updater* updater, KeloString* tar_path, KeloString* staging_path,
                                KeloString* manifest_path);
/* The detail text of the update state: at most UPDATER_UPDATE_DETAIL_SIZE - 1 bytes, never ending
 * inside a UTF-8 sequence. */
void updater_detail_copy(char detail[UPDATER_UPDATE_DETAIL_SIZE], const char* text);
/* Starts the thread "UpdateInstall" with the install fields already set. */
void updater_install_job_start(Updater* updater);

/* ---- the check and automatic updates (updater_autoupdate.c) ---- */

typedef enum {
    UpdaterAutoupdateGo = 0,
    UpdaterAutoupdatePaused,
    UpdaterAutoupdateDebug,
    UpdaterAutoupdateOutsideWindow,
    UpdaterAutoupdateNotAvailable,
    UpdaterAutoupdateCheckRunning,
    UpdaterAutoupdateAlreadyTried,
} UpdaterAutoupdateVerdict;

typedef struct {
    bool paused;
    bool debug;
    int32_t window_start; /* minutes of the day */
    int32_t window_end;
    int32_t minutes; /* local time, hour * 60 + minute */
    UpdaterCheckState check;
    bool already_tried;
} UpdaterAutoupdateFacts;

/* [start, end), wrapping midnight when start > end; empty when they are equal. */
bool updater_autoupdate_in_window(int32_t start, int32_t end, int32_t minutes);
/* The first reason in the order of the rules, or Go. */
UpdaterAutoupdateVerdict updater_autoupdate_verdict(const UpdaterAutoupdateFacts* facts);
/* Whether the record of the last automatic install (UPDATER_AUTOUPDATE_LAST_PATH: the version, a line
 * feed, the version running then) names this version while the same firmware runs. */
bool updater_autoupdate_already_tried(const char* record, const char* version, const char* running);
/* Writes that record; false when it could not be written. */
bool updater_autoupdate_remember(const char* version, const char* running);

/* What a finished check means for the running firmware: an exact text comparison. */
UpdaterCheckResult updater_check_result(bool success, const char* found_version, const char* active_version);
/* The CheckForUpdate handler: Busy while a check runs. */
UpdaterStatus updater_do_check_for_update(Updater* updater);
/* The checks' allocations, timers and the loop's custom events; from updater_alloc. */
void updater_check_setup(Updater* updater);
/* After a settings change: the check timer again with check_startup_interval, and the auto-update
 * timer on or off. */
void updater_check_timers_apply(Updater* updater);

/* ---- the service ---- */

Updater* updater_alloc(void);
bool updater_autoupdates_paused(Updater* updater);
/* Synchronous calls from the updater's own worker threads. */
UpdaterStatus updater_internal_invoke(Updater* updater, UpdaterMessage* message, bool do_wait);

#ifdef __cplusplus
}
#endif
