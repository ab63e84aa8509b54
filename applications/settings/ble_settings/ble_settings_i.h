/* The Bluetooth settings' record and scenes. Application thread only. */
#pragma once

#include <stdint.h>

#include "anim_player.h"
#include "ble_model.h"
#include "brightness_control.h"
#include "flex_box.h"
#include "image.h"
#include "kelo_string.h"
#include "kelo_timer.h"
#include "label.h"
#include "menu.h"
#include "named_label_view.h"
#include "settings_app_frame.h"
#include "status_lights.h"

#define BLE_SETTINGS_APPID "ble_settings"
#define BLE_SETTINGS_TAG "BleSettings"

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
    BleModel* model;
    /* Both records are opened in ble_settings_alloc and closed in ble_settings_free; the scenes
       borrow them. */
    StatusLights* status_lights;
    BrightnessControl* brightness_control;
} BleSettings;

/* These ids index the scene table and name the scene data, and Max gives the table its size. A new
   scene goes before Max, with an entry in the table. */
typedef enum {
    BleSettingsSceneIdPairing = 0,
    BleSettingsSceneIdConnected = 1,
    BleSettingsSceneIdForgetDevice = 2,
    BleSettingsSceneIdForgetConfirm = 3,
    BleSettingsSceneIdMax = 4,
} BleSettingsSceneId;

/* The model's events as custom events, in the model's order. */
enum {
    /* Custom event numbers belong to the scene that reads them: 1 means a BLE change here, but the
       end of the timer in the connected scene. */
    SceneEventBlePairingEvent = 1,
    SceneEventDeviceNameChangedEvent = 2,
    SceneEventBlePairingTimeout = 3,
};

/* Filled on enter, released and zeroed on exit. The animation, image and labels are children of
   their flex layouts and go with them; the name view and the string are freed by themselves. */
typedef struct {
    FlexLayout* front_flex;
    AnimPlayer* front_anim;
    Label* front_label;
    FlexLayout* back_flex;
    Image* back_image;
    Label* back_label;
    NamedLabelView* name_view;
    KeloString* name_label_text;
} BleSettingsPairingSceneData;

typedef struct {
    FlexLayout* front_flex;
    Image* front_mark;
    Label* front_label;
    FlexLayout* back_flex;
    Image* back_mark;
    Label* back_label;
    KeloTimer* timer;
} BleSettingsConnectedSceneData;

typedef struct {
    Submenu* front_menu;
    /* Shows the same item as the front menu but has no callback. */
    Submenu* back_menu;
} BleSettingsForgetDeviceSceneData;

typedef struct {
    Dialog* front_dialog;
    Dialog* back_dialog;
} BleSettingsForgetConfirmSceneData;

extern const Scene ble_settings_scene_pairing;
extern const Scene ble_settings_scene_connected;
extern const Scene ble_settings_scene_forget_device;
extern const Scene ble_settings_scene_forget_confirm;
