/* Pairing: the commissioning window open, its codes on the back, the lights blinking white until the
 * controller reports or the user leaves. */
#include "color.h"
#include "kelo_log.h"
#include "matter_settings_i.h"

#define MATTER_PAIRING_FRONT_ICON "/ext/apps_assets/settings/images/info_front_7x7.image"
#define MATTER_PAIRING_LOGO "/ext/apps_assets/matter_settings/images/matter_back_21x21.image"
#define MATTER_PAIRING_LIGHTS 0xFFFFFFU
#define MATTER_PAIRING_LIGHTS_BRIGHTNESS 100

/* A failure of the lights is only logged; pairing goes on without them. */
static void matter_scene_pairing_lights(MatterSettings* app, StatusLightsPreset preset, Color color) {
    StatusLightsStatus status = status_lights_run_preset(app->status_lights, preset, color);
    if(status != StatusLightsStatusOk) {
        kelo_log_print_format(KeloLogLevelError, MATTER_SETTINGS_TAG, "Status lights: %s",
                              status_lights_status_get_text(status));
    }
}

static void matter_scene_pairing_enter(void* context) {
    MatterSettings* app = context;
    MatterScenePairing* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPairing);
    /* Cleared first and set as the last step of a full enter, so both early returns leave the exit
       callback with nothing to undo. */
    data->ui_initialized = false;
    /* Without a link the queued event opens the Wi-Fi settings. */
    if(!matter_settings_check_wifi_connectivity(app)) return;
    MatterCommissioningInfo info;
    /* Only asked once the link is known to be up, so no commissioning window is requested for a
       device without a network. It also fills in the codes shown below, which is why no view is
       built before it succeeds. */
    MatterStatus status = matter_enable_commissioning(app->matter, &info);
    if(status != MatterStatusOk) {
        matter_settings_abort(app, "Commissioning request", status);
        return;
    }
    gui_lock(app->frame.gui);
    data->front_prompt = status_view_alloc(app->frame.front_scene_window);
    status_view_set_icon(data->front_prompt, MATTER_PAIRING_FRONT_ICON);
    status_view_set_header(data->front_prompt, "Look at back\nscreen");
    status_view_set_additional_text(data->front_prompt, "");
    /* Over the navigation bar: the card takes the whole back display. */
    Widget* back_root = gui_layer_get_root_widget(gui_get_layer(app->frame.gui, GuiLayerIdSystem), GuiDisplayIdBack);
    /* The parent is the system layer's root on the back display, not the scene window the other
       screens use, so the card is not freed or hidden by anything done to that window's own views;
       the exit callback frees it by its pointer. */
    data->back_codes = matter_code_view_alloc(back_root);
    matter_code_view_set_logo_path(data->back_codes, MATTER_PAIRING_LOGO);
    matter_code_view_set_codes(data->back_codes, info.qr_code, info.manual_code);
    gui_unlock(app->frame.gui);

    /* The override comes before the blinking, so the first blink already has the pairing
       brightness. */
    brightness_control_set_brightness_override(app->brightness_control, BrightnessControlModuleStatusLights,
                                               MATTER_PAIRING_LIGHTS_BRIGHTNESS);
    matter_scene_pairing_lights(app, StatusLightsPresetBlink, color_hex_to_rgb(MATTER_PAIRING_LIGHTS));
    data->ui_initialized = true;
}

static bool matter_scene_pairing_event(SceneManagerEvent* event, void* context) {
    MatterSettings* app = context;
    /* Back is not consumed: the scene is left in the usual way, and the call adds the request for
       the settings menu when no main page lies below. */
    if(event->type == SceneManagerEventTypeBack) matter_settings_exit_if_last(app);
    return false;
}

static void matter_scene_pairing_exit(void* context) {
    MatterSettings* app = context;
    MatterScenePairing* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPairing);
    /* Without a finished enter there are no views, no blinking and no brightness override to take
       back. */
    if(!data->ui_initialized) return;
    gui_lock(app->frame.gui);
    status_view_free(data->front_prompt);
    matter_code_view_free(data->back_codes);
    gui_unlock(app->frame.gui);
    data->front_prompt = NULL;
    data->back_codes = NULL;
    /* The reverse of the enter order: the lights go off while the override still holds, so the
       blinking is not seen at another brightness. */
    matter_scene_pairing_lights(app, StatusLightsPresetOff, (Color){0});
    brightness_control_reset_brightness_override(app->brightness_control, BrightnessControlModuleStatusLights);
    data->ui_initialized = false;
}

const Scene matter_scene_pairing = {
    .enter_callback = matter_scene_pairing_enter,
    .exit_callback = matter_scene_pairing_exit,
    .event_callback = matter_scene_pairing_event,
    .data_size = sizeof(MatterScenePairing),
};
