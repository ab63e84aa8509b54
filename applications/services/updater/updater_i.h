/* Inside the updater service: its record, requests, settings tree and the steps of a prepare. */
#pragma once

#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_message_queue.h"
#include "kelo_semaphore.h"
#include "power.h"
#include "setting_provider.h"
#include "sl_info.h"
#include "storage.h"
#include "update_manifest.h"
#include "updater.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATER_TAG "Updater"
#define UPDATER_QUEUE_SIZE 8U
#define UPDATER_SETTINGS_PATH "/data/settings.json"
#define UPDATER_SETTINGS_VERSION 1
#define UPDATER_SESSION_FILE "/ext/.update_session.json"
#define UPDATER_DEFAULT_MANIFEST_PATH "/ext/update/staging/update.json"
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
    KeloMessageQueue* message_queue; /* UPDATER_QUEUE_SIZE UpdaterMessage */
    UpdaterSettings settings;        /* the settings in force; service thread only */
    KeloPubSub* pubsub;              /* UpdaterEvent */
    KeloSemaphore* update_lock;      /* the session: max 1, free at start */
    KeloState* update_state;         /* UpdaterUpdateState */
    KeloState* check_state;          /* UpdaterCheckState */
    /* The pause counter: automatic updates are paused while any unit is taken. */
    KeloSemaphore* autoupdate_semaphore;
};

typedef enum {
    UpdaterMessageTypeSessionStart = 0,
    UpdaterMessageTypeSessionStop = 1,
    UpdaterMessageTypeInstallationPrepare = 5,
    UpdaterMessageTypeInstallationApply = 6,
    UpdaterMessageTypeGetSettings = 8,
    UpdaterMessageTypeSetSettings = 9,
    UpdaterMessageTypeCount = 10,
} UpdaterMessageType;

typedef struct {
    union {
        struct {
            KeloString* manifest_path; /* freed by the handler */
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

/* ---- the service ---- */

Updater* updater_alloc(void);
bool updater_autoupdates_paused(Updater* updater);

#ifdef __cplusplus
}
#endif
