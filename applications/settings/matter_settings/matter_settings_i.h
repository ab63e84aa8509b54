/* The smart-home settings' record and scenes. Application thread only, unless noted. */
#pragma once

#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>

#include "brightness_control.h"
#include "kelo_pubsub.h"
#include "matter.h"
#include "matter_code_view.h"
#include "matter_settings_events.h"
#include "menu.h"
#include "settings_app_frame.h"
#include "status_lights.h"
#include "status_view.h"
#include "wifi_poller.h"

#define MATTER_SETTINGS_APPID "matter_settings"
#define MATTER_SETTINGS_TAG "MatterSettings"

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
    WifiPoller* wifi_poller;
    Matter* matter;
    KeloPubSubSubscription* matter_subscription;
    StatusLights* status_lights;
    BrightnessControl* brightness_control;
} MatterSettings;

typedef enum {
    SceneIdMain = 0,
    SceneIdPairing = 1,
    SceneIdCommissionStart = 2,
    SceneIdCommissionDone = 3,
    SceneIdCommissionFail = 4,
    SceneIdReboot = 5,
    SceneIdsCount = 6,
} MatterSettingsSceneId;

typedef struct {
    Submenu* submenus[2]; /* front, back */
    bool ui_initialized;
    atomic_uint menu_idx; /* the chosen item, stored by the GUI thread */
} MatterScene;

typedef struct {
    bool ui_initialized;
    StatusView* front_prompt;
    MatterCodeView* back_codes;
} MatterScenePairing;

typedef struct {
    StatusView* statuses[2]; /* front, back */
} MatterSceneStatus;

extern const Scene matter_scene_main;
extern const Scene matter_scene_pairing;
extern const Scene matter_scene_commission_start;
extern const Scene matter_scene_commission_done;
extern const Scene matter_scene_commission_fail;
extern const Scene matter_scene_reboot;

/* True when the poller sees a link; otherwise queues AppEventRequiredWifiNotAvailable. */
bool matter_settings_check_wifi_connectivity(MatterSettings* app);
/* False when the main scene lies below the current one; otherwise asks for the settings menu. */
bool matter_settings_exit_if_last(MatterSettings* app);
/* The status's name ("Ok", "Timeout", ...). */
const char* matter_settings_status_text(MatterStatus status);
/* Back to the settings menu after a refused Matter request: the application cannot go on. */
void matter_settings_abort(MatterSettings* app, const char* what, MatterStatus status);
