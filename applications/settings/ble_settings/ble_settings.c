/* The Bluetooth settings: record, menu row, start-up and exit. */
#include "ble_settings.h"

#include <stdlib.h>

#include "ble_settings_i.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"

/* Joined in front of a file name at compile time, so it must keep its closing slash. */
#define BLE_SETTINGS_IMAGES "/ext/apps_assets/ble_settings/images/"

/* Indexed by BleSettingsSceneId: the designated initialisers keep each scene in its own slot
   whatever the order of the lines. A new id needs an entry here, or its slot stays NULL. */
static const Scene* const ble_settings_scenes[BleSettingsSceneIdMax] = {
    [BleSettingsSceneIdPairing] = &ble_settings_scene_pairing,
    [BleSettingsSceneIdConnected] = &ble_settings_scene_connected,
    [BleSettingsSceneIdForgetDevice] = &ble_settings_scene_forget_device,
    [BleSettingsSceneIdForgetConfirm] = &ble_settings_scene_forget_confirm,
};

void ble_settings_set_icon_by_status(SettingsAppDescriptor* desc, BleServiceStatus status) {
    kelo_check(desc);
    /* Ready's pair is the starting value, so Ready has nothing to change and an unknown status
       ends with the same icons after its warning. Advertising replaces the front icon and keeps
       this back one. */
    const char* front = "ble_front_gray_8x8.image";
    const char* back = "ble_back_11x11.image";
    switch(status) {
    case BleServiceStatusReady:
        break;
    case BleServiceStatusAdvertising:
        front = "ble_front_8x8.image";
        break;
    case BleServiceStatusConnectable:
        front = "ble_front_paired_8x8.image";
        back = "ble_back_pairing_11x11.image";
        break;
    case BleServiceStatusConnected:
        front = "ble_front_checkmark_8x8.image";
        back = "ble_back_paired_11x11.image";
        break;
    default:
        kelo_log_print_format(KeloLogLevelWarn, BLE_SETTINGS_TAG, "Wrong state!");
        break;
    }
    /* The macro and "%s" are adjacent literals and form one format. For Connected, the front icon
       becomes "/ext/apps_assets/ble_settings/images/ble_front_checkmark_8x8.image". */
    kelo_string_printf(desc->front_icon, BLE_SETTINGS_IMAGES "%s", front);
    kelo_string_printf(desc->back_icon, BLE_SETTINGS_IMAGES "%s", back);
}

/* GUI thread: the frame queues short Back; every other short press is taken here too, so nothing
 * below the application sees it, and dropped by the queue's handler. */
static bool ble_settings_input_callback(const InputEvent* event, void* context) {
    BleSettings* app = context;
    if(event->type != InputTypeShort || event->key == InputKeyBack) return false;
    /* A timeout of 0 keeps the GUI thread from waiting on the application. When the queue is full
       the press is lost with a warning, yet still counts as taken. */
    if(kelo_message_queue_put(app->frame.input_queue, event, 0) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SETTINGS_TAG, "Input queue full, dropped");
    }
    return true;
}

static void ble_settings_input_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    BleSettings* app = context;
    InputEvent event;
    /* Empties the queue on each wake, as several presses may have gathered; the timeout of 0 ends
       the loop once nothing is left. Back goes to the scene manager, which hands it to the current
       scene as a Back event. */
    while(kelo_message_queue_get(app->frame.input_queue, &event, 0) == KeloStatusOk) {
        if(event.type == InputTypeShort && event.key == InputKeyBack) {
            scene_manager_handle_back_event(app->frame.scene_manager);
        }
    }
}

static BleSettings* ble_settings_alloc(void) {
    BleSettings* app = calloc(1, sizeof(BleSettings));
    kelo_check(app);
    /* Made before the frame and the scenes, whose callbacks reach it through the record. */
    app->model = ble_model_alloc();
    const SettingsAppFrameConfig config = {
        .appid = BLE_SETTINGS_APPID,
        .scenes = ble_settings_scenes,
        .scene_count = BleSettingsSceneIdMax,
        .header_text = "SETTINGS",
        .location = "Bluetooth",
    };
    settings_app_frame_init(&app->frame, &config, app);
    app->status_lights = kelo_record_open(RECORD_STATUS_LIGHTS);
    app->brightness_control = kelo_record_open(RECORD_BRIGHTNESS_CONTROL);

    /* The frame's own subscription to this queue has to go before the handler above can take its
       place. From here on this file decides what a queued press does. */
    kelo_event_loop_unsubscribe(app->frame.event_loop, app->frame.input_queue);
    kelo_event_loop_subscribe_message_queue(app->frame.event_loop, app->frame.input_queue, KeloEventLoopEventIn,
                                            ble_settings_input_queue_callback, app);
    /* Comes last, when the queue and its handler are ready, because the GUI thread may deliver a
       press as soon as the callback is in the layer. The GUI lock guards the layer while it
       changes. */
    gui_lock(app->frame.gui);
    gui_layer_add_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), ble_settings_input_callback, app);
    gui_unlock(app->frame.gui);
    return app;
}

/* Undoes the set-up with the input callback first: it writes to the frame's queue from the GUI
   thread, so it must be gone before the frame is torn down. The model and the records' pointers
   are used by the scenes, so they outlast the frame. The record itself goes last. */
static void ble_settings_free(BleSettings* app) {
    gui_lock(app->frame.gui);
    gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), ble_settings_input_callback);
    gui_unlock(app->frame.gui);
    settings_app_frame_deinit(&app->frame);
    kelo_record_close(RECORD_STATUS_LIGHTS);
    kelo_record_close(RECORD_BRIGHTNESS_CONTROL);
    ble_model_free(app->model);
    free(app);
}

int32_t ble_settings_entry(void* arg) {
    /* A descriptor means the menu wants its row filled, and the call returns without a frame or an
       event loop. NULL means run as an application. */
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, BLE_SETTINGS_APPID);
    if(desc) {
        kelo_string_set_str(desc->front_title, "Bluetooth");
        kelo_string_set_str(desc->back_title, "Bluetooth");
        /* A model of its own, kept just long enough to read the status. If the read was refused,
           the status is Reset, which has no case in the icon switch: the row then shows Ready's
           icons and a warning is logged. */
        BleModel* model = ble_model_alloc();
        BleState state;
        ble_model_get_state(model, &state);
        ble_model_free(model);
        ble_settings_set_icon_by_status(desc, (BleServiceStatus)state.status);
        return 0;
    }
    BleSettings* app = ble_settings_alloc();
    /* Decides the first scene, from the status at this moment: Connectable or Connected opens
       "Forget device", any other status opens pairing mode. The scene is entered before the loop
       runs, so events it causes wait in the queue until then. */
    bool paired = ble_model_is_device_paired(app->model);
    scene_manager_next_scene(app->frame.scene_manager,
                             paired ? BleSettingsSceneIdForgetDevice : BleSettingsSceneIdPairing);
    /* No signal callback of its own: the loop's default stops it on Exit. */
    kelo_event_loop_run(app->frame.event_loop);
    /* Runs once the loop has returned, so no handler on this thread can still be using the record. */
    ble_settings_free(app);
    return 0;
}
