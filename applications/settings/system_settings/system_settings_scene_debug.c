/* Developer mode: the non-volatile Debug flag, switched on the device. */
#include "kelo_hal_nvm.h"
#include "system_settings_i.h"

/* Offers one Off/On selector on both displays and keeps the choice in a non-volatile flag.
   Entering reads the flag into the selectors. A change on the front list is stored by the GUI
   thread in an atomic and announced with an event, and the application thread then sets or clears
   the flag, so the write stays off the GUI thread. The event carries no value, so the handler
   applies whatever the atomic holds by then. */
enum {
    SceneEventDebugAppsChanged = 1,
};

/* The position is the DebugAppsState value, 0 for "Off" and 1 for "On", so the order must follow
   that enum. */
static const char* debug_apps_names[] = {"Off", "On"};

static SettingsSceneDebug* system_settings_debug_data(SystemSettings* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, SceneIdDebug);
}

/* GUI thread. */
static void system_settings_debug_changed_callback(VarItem* item, void* context) {
    SystemSettings* app = context;
    /* The store comes before the post, so the handler finds this choice or a newer one. With On
       then Off in quick succession, both events may read Off, and the flag still ends cleared. */
    atomic_store(&system_settings_debug_data(app)->debug_apps, (unsigned char)var_item_get_value(item));
    settings_app_frame_post_event_from_gui(&app->frame, SceneEventDebugAppsChanged);
}

static void system_settings_scene_debug_enter(void* context) {
    SystemSettings* app = context;
    SettingsSceneDebug* data = system_settings_debug_data(app);
    const DebugAppsState state = kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug) ? DebugAppsOn : DebugAppsOff;
    /* Set before the selector exists, so this first value cannot overwrite one stored by its
       callback. */
    atomic_store(&data->debug_apps, (unsigned char)state);
    gui_lock(app->frame.gui);
    data->front_list = var_item_list_alloc(app->frame.front_scene_window);
    data->back_list = var_item_list_alloc(app->frame.back_scene_window);
    VarItem* front = var_item_list_add_selector(data->front_list, "Dev mode", NULL, debug_apps_names, 2,
                                                system_settings_debug_changed_callback, app);
    VarItem* back = var_item_list_add_selector(data->back_list, "Dev mode", NULL, debug_apps_names, 2, NULL, NULL);
    var_item_set_value(front, state);
    var_item_set_value(back, state);
    gui_unlock(app->frame.gui);
}

static bool system_settings_scene_debug_event(SceneManagerEvent* event, void* context) {
    SystemSettings* app = context;
    if(event->type == SceneManagerEventTypeBack) {
        /* Removes the "DEBUG" that the main menu pushed before opening this page. */
        system_settings_pop_location(app);
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SceneEventDebugAppsChanged) {
        /* At once: the flag must hold even if the device restarts while this page shows. */
        if(atomic_load(&system_settings_debug_data(app)->debug_apps) == DebugAppsOn) {
            kelo_hal_nvm_set_flag(KeloHalNvmFlagDebug);
        } else {
            kelo_hal_nvm_reset_flag(KeloHalNvmFlagDebug);
        }
    }
    return true;
}

static void system_settings_scene_debug_exit(void* context) {
    SystemSettings* app = context;
    SettingsSceneDebug* data = system_settings_debug_data(app);
    gui_lock(app->frame.gui);
    var_item_list_free(data->front_list);
    var_item_list_free(data->back_list);
    gui_unlock(app->frame.gui);
    data->front_list = NULL;
    data->back_list = NULL;
}

const Scene system_settings_scene_debug = {
    .enter_callback = system_settings_scene_debug_enter,
    .exit_callback = system_settings_scene_debug_exit,
    .event_callback = system_settings_scene_debug_event,
    .data_size = sizeof(SettingsSceneDebug),
};
