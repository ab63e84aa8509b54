/* The firmware settings' record, scenes and the helpers they share. */
#pragma once

#include <stdint.h>

#include "anim_player.h"
#include "image.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_cortex.h"
#include "kelo_mutex.h"
#include "label.h"
#include "menu.h"
#include "power.h"
#include "settings_app_frame.h"
#include "updater.h"
#include "var_item_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FIRMWARE_SETTINGS_APPID "firmware_settings"
#define FIRMWARE_SETTINGS_TAG "FirmwareSettings"
#define FIRMWARE_SETTINGS_GREY 0x888888U

typedef enum {
    FirmwareSettingsSceneIdxMain = 0,
    FirmwareSettingsSceneIdxSettings = 1,
    FirmwareSettingsSceneIdxCheck = 2,
    FirmwareSettingsSceneIdxCheckResult = 3,
    FirmwareSettingsSceneIdxDialog = 4,
    FirmwareSettingsSceneIdxLowBattery = 5,
    FirmwareSettingsSceneIdxCount = 6,
} FirmwareSettingsSceneIdx;

/* Custom event codes; each scene reads them with its own meaning. */
#define FirmwareSettingsEventSceneEventsStart 0U

typedef struct {
    const char* front_image_path;
    KeloString* front_text;
    const char* back_image_path;
    KeloString* back_primary_text;
    KeloString* back_detail_text;
} FirmwareSettingsCheckResultScenePreset;

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
    Updater* updater;
    Power* power;
    UpdateCheckInfo update_info; /* version, url and sha256 owned here */
    FirmwareSettingsCheckResultScenePreset check_result_preset;
} FirmwareSettings;

typedef struct {
    Submenu* front_submenu;
    Submenu* back_submenu;
} FirmwareSettingsMainScene;

typedef struct {
    VarItemList* front_list;
    VarItemList* back_list;
    KeloMutex* updater_settings_mutex;
    UpdaterSettings updater_settings; /* the working copy */
} FirmwareSettingsSceneSettings;

typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
    KeloStateSub* check_subscription;
    KeloHalCortexTimer timeout_timer;
} FirmwareSettingsCheckScene;

typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
    KeloEventLoopTimer* timeout_timer;
} FirmwareSettingsCheckResultScene;

typedef struct {
    Dialog* front_dialog;
    Dialog* back_dialog;
} FirmwareSettingsDialogScene;

typedef struct {
    FlexBox* front_box;
    Image* front_image;
    Label* front_label;
    FlexBox* back_box;
    Label* back_primary_label;
    KeloPubSubSubscription* power_event_subscription;
} FirmwareSettingsLowBatteryScene;

extern const Scene firmware_settings_scene_main;
extern const Scene firmware_settings_scene_settings;
extern const Scene firmware_settings_scene_check;
extern const Scene firmware_settings_scene_check_result;
extern const Scene firmware_settings_scene_dialog;
extern const Scene firmware_settings_scene_low_battery;

/* Puts the event into the event queue, waiting 3000 ms at most; a failed put is logged and dropped. */
void firmware_settings_internal_fire_event(FirmwareSettings* app, uint32_t event);

/* The status-box layout the check, result and low-battery scenes share. Under the GUI lock. */
FlexBox* firmware_settings_front_box_alloc(Widget* window);
FlexBox* firmware_settings_back_box_alloc(Widget* window, int32_t spacing);
/* A free under the GUI lock (a NULL box is skipped). */
void firmware_settings_boxes_free(FirmwareSettings* app, FlexBox** front, FlexBox** back);

#ifdef __cplusplus
}
#endif
