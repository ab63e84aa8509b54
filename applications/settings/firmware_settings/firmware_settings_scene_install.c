/* The Dialog scene (install the found update) and the LowBattery scene (charge first). */
#include "color.h"
#include "kelo_check.h"
#include "firmware_settings_i.h"

typedef enum {
    FirmwareSettingsDialogSceneEventInstall = 0,
    FirmwareSettingsDialogSceneEventCancel = 1,
} FirmwareSettingsDialogSceneEvent;

/* Neither event carries a reading. low_battery_event asks the updater or the power service again,
   so a late or repeated event acts on the current state and not on an old one. */
typedef enum {
    FirmwareSettingsLowBatterySceneEventChargeAmountUpdate = 0,
    FirmwareSettingsLowBatterySceneEventUsbConnectionStateUpdate = 1,
} FirmwareSettingsLowBatterySceneEvent;

/* One look of the LowBattery scene. The three strings belong together: low_battery_enter and the
   USB event take them from the same preset. */
typedef struct {
    const char* front_image_path;
    const char* front_text;
    const char* back_primary_text;
} FirmwareSettingsLowBatteryScenePreset;

typedef enum {
    FirmwareSettingsLowBatteryScenePresetIdxUsbConnected = 0,
    FirmwareSettingsLowBatteryScenePresetIdxUsbDisconnected = 1,
} FirmwareSettingsLowBatteryScenePresetIdx;

/* Entries are placed by enum index, so their order in the source does not matter, but an index
   without an entry would hold NULL strings. The 40% is plain text: the limit that counts is the
   updater's, asked through updater_get_allowance_status, so a change of limit means editing these
   texts and the hint label too. */
static const FirmwareSettingsLowBatteryScenePreset firmware_settings_low_battery_scene_presets[] = {
    [FirmwareSettingsLowBatteryScenePresetIdxUsbConnected] =
        {"/ext/apps_assets/firmware_settings/images/charging_battery_front_8x8.bin", "Charging to 40%\nto start update...",
         "Battery is charging..."},
    [FirmwareSettingsLowBatteryScenePresetIdxUsbDisconnected] =
        {"/ext/apps_assets/firmware_settings/images/low_battery_front_8x8.bin", "Charge device up\nto 40% to update",
         "Charge your DAVO Dav"},
};

/* ---- Dialog ---- */

/* GUI thread. */
static void firmware_settings_dialog_scene_option_callback(uint8_t option, void* context) {
    /* The option number follows the order given to dialog_set_options: 0 is "Install". Any other
       number counts as a cancel, so an unexpected value does not start an install. */
    firmware_settings_internal_fire_event(
        context, option == 0 ? FirmwareSettingsDialogSceneEventInstall : FirmwareSettingsDialogSceneEventCancel);
}

/* Builds what both displays share; the caller holds the GUI lock, and dialog_exit frees the
   result. A NULL sub_text leaves the second line out, which is how the front dialog shows the
   title without the version. */
static Dialog* dialog_scene_dialog(Widget* window, const char* sub_text) {
    Dialog* dialog = dialog_alloc(window);
    dialog_set_text(dialog, "Update available");
    if(sub_text) dialog_set_text_sub(dialog, sub_text);
    dialog_set_options(dialog, "Install", "Cancel");
    return dialog;
}

static void dialog_enter(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsDialogScene* data =
        scene_manager_get_scene_data(app->frame.scene_manager, FirmwareSettingsSceneIdxDialog);
    /* Must come before the back dialog is built, which shows the version from it. Install later
       reads the URL and the SHA-256 from the same structure. */
    updater_get_check_info(app->updater, &app->update_info);
    gui_lock(app->frame.gui);
    data->front_dialog = dialog_scene_dialog(app->frame.front_scene_window, NULL);
    dialog_set_option_colors(data->front_dialog, color_hex_to_rgb(0x22C55E), color_hex_to_rgb(0xFFFFFF));
    /* The back dialog gets no callback, so a choice is reported once, from the front one. */
    dialog_set_callback(data->front_dialog, firmware_settings_dialog_scene_option_callback, app);
    data->back_dialog =
        dialog_scene_dialog(app->frame.back_scene_window, kelo_string_get_cstr(app->update_info.version));
    gui_unlock(app->frame.gui);
}

static bool dialog_event(SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = context;
    SceneManager* manager = app->frame.scene_manager;
    if(event->type == SceneManagerEventTypeBack) {
        /* With Main below, the ordinary Back step is enough, so the event is left to the scene
           manager. */
        if(scene_manager_has_previous_scene(manager, FirmwareSettingsSceneIdxMain)) return false;
        /* The application opened in the dialog: nothing below it to return to. */
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == FirmwareSettingsDialogSceneEventInstall) {
        /* The session comes before the install, and its status decides the rest: Ok starts the
           install, BatteryLow puts the LowBattery scene on top of this one so that it can come
           back here, and with another status the dialog stays as it is. The press counts as
           handled in each case. */
        UpdaterStatus status = updater_session_start(app->updater);
        if(status == UpdaterStatusOk) {
            /* The install job owns the session from here; the update screens show its progress. */
            updater_install_from_url(app->updater, kelo_string_get_cstr(app->update_info.url),
                                     kelo_string_get_cstr(app->update_info.sha256));
        } else if(status == UpdaterStatusBatteryLow) {
            scene_manager_next_scene(manager, FirmwareSettingsSceneIdxLowBattery);
        }
        return true;
    }
    if(event->event == FirmwareSettingsDialogSceneEventCancel) {
        /* Cancel ends in Main even when the application opened in the dialog: with no Main below
           to switch back to, Main replaces this scene. Back leaves for the menu in that same case. */
        if(!scene_manager_search_and_switch_to_previous_scene(manager, FirmwareSettingsSceneIdxMain)) {
            scene_manager_replace_current_scene(manager, FirmwareSettingsSceneIdxMain);
        }
        return true;
    }
    return false;
}

/* Frees both dialogs under the GUI lock, then clears the scene data so that no freed pointer stays
   in it. */
static void dialog_exit(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsDialogScene* data =
        scene_manager_get_scene_data(app->frame.scene_manager, FirmwareSettingsSceneIdxDialog);
    gui_lock(app->frame.gui);
    dialog_free(data->front_dialog);
    dialog_free(data->back_dialog);
    gui_unlock(app->frame.gui);
    *data = (FirmwareSettingsDialogScene){0};
}

/* data_size is the size of the block that scene_manager_get_scene_data hands to the callbacks, so
   it must match the type they read it as. */
const Scene firmware_settings_scene_dialog = {
    .enter_callback = dialog_enter,
    .exit_callback = dialog_exit,
    .event_callback = dialog_event,
    .data_size = sizeof(FirmwareSettingsDialogScene),
};

/* ---- LowBattery ---- */

static FirmwareSettingsLowBatteryScene* low_battery_data(FirmwareSettings* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, FirmwareSettingsSceneIdxLowBattery);
}

/* Power service thread. */
static void firmware_settings_low_battery_scene_power_event_callback(const void* message, void* context) {
    /* Picks out the two power events this scene needs and ignores the rest. It touches no widget:
       the redraw is left to low_battery_event, which takes the GUI lock. */
    const PowerEvent* event = message;
    if(event->type == PowerEventChargeAmountUpdate) {
        firmware_settings_internal_fire_event(context, FirmwareSettingsLowBatterySceneEventChargeAmountUpdate);
    } else if(event->type == PowerEventUsbConnectionStateUpdate) {
        firmware_settings_internal_fire_event(context, FirmwareSettingsLowBatterySceneEventUsbConnectionStateUpdate);
    }
}

/* Reads the USB state at the moment of the call: connected gives index 0, the charging texts, and
   disconnected gives index 1, the request to charge. The result points into the static table, so
   it is not to be freed. */
static const FirmwareSettingsLowBatteryScenePreset* low_battery_preset(FirmwareSettings* app) {
    return &firmware_settings_low_battery_scene_presets[power_is_usb_connected(app->power)
                                                            ? FirmwareSettingsLowBatteryScenePresetIdxUsbConnected
                                                            : FirmwareSettingsLowBatteryScenePresetIdxUsbDisconnected];
}

static Label* low_battery_centred_label(Widget* parent, const char* text) {
    Label* label = label_alloc(parent);
    label_set_text_align(label, TextAlignCenter);
    label_set_text(label, text);
    return label;
}

static void low_battery_enter(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsLowBatteryScene* data = low_battery_data(app);
    /* Subscribed before the USB state is read below: a cable change between the two still arrives
       as an event and corrects the screen. In the opposite order it could be lost, and the wrong
       preset would stay until the next change. */
    data->power_event_subscription =
        kelo_pubsub_subscribe(power_get_pubsub(app->power), firmware_settings_low_battery_scene_power_event_callback, app);
    const FirmwareSettingsLowBatteryScenePreset* preset = low_battery_preset(app);
    gui_lock(app->frame.gui);
    data->front_box = firmware_settings_front_box_alloc(app->frame.front_scene_window);
    Widget* front = flex_box_get_base(data->front_box);
    data->front_image = image_alloc(front);
    image_set_source(data->front_image, preset->front_image_path);
    data->front_label = label_alloc(front);
    label_set_line_spacing(data->front_label, 0);
    label_set_text(data->front_label, preset->front_text);

    data->back_box = firmware_settings_back_box_alloc(app->frame.back_scene_window, 3);
    Widget* back = flex_box_get_base(data->back_box);
    /* The icon and the hint are the same for both presets, so the scene data keeps no pointer to
       them. The USB event rewrites the front image, the front label and the back primary label. */
    Image* icon = image_alloc(back);
    image_set_source(icon, "/ext/shared/images/error_back_11x11.bin");
    widget_set_padding(image_get_base(icon), 0, 0, 2, 7);
    data->back_primary_label = low_battery_centred_label(back, preset->back_primary_text);
    Label* hint = low_battery_centred_label(back, "40% needed to\nstart update");
    label_set_text_color(hint, color_hex_to_rgb(FIRMWARE_SETTINGS_GREY));
    gui_unlock(app->frame.gui);
}

static bool low_battery_event(SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsLowBatteryScene* data = low_battery_data(app);
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == FirmwareSettingsLowBatterySceneEventChargeAmountUpdate) {
        /* No charge level is compared here; the updater is asked again after each charge update.
           Any answer other than BatteryLow returns to the previous scene, the dialog, where the
           user has to choose Install again: nothing starts by itself. */
        if(updater_get_allowance_status(app->updater) != UpdaterStatusBatteryLow) {
            scene_manager_previous_scene(app->frame.scene_manager);
        }
        return true;
    }
    if(event->event == FirmwareSettingsLowBatterySceneEventUsbConnectionStateUpdate) {
        /* The preset is chosen before the GUI lock is taken, and all three widgets change under
           one lock, so the displays are not drawn with half of each preset. */
        const FirmwareSettingsLowBatteryScenePreset* preset = low_battery_preset(app);
        gui_lock(app->frame.gui);
        image_set_source(data->front_image, preset->front_image_path);
        label_set_text(data->front_label, preset->front_text);
        label_set_text(data->back_primary_label, preset->back_primary_text);
        gui_unlock(app->frame.gui);
        return true;
    }
    return false;
}

static void low_battery_exit(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsLowBatteryScene* data = low_battery_data(app);
    /* The subscription ends first, so that no further power event is posted for a scene whose
       widgets are being freed. */
    kelo_pubsub_unsubscribe(power_get_pubsub(app->power), data->power_event_subscription);
    firmware_settings_boxes_free(app, &data->front_box, &data->back_box);
    *data = (FirmwareSettingsLowBatteryScene){0};
}

const Scene firmware_settings_scene_low_battery = {
    .enter_callback = low_battery_enter,
    .exit_callback = low_battery_exit,
    .event_callback = low_battery_event,
    .data_size = sizeof(FirmwareSettingsLowBatteryScene),
};
