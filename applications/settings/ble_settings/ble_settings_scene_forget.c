/* A phone is paired: "Forget device" and its question. */
#include "ble_settings_i.h"
#include "color.h"

#define BLE_SETTINGS_COLOR_FORGET 0xED0018U
#define BLE_SETTINGS_COLOR_CANCEL 0xFFFFFFU

enum {
    /* Doubles as the menu item's index: the menu callback posts the index it receives as the
       event, unchanged. */
    SceneEventForgetDevice = 1,
};

/* Apart from the menu scene's event, as the two scenes read their numbers separately: 1 opens the
   question there and confirms it here. */
enum {
    SceneEventForget = 1,
    SceneEventCancel = 2,
};

/* GUI thread. */
static void ble_settings_forget_menu_callback(uint32_t index, void* context) {
    BleSettings* app = context;
    /* The index given to submenu_add_item arrives here and becomes the custom event, so an item's
       index has to be an event that the scene knows. The variant for the GUI thread is used
       because the menu calls back on that thread. */
    settings_app_frame_post_event_from_gui(&app->frame, index);
}

static void ble_settings_scene_forget_device_enter(void* context) {
    BleSettings* app = context;
    BleSettingsForgetDeviceSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdForgetDevice);
    gui_lock(app->frame.gui);
    data->front_menu = submenu_alloc(app->frame.front_scene_window);
    data->back_menu = submenu_alloc(app->frame.back_scene_window);
    /* The front menu acts on the press. The back menu repeats the text and has no callback, so one
       press cannot post the event twice. */
    submenu_add_item(data->front_menu, "Forget device", SceneEventForgetDevice, ble_settings_forget_menu_callback,
                     app);
    submenu_add_item(data->back_menu, "Forget device", SceneEventForgetDevice, NULL, NULL);
    gui_unlock(app->frame.gui);
}

static bool ble_settings_scene_forget_device_event(SceneManagerEvent* event, void* context) {
    BleSettings* app = context;
    /* This is the first scene when a phone is paired, so Back leads out to the settings menu and
       not to an earlier scene. */
    if(event->type == SceneManagerEventTypeBack) {
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    }
    if(event->type == SceneManagerEventTypeCustom && event->event == SceneEventForgetDevice) {
        /* Nothing is forgotten yet: the next scene asks first, and this one stays beneath it for
           Cancel to return to. */
        scene_manager_next_scene(app->frame.scene_manager, BleSettingsSceneIdForgetConfirm);
        return true;
    }
    return false;
}

static void ble_settings_scene_forget_device_exit(void* context) {
    BleSettings* app = context;
    BleSettingsForgetDeviceSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdForgetDevice);
    gui_lock(app->frame.gui);
    /* Freed under the GUI lock, as the GUI thread may otherwise be drawing the menus or calling
       back from them. */
    submenu_free(data->front_menu);
    submenu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    *data = (BleSettingsForgetDeviceSceneData){0};
}

const Scene ble_settings_scene_forget_device = {
    .enter_callback = ble_settings_scene_forget_device_enter,
    .exit_callback = ble_settings_scene_forget_device_exit,
    .event_callback = ble_settings_scene_forget_device_event,
    .data_size = sizeof(BleSettingsForgetDeviceSceneData),
};

/* GUI thread. */
static void ble_settings_forget_dialog_callback(uint8_t option, void* context) {
    BleSettings* app = context;
    /* Options are numbered in the order given to dialog_set_options: 0 is "Forget", and any other
       number counts as Cancel. Swapping the two texts there without changing this test would turn
       Cancel into Forget. */
    settings_app_frame_post_event_from_gui(&app->frame, option == 0 ? SceneEventForget : SceneEventCancel);
}

static void ble_settings_scene_forget_confirm_enter(void* context) {
    BleSettings* app = context;
    BleSettingsForgetConfirmSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdForgetConfirm);
    gui_lock(app->frame.gui);
    data->front_dialog = dialog_alloc(app->frame.front_scene_window);
    data->back_dialog = dialog_alloc(app->frame.back_scene_window);
    /* Lets both displays take the same question and options from one loop. The colours and the
       callback are then set on the front dialog alone, so the answer is posted once. */
    Dialog* const dialogs[] = {data->front_dialog, data->back_dialog};
    for(size_t i = 0; i < 2; i++) {
        dialog_set_text(dialogs[i], "Forget device?");
        dialog_set_options(dialogs[i], "Forget", "Cancel");
    }
    dialog_set_option_colors(data->front_dialog, color_hex_to_rgb(BLE_SETTINGS_COLOR_FORGET),
                             color_hex_to_rgb(BLE_SETTINGS_COLOR_CANCEL));
    dialog_set_callback(data->front_dialog, ble_settings_forget_dialog_callback, app);
    gui_unlock(app->frame.gui);
}

static bool ble_settings_scene_forget_confirm_event(SceneManagerEvent* event, void* context) {
    BleSettings* app = context;
    /* Back is not a custom event, so it is reported as not handled and left to the scene manager;
       no phone is forgotten by it. */
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case SceneEventForget:
        /* A refused forget is logged by the model; the menu follows either way. */
        ble_model_forget(app->model);
        /* Comes after the forget and is tried even when that was refused. It ends advertising and
           the pairing limit, so the settings do not leave the device open for pairing; its result
           is logged by the model too. */
        ble_model_stop(app->model);
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    case SceneEventCancel:
        /* Cancel changes nothing in the model and goes back to the "Forget device" menu. The scene
           manager's answer, whether there was a scene to return to, becomes the result. */
        return scene_manager_previous_scene(app->frame.scene_manager);
    default:
        return false;
    }
}

static void ble_settings_scene_forget_confirm_exit(void* context) {
    BleSettings* app = context;
    BleSettingsForgetConfirmSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdForgetConfirm);
    gui_lock(app->frame.gui);
    /* The dialogs hold the application as their callback's context, so they are freed here, on
       exit, well before the record. */
    dialog_free(data->front_dialog);
    dialog_free(data->back_dialog);
    gui_unlock(app->frame.gui);
    *data = (BleSettingsForgetConfirmSceneData){0};
}

const Scene ble_settings_scene_forget_confirm = {
    .enter_callback = ble_settings_scene_forget_confirm_enter,
    .exit_callback = ble_settings_scene_forget_confirm_exit,
    .event_callback = ble_settings_scene_forget_confirm_event,
    .data_size = sizeof(BleSettingsForgetConfirmSceneData),
};
