/* The system settings' record, scenes and the helpers the scenes share. Application thread only. */
#pragma once

#include <stdatomic.h>
#include <stdint.h>

#include "kelo_pubsub.h"
#include "kelo_string.h"
#include "label.h"
#include "menu.h"
#include "power.h"
#include "settings_app_frame.h"
#include "status_view.h"
#include "var_item_list.h"

#define SYSTEM_SETTINGS_APPID "system_settings"
#define SYSTEM_SETTINGS_TAG "SystemSettings"

/* The restart and factory reset screens stay this long before the device goes. */
#define SYSTEM_SETTINGS_RESTART_DELAY_MS 2500U

/* The front dialogs' focused option colours: the one that cannot be undone stands out. */
#define SYSTEM_SETTINGS_COLOR_DANGER 0xED0018U
#define SYSTEM_SETTINGS_COLOR_PLAIN 0xFFFFFFU

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
    Power* power;
} SystemSettings;

typedef enum {
    SceneIdMain = 0,
    SceneIdPowerMenu = 1,
    SceneIdPowerShutDownConfirm = 2,
    SceneIdPowerUnplugUsb = 3,
    SceneIdPowerRestartConfirm = 4,
    SceneIdPowerRestart = 5,
    SceneIdPowerInfo = 6,
    SceneIdDebug = 7,
    SceneIdFactoryResetConfirm = 8,
    SceneIdFactoryReset = 9,
    SceneIdMax = 10,
} SystemSettingsSceneId;

/* Main and PowerMenu. */
typedef struct {
    Submenu* front_menu;
    Submenu* back_menu;
    uint32_t menu_index; /* the item to select on entry; 0 selects none */
} SettingsSceneSystem;

/* The three confirm scenes: the front dialog answers, the back one mirrors it. */
typedef struct {
    Dialog* front_dialog;
    Dialog* back_dialog;
} SettingsSceneSystemConfirm;

typedef SettingsSceneSystemConfirm SceneSystemPowerShutDownConfirm;
typedef SettingsSceneSystemConfirm SceneSystemPowerRestartConfirm;
typedef SettingsSceneSystemConfirm SceneSystemFactoryResetConfirm;

typedef struct {
    StatusView* statuses[2]; /* front, back */
    KeloPubSubSubscription* power_subscription;
} SettingsScenePowerUnplugUsb;

typedef struct {
    Label* power_info[2]; /* front, back */
    KeloString* power_info_str;
} SettingsScenePowerInfo;

typedef enum {
    DebugAppsOff = 0,
    DebugAppsOn = 1,
} DebugAppsState;

typedef struct {
    VarItemList* front_list;
    VarItemList* back_list;
    atomic_uchar debug_apps; /* DebugAppsState, stored by the GUI thread */
} SettingsSceneDebug;

/* The confirm scenes' events. */
enum {
    SceneEventConfirm = 1,
    SceneEventCancel = 2,
};

extern const Scene system_settings_scene_main;
extern const Scene system_settings_scene_power_menu;
extern const Scene system_settings_scene_power_shut_down_confirm;
extern const Scene system_settings_scene_power_unplug_usb;
extern const Scene system_settings_scene_power_restart_confirm;
extern const Scene system_settings_scene_power_restart;
extern const Scene system_settings_scene_power_info;
extern const Scene system_settings_scene_debug;
extern const Scene system_settings_scene_factory_reset_confirm;
extern const Scene system_settings_scene_factory_reset;

/* Queues a custom event from a service thread; waits for room. */
void system_settings_send_custom_event(SystemSettings* app, uint32_t event);
/* One location of the back navigation bar, under the GUI lock; a NULL name crashes. */
void system_settings_push_location(SystemSettings* app, const char* name);
void system_settings_pop_location(SystemSettings* app);

/* A dialog on each display with the text, the options and the front's focused colours; the front
 * one posts SceneEventConfirm for option 0 and SceneEventCancel for the other. */
void system_settings_confirm_enter(SystemSettings* app, SettingsSceneSystemConfirm* data, const char* front_text,
                                   const char* back_text, const char* option_0, const char* option_1, uint32_t color_0,
                                   uint32_t color_1);
void system_settings_confirm_exit(SystemSettings* app, SettingsSceneSystemConfirm* data);

/* The spinner status views with "Restarting device..."; the caller holds the GUI lock. */
void system_settings_show_restarting(SystemSettings* app, StatusView* views[2]);
void system_settings_free_views(SystemSettings* app, StatusView* views[2]);

/* A normal reboot; does not return. */
__attribute__((noreturn)) void system_settings_reboot(SystemSettings* app);
