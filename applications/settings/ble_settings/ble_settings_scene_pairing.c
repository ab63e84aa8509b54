/* Pairing mode: BLE advertises for at most five minutes and the lights blink blue until a phone
 * pairs, the limit ends or the user leaves. */
#include "ble_settings_i.h"
#include "color.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"

#define BLE_SETTINGS_PAIRING_ANIM "/ext/apps_assets/ble_settings/animations/ble_pairing_8x8.anim"
#define BLE_SETTINGS_PAIRING_BACK_IMAGE "/ext/apps_assets/ble_settings/images/ble_back_white_11x11.image"
#define BLE_SETTINGS_NAME_COLOR 0x444444U
#define BLE_SETTINGS_PAIRING_LIGHTS 0x0000FFU
#define BLE_SETTINGS_LIGHTS_BRIGHTNESS 100
/* A model callback waits this long for room in the event queue; the application thread may itself be
 * clearing the callback, which waits for the model's lock held around this put. */
#define BLE_SETTINGS_POST_TIMEOUT_MS 100U

/* Turns the model's events, which count from 0, into scene events, which count from 1: BleChanged
   0 becomes 1 and PairingTimeout 2 becomes 3. A new model event needs an entry here, or the check
   in the callback stops it. */
static const uint32_t ble_settings_model_events[] = {
    [BleModelStateEventBleChanged] = SceneEventBlePairingEvent,
    [BleModelStateEventNameChanged] = SceneEventDeviceNameChangedEvent,
    [BleModelStateEventPairingTimeout] = SceneEventBlePairingTimeout,
};

/* BLE, device-name or timer thread. */
static void ble_settings_model_callback(BleModelStateEvent event, void* context) {
    BleSettings* app = context;
    /* The table has three entries, so 0 to 2 pass. The cast to size_t makes a negative value huge,
       and it fails as well instead of reading outside the table. */
    kelo_check((size_t)event < sizeof(ble_settings_model_events) / sizeof(ble_settings_model_events[0]));
    uint32_t scene_event = ble_settings_model_events[event];
    /* Runs under the model's lock, so it must not wait without end: if the application thread is
       waiting for that lock, it cannot empty the queue. After 100 ms the event is given up with a
       warning, the lock is released and both threads go on. */
    if(kelo_message_queue_put(app->frame.event_queue, &scene_event, kelo_ms_to_ticks(BLE_SETTINGS_POST_TIMEOUT_MS)) !=
       KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SETTINGS_TAG, "Event %lu dropped", (unsigned long)scene_event);
    }
}

static void ble_settings_pairing_show_name(BleSettings* app, BleSettingsPairingSceneData* data) {
    /* The name is fetched before the GUI lock is taken, so drawing is held up just for the change
       of the label. The scene's string is reused for each new name. */
    ble_model_get_name(app->model, data->name_label_text);
    gui_lock(app->frame.gui);
    named_label_set_text(data->name_view, kelo_string_get_cstr(data->name_label_text));
    gui_unlock(app->frame.gui);
}

static void ble_settings_scene_pairing_enter(void* context) {
    BleSettings* app = context;
    BleSettingsPairingSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdPairing);
    /* The callback is in place before the name is read and advertising starts. A name changed in
       between is then either in the string already or announced by an event, and no status change
       caused by the start is missed. */
    ble_model_set_state_callback(app->model, ble_settings_model_callback, app);
    data->name_label_text = kelo_string_alloc();
    ble_model_get_name(app->model, data->name_label_text);
    /* The result may be ignored: the model logs a refusal and runs the limit all the same, so the
       timeout event still closes the scene. */
    ble_model_start(app->model);

    /* Holds the lock until both displays are complete, so no unfinished scene is drawn. The calls
       to the model are done by now and do not lengthen the hold. */
    gui_lock(app->frame.gui);
    data->front_flex = flex_layout_alloc(app->frame.front_scene_window, FlexLayoutTypeRow);
    flex_layout_set_spacing(data->front_flex, 2);
    flex_layout_set_align(data->front_flex, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    widget_set_height_content(flex_layout_get_base(data->front_flex));
    widget_set_align(flex_layout_get_base(data->front_flex), AlignLeftMid);
    data->front_anim = anim_player_alloc(flex_layout_get_base(data->front_flex));
    anim_player_set_source(data->front_anim, BLE_SETTINGS_PAIRING_ANIM);
    anim_player_start(data->front_anim);
    data->front_label = label_alloc(flex_layout_get_base(data->front_flex));
    widget_set_size_content(label_get_base(data->front_label));
    label_set_text(data->front_label, "Pairing mode...");

    data->back_flex = flex_layout_alloc(app->frame.back_scene_window, FlexLayoutTypeColumn);
    flex_layout_set_align(data->back_flex, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    Widget* back = flex_layout_get_base(data->back_flex);
    data->back_image = image_alloc(back);
    image_set_source(data->back_image, BLE_SETTINGS_PAIRING_BACK_IMAGE);
    widget_set_size_content(image_get_base(data->back_image));
    widget_set_margin(image_get_base(data->back_image), 0, 0, 0, 6);
    data->back_label = label_alloc(back);
    widget_set_width_content(label_get_base(data->back_label));
    widget_set_margin(label_get_base(data->back_label), 0, 0, 0, 2);
    label_set_text(data->back_label, "Pairing mode...");
    /* The name row is a child of the back flex but has a record of its own, which is why exit
       frees it separately. */
    data->name_view = named_label_view_back_alloc(back);
    named_label_set_text_color(data->name_view, color_hex_to_rgb(BLE_SETTINGS_NAME_COLOR));
    /* The title goes in before the name, because setting the name measures the title to find the
       space left beside it. */
    named_label_set_title(data->name_view, "Device name: ");
    named_label_set_text(data->name_view, kelo_string_get_cstr(data->name_label_text));
    gui_unlock(app->frame.gui);

    /* Set before the preset starts, so the blinking has this brightness from its first flash
       whatever the user's own setting is. */
    brightness_control_set_brightness_override(app->brightness_control, BrightnessControlModuleStatusLights,
                                               BLE_SETTINGS_LIGHTS_BRIGHTNESS);
    StatusLightsStatus lights = status_lights_run_preset(app->status_lights, StatusLightsPresetBlink,
                                                         color_hex_to_rgb(BLE_SETTINGS_PAIRING_LIGHTS));
    /* The lights are an extra: a failure is logged and pairing goes on without them. */
    if(lights != StatusLightsStatusOk) {
        kelo_log_print_format(KeloLogLevelError, BLE_SETTINGS_TAG, "Status lights: %s",
                              status_lights_status_get_text(lights));
    }
}

static bool ble_settings_scene_pairing_event(SceneManagerEvent* event, void* context) {
    BleSettings* app = context;
    BleSettingsPairingSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdPairing);
    if(event->type == SceneManagerEventTypeBack) {
        /* Back and the timeout below just leave. Advertising and the lights are stopped in the
           exit callback, so each way out cleans up in the same place. */
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case SceneEventBlePairingEvent:
        /* The event says that something changed, not what, so the status is read afresh. The
           change to Advertising, for example, ends here as not handled; Connectable or Connected
           moves on to the check mark. */
        if(!ble_model_is_device_paired(app->model)) return false;
        scene_manager_next_scene(app->frame.scene_manager, BleSettingsSceneIdConnected);
        return true;
    case SceneEventDeviceNameChangedEvent:
        /* Replaces the name on the display while pairing goes on; the scene and its limit are not
           restarted. */
        ble_settings_pairing_show_name(app, data);
        return true;
    case SceneEventBlePairingTimeout:
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    default:
        return false;
    }
}

static void ble_settings_scene_pairing_exit(void* context) {
    BleSettings* app = context;
    BleSettingsPairingSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdPairing);
    /* Stops the service when the scene ends without a phone, as after Back or the timeout. When a
       phone has just paired the status is Connectable or Connected, and a stop here would cut off
       the new connection. */
    if(!ble_model_is_device_paired(app->model)) ble_model_stop(app->model);
    /* Waits for the model's lock, so a callback in progress, which may take up to 100 ms to post,
       has finished when this returns. After that no model event is posted for this scene. */
    ble_model_set_state_callback(app->model, NULL, NULL);

    gui_lock(app->frame.gui);
    /* Must come before the back flex is freed: the row is a child of that flex, which would take
       it along and leave the view with a dangling base to free again. */
    named_label_view_back_free(data->name_view);
    flex_layout_free(data->front_flex);
    flex_layout_free(data->back_flex);
    gui_unlock(app->frame.gui);
    /* Freed after the name view, and with the callback already removed, so nothing is left that
       would show the name. */
    kelo_string_free(data->name_label_text);
    *data = (BleSettingsPairingSceneData){0};

    StatusLightsStatus lights =
        status_lights_run_preset(app->status_lights, StatusLightsPresetOff, (Color){0});
    if(lights != StatusLightsStatusOk) {
        kelo_log_print_format(KeloLogLevelError, BLE_SETTINGS_TAG, "Status lights: %s",
                              status_lights_status_get_text(lights));
    }
    /* Given back after the lights are told to go off, which returns the status lights to their
       normal brightness setting. */
    brightness_control_reset_brightness_override(app->brightness_control, BrightnessControlModuleStatusLights);
}

const Scene ble_settings_scene_pairing = {
    .enter_callback = ble_settings_scene_pairing_enter,
    .exit_callback = ble_settings_scene_pairing_exit,
    .event_callback = ble_settings_scene_pairing_event,
    .data_size = sizeof(BleSettingsPairingSceneData),
};
