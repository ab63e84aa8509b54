/* A phone paired: a check mark and "Connected" for three seconds, then the settings menu. */
#include "ble_settings_i.h"
#include "kelo_check.h"
#include "kelo_kernel.h"

#define BLE_SETTINGS_CHECKMARK_FRONT "/ext/apps_assets/settings/images/checkmark_front_8x6.image"
#define BLE_SETTINGS_CHECKMARK_BACK "/ext/apps_assets/settings/images/checkmark_back_12x10.image"
#define BLE_SETTINGS_CONNECTED_MS 3000U

enum {
    /* Read by this scene alone; other scenes give the same number their own meaning. */
    SceneEventConnectedDone = 1,
};

/* Timer thread. */
static void ble_settings_connected_timer_callback(void* context) {
    BleSettings* app = context;
    /* Touches neither widgets nor the scene manager, as those belong to other threads. Posting
       moves the work to the application thread, where the scene's event callback returns to the
       menu. */
    settings_app_frame_post_event(&app->frame, SceneEventConnectedDone);
}

/* Builds both displays under one hold of the GUI lock, so the GUI thread never draws half a scene,
   then starts the timer that ends it. */
static void ble_settings_scene_connected_enter(void* context) {
    BleSettings* app = context;
    BleSettingsConnectedSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdConnected);
    gui_lock(app->frame.gui);
    data->front_flex = flex_layout_alloc(app->frame.front_scene_window, FlexLayoutTypeRow);
    flex_layout_set_spacing(data->front_flex, 2);
    flex_layout_set_align(data->front_flex, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    /* The row is as high as its content, so aligning it left and middle centres the mark and text
       vertically on the front display. */
    widget_set_height_content(flex_layout_get_base(data->front_flex));
    widget_set_align(flex_layout_get_base(data->front_flex), AlignLeftMid);
    data->front_mark = image_alloc(flex_layout_get_base(data->front_flex));
    image_set_source(data->front_mark, BLE_SETTINGS_CHECKMARK_FRONT);
    widget_set_size_content(image_get_base(data->front_mark));
    data->front_label = label_alloc(flex_layout_get_base(data->front_flex));
    widget_set_size_content(label_get_base(data->front_label));
    label_set_text(data->front_label, "Connected");

    /* The back display stacks the mark above the text, where the front sets them side by side. */
    data->back_flex = flex_layout_alloc(app->frame.back_scene_window, FlexLayoutTypeColumn);
    flex_layout_set_align(data->back_flex, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    Widget* back = flex_layout_get_base(data->back_flex);
    data->back_mark = image_alloc(back);
    image_set_source(data->back_mark, BLE_SETTINGS_CHECKMARK_BACK);
    widget_set_width_content(image_get_base(data->back_mark));
    data->back_label = label_alloc(back);
    widget_set_width_content(label_get_base(data->back_label));
    widget_set_margin(label_get_base(data->back_label), 0, 0, 8, 0);
    label_set_text(data->back_label, "Connected");
    gui_unlock(app->frame.gui);

    /* Started after the widgets are complete and the GUI lock is released. It fires once, and each
       entry to the scene makes a new one because exit frees it. */
    data->timer = kelo_timer_alloc(ble_settings_connected_timer_callback, KeloTimerTypeOnce, app);
    /* The timer is what closes this scene without a key press, so a refused start is treated as
       fatal instead of leaving "Connected" on the display. The 3000 ms are converted because the
       timer counts in ticks. */
    kelo_check(kelo_timer_start(data->timer, kelo_ms_to_ticks(BLE_SETTINGS_CONNECTED_MS)) == KeloStatusOk);
}

static bool ble_settings_scene_connected_event(SceneManagerEvent* event, void* context) {
    BleSettings* app = context;
    BleSettingsConnectedSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdConnected);
    if(event->type == SceneManagerEventTypeBack) {
        /* The user leaves before the three seconds are over. Stopping the timer first keeps it
           from firing and posting its event while the application is already on its way to the
           menu. */
        kelo_timer_stop(data->timer);
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    }
    /* The number is compared together with the type, since a value of 1 means the timer's end just
       for custom events. */
    if(event->type == SceneManagerEventTypeCustom && event->event == SceneEventConnectedDone) {
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    }
    return false;
}

static void ble_settings_scene_connected_exit(void* context) {
    BleSettings* app = context;
    BleSettingsConnectedSceneData* data =
        scene_manager_get_scene_data(app->frame.scene_manager, BleSettingsSceneIdConnected);
    /* Freed before the widgets and outside the GUI lock, which the timer has no need of. It may
       have fired already, been stopped by Back or still be running. */
    kelo_timer_free(data->timer);
    gui_lock(app->frame.gui);
    /* Each flex layout takes its mark and label with it, so these are not freed one by one. The
       zeroing below leaves no stale pointers in the scene data. */
    flex_layout_free(data->front_flex);
    flex_layout_free(data->back_flex);
    gui_unlock(app->frame.gui);
    *data = (BleSettingsConnectedSceneData){0};
}

const Scene ble_settings_scene_connected = {
    .enter_callback = ble_settings_scene_connected_enter,
    .exit_callback = ble_settings_scene_connected_exit,
    .event_callback = ble_settings_scene_connected_event,
    .data_size = sizeof(BleSettingsConnectedSceneData),
};
