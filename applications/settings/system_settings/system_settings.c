/* The system settings: record, start-up, exit and the helpers the scenes share. */
#include "system_settings.h"

#include <stdlib.h>

#include "color.h"
#include "kelo_check.h"
#include "kelo_hal_power.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "system_settings_i.h"

/* Runs the application from start to end and holds the helpers the scenes call. The entry either
   fills a menu descriptor and returns, or allocates the record, puts the main scene on the stack,
   runs the frame's loop and frees everything once the loop ends. Scenes are found by id through
   one table and receive the application record as their context. The helpers that touch the
   displays take the GUI lock themselves, except the one that builds the restart views, which runs
   under its caller's lock. Dialog answers travel from the GUI thread to the current scene as
   custom events. */
#define SYSTEM_SETTINGS_SPINNER_FRONT "/ext/apps_assets/settings/images/spinner_front_7x7.image"
#define SYSTEM_SETTINGS_SPINNER_BACK "/ext/apps_assets/settings/images/spinner_back_16x16.image"

/* Each row is placed by its id, so the order of the rows is free, but a new id needs a row here:
   an id without one leaves a NULL pointer in the array. */
static const Scene* const system_settings_scenes[SceneIdMax] = {
    [SceneIdMain] = &system_settings_scene_main,
    [SceneIdPowerMenu] = &system_settings_scene_power_menu,
    [SceneIdPowerShutDownConfirm] = &system_settings_scene_power_shut_down_confirm,
    [SceneIdPowerUnplugUsb] = &system_settings_scene_power_unplug_usb,
    [SceneIdPowerRestartConfirm] = &system_settings_scene_power_restart_confirm,
    [SceneIdPowerRestart] = &system_settings_scene_power_restart,
    [SceneIdPowerInfo] = &system_settings_scene_power_info,
    [SceneIdDebug] = &system_settings_scene_debug,
    [SceneIdFactoryResetConfirm] = &system_settings_scene_factory_reset_confirm,
    [SceneIdFactoryReset] = &system_settings_scene_factory_reset,
};

/* The way in for callbacks on a service thread, such as the unplug screen's power callback.
   Callbacks on the GUI thread post through settings_app_frame_post_event_from_gui instead. */
void system_settings_send_custom_event(SystemSettings* app, uint32_t event) {
    settings_app_frame_post_event(&app->frame, event);
}

/* Pushes and pops must balance. The menu that opens a page pushes its name, and the page pops it
   when the user goes back, so a page reached in two ways still has to pop exactly once. */
void system_settings_push_location(SystemSettings* app, const char* name) {
    kelo_check(app && name);
    gui_lock(app->frame.gui);
    nav_bar_push_location(app->frame.back_nav_bar, name);
    gui_unlock(app->frame.gui);
}

void system_settings_pop_location(SystemSettings* app) {
    kelo_check(app);
    gui_lock(app->frame.gui);
    nav_bar_pop_location(app->frame.back_nav_bar);
    gui_unlock(app->frame.gui);
}

/* GUI thread. */
static void system_settings_dialog_callback(uint8_t option, void* context) {
    SystemSettings* app = context;
    /* Option 0 is the confirming one, so callers of system_settings_confirm_enter must pass the
       action first and "Cancel" second; any other index counts as a cancel. */
    settings_app_frame_post_event_from_gui(&app->frame, option == 0 ? SceneEventConfirm : SceneEventCancel);
}

void system_settings_confirm_enter(SystemSettings* app, SettingsSceneSystemConfirm* data, const char* front_text,
                                   const char* back_text, const char* option_0, const char* option_1, uint32_t color_0,
                                   uint32_t color_1) {
    /* One hold of the lock covers both dialogs, so nothing else that takes it can meet a dialog
       without its text or options. */
    gui_lock(app->frame.gui);
    data->front_dialog = dialog_alloc(app->frame.front_scene_window);
    dialog_set_text(data->front_dialog, front_text);
    dialog_set_options(data->front_dialog, option_0, option_1);
    dialog_set_option_colors(data->front_dialog, color_hex_to_rgb(color_0), color_hex_to_rgb(color_1));
    dialog_set_callback(data->front_dialog, system_settings_dialog_callback, app);
    data->back_dialog = dialog_alloc(app->frame.back_scene_window);
    dialog_set_text(data->back_dialog, back_text);
    dialog_set_options(data->back_dialog, option_0, option_1);
    gui_unlock(app->frame.gui);
}

void system_settings_confirm_exit(SystemSettings* app, SettingsSceneSystemConfirm* data) {
    gui_lock(app->frame.gui);
    dialog_free(data->front_dialog);
    dialog_free(data->back_dialog);
    gui_unlock(app->frame.gui);
    /* The pointers belong to the application thread, so they can be cleared after the lock is
       released. */
    data->front_dialog = NULL;
    data->back_dialog = NULL;
}

void system_settings_show_restarting(SystemSettings* app, StatusView* views[2]) {
    views[0] = status_view_alloc(app->frame.front_scene_window);
    views[1] = status_view_alloc(app->frame.back_scene_window);
    status_view_set_icon(views[0], SYSTEM_SETTINGS_SPINNER_FRONT);
    status_view_set_icon(views[1], SYSTEM_SETTINGS_SPINNER_BACK);
    for(size_t side = 0; side < 2; side++) {
        status_view_set_header(views[side], "Restarting device...");
        status_view_set_additional_text(views[side], "");
    }
}

/* Skips a side that was not built and clears each pointer, so a second call frees nothing twice. */
void system_settings_free_views(SystemSettings* app, StatusView* views[2]) {
    gui_lock(app->frame.gui);
    for(size_t side = 0; side < 2; side++) {
        if(views[side]) status_view_free(views[side]);
        views[side] = NULL;
    }
    gui_unlock(app->frame.gui);
}

void system_settings_reboot(SystemSettings* app) {
    /* Coming back from this call means the service did not restart the device. The direct reset
       below then keeps the noreturn promise of the declaration, on which the restart scenes rely. */
    power_reboot(app->power, PowerRebootNormal);
    /* The screen says the device restarts: keep that true even when the service did not. */
    kelo_log_print_format(KeloLogLevelError, SYSTEM_SETTINGS_TAG, "Reboot failed");
    kelo_hal_power_reset();
}

static SystemSettings* system_settings_alloc(void) {
    /* Zeroed memory leaves the power pointer NULL until its record is opened below. */
    SystemSettings* app = calloc(1, sizeof(SystemSettings));
    kelo_check(app);
    const SettingsAppFrameConfig config = {
        .appid = SYSTEM_SETTINGS_APPID,
        .scenes = system_settings_scenes,
        .scene_count = SceneIdMax,
        .header_text = "SETTINGS",
        .location = "SYSTEM",
    };
    settings_app_frame_init(&app->frame, &config, app);
    app->power = kelo_record_open(RECORD_POWER);
    return app;
}

static void system_settings_free(SystemSettings* app) {
    /* The frame goes first, because the unplug scene's exit still reaches the power service
       through app->power. The memory goes last, as the frame is a member of the record. */
    settings_app_frame_deinit(&app->frame);
    kelo_record_close(RECORD_POWER);
    free(app);
}

int32_t system_settings_entry(void* arg) {
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, SYSTEM_SETTINGS_APPID);
    /* With a descriptor the call only describes the menu row: it returns before any record, window
       or scene is made. */
    if(desc) {
        kelo_string_set_str(desc->front_title, "System");
        kelo_string_set_str(desc->back_title, "System");
        kelo_string_set_str(desc->front_icon,
                            "/ext/apps_assets/system_settings/images/system_settings_front_8x8.image");
        kelo_string_set_str(desc->back_icon,
                            "/ext/apps_assets/system_settings/images/system_settings_back_11x11.image");
        return 0;
    }
    SystemSettings* app = system_settings_alloc();
    /* The first scene goes on the stack before the loop starts, so the loop has a page to serve. */
    scene_manager_next_scene(app->frame.scene_manager, SceneIdMain);
    settings_app_frame_run(&app->frame);
    system_settings_free(app);
    return 0;
}
