/* The two menus: the application's first page and the power menu. */
#include "kelo_check.h"
#include "system_settings_i.h"

/* Builds the main and power menus from tables of labels and events, and opens the page behind the
   chosen item. The GUI thread posts the item's number as a custom event; the scene's handler
   remembers it, pushes the page's name on the back navigation bar and moves to the next scene.
   Both scenes share the enter and exit helpers. The submenus are freed on exit, but the remembered
   number stays in the scene data, so coming back selects the same item. */
enum {
    SceneEventPower = 1,
    SceneEventDebug = 2,
    SceneEventFactoryReset = 3,
};

/* Both menus number their items from 1, because 0 in menu_index stands for no selection. The
   values overlap with the main menu's, so a number has a meaning only together with the scene that
   handles it. */
enum {
    SceneEventShutDown = 1,
    SceneEventRestart = 2,
    SceneEventInfo = 3,
};

/* The event serves twice: as the item's index inside the submenu and as the custom event posted
   when it is chosen. */
typedef struct {
    const char* label;
    uint32_t event;
} SystemSettingsMenuItem;

static const SystemSettingsMenuItem system_settings_main_items[] = {
    {"Power", SceneEventPower},
    {"Debug", SceneEventDebug},
    {"Factory reset", SceneEventFactoryReset},
};

static const SystemSettingsMenuItem system_settings_power_items[] = {
    {"Shut down", SceneEventShutDown},
    {"Restart device", SceneEventRestart},
    {"Info", SceneEventInfo},
};

/* GUI thread. */
static void system_settings_menu_item_callback(uint32_t index, void* context) {
    SystemSettings* app = context;
    /* The index is the number given to submenu_add_item, not the row: "Restart device" sits in row
       1 but posts 2. */
    settings_app_frame_post_event_from_gui(&app->frame, index);
}

/* The scene_id must name a scene whose data is a SettingsSceneSystem, since the data is used as
   that type without a check. */
static void system_settings_menu_enter(SystemSettings* app, uint32_t scene_id, const SystemSettingsMenuItem* items,
                                       size_t count) {
    SettingsSceneSystem* data = scene_manager_get_scene_data(app->frame.scene_manager, scene_id);
    gui_lock(app->frame.gui);
    data->front_menu = submenu_alloc(app->frame.front_scene_window);
    data->back_menu = submenu_alloc(app->frame.back_scene_window);
    for(size_t i = 0; i < count; i++) {
        submenu_add_item(data->front_menu, items[i].label, items[i].event, system_settings_menu_item_callback, app);
        /* The back items carry no callback, so a choice is reported once, from the front. They use
           the same numbers, which lets one menu_index select the matching item on both displays. */
        submenu_add_item(data->back_menu, items[i].label, items[i].event, NULL, NULL);
    }
    /* 0 names no item: the first visit keeps the submenu's own default. */
    submenu_set_selected_item_index(data->front_menu, data->menu_index);
    submenu_set_selected_item_index(data->back_menu, data->menu_index);
    gui_unlock(app->frame.gui);
}

/* Leaves menu_index alone, as the next entry reads it to restore the selection. */
static void system_settings_menu_exit(SystemSettings* app, uint32_t scene_id) {
    SettingsSceneSystem* data = scene_manager_get_scene_data(app->frame.scene_manager, scene_id);
    gui_lock(app->frame.gui);
    submenu_free(data->front_menu);
    submenu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    data->front_menu = NULL;
    data->back_menu = NULL;
}

static void system_settings_scene_main_enter(void* context) {
    /* The division gives the number of rows, here 3, so a new row needs no change at this call. It
       works because the table is an array in this file, not a pointer. */
    system_settings_menu_enter(context, SceneIdMain, system_settings_main_items,
                               sizeof(system_settings_main_items) / sizeof(system_settings_main_items[0]));
}

static bool system_settings_scene_main_event(SceneManagerEvent* event, void* context) {
    SystemSettings* app = context;
    SettingsSceneSystem* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdMain);
    if(event->type == SceneManagerEventTypeBack) {
        /* No location is popped here: this page pushed none, and "SYSTEM" came from the frame's
           configuration. */
        settings_app_frame_return_to_menu(&app->frame);
        return false; /* the stack runs empty */
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    /* Kept before the switch, so after a visit to the debug page the value is 2 and "Debug" is
       selected again. */
    data->menu_index = event->event;
    switch(event->event) {
    case SceneEventPower:
        /* The location is pushed by the menu and popped by the page it opens; the other cases
           follow the same split. */
        system_settings_push_location(app, "POWER");
        scene_manager_next_scene(app->frame.scene_manager, SceneIdPowerMenu);
        return true;
    case SceneEventDebug:
        system_settings_push_location(app, "DEBUG");
        scene_manager_next_scene(app->frame.scene_manager, SceneIdDebug);
        return true;
    case SceneEventFactoryReset:
        system_settings_push_location(app, "FACTORY RESET");
        scene_manager_next_scene(app->frame.scene_manager, SceneIdFactoryResetConfirm);
        return true;
    default:
        return false;
    }
}

static void system_settings_scene_main_exit(void* context) {
    system_settings_menu_exit(context, SceneIdMain);
}

const Scene system_settings_scene_main = {
    .enter_callback = system_settings_scene_main_enter,
    .exit_callback = system_settings_scene_main_exit,
    .event_callback = system_settings_scene_main_event,
    .data_size = sizeof(SettingsSceneSystem),
};

static void system_settings_scene_power_menu_enter(void* context) {
    system_settings_menu_enter(context, SceneIdPowerMenu, system_settings_power_items,
                               sizeof(system_settings_power_items) / sizeof(system_settings_power_items[0]));
}

static bool system_settings_scene_power_menu_event(SceneManagerEvent* event, void* context) {
    SystemSettings* app = context;
    SceneManager* scenes = app->frame.scene_manager;
    SettingsSceneSystem* data = scene_manager_get_scene_data(scenes, SceneIdPowerMenu);
    if(event->type == SceneManagerEventTypeBack) {
        /* Takes away "POWER". The main menu has its own menu_index, still 1, and so reopens on
           "Power". */
        system_settings_pop_location(app);
        data->menu_index = SceneEventShutDown; /* the next visit starts on "Shut down" */
        return scene_manager_previous_scene(scenes);
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    data->menu_index = event->event;
    switch(event->event) {
    case SceneEventShutDown: {
        /* The cable is looked at once, to choose the first screen. One plugged in later is caught
           when power_off refuses on the confirm screen. Both routes share the single "SHUT DOWN"
           location pushed below. */
        bool usb = power_is_usb_connected(app->power);
        system_settings_push_location(app, "SHUT DOWN");
        scene_manager_next_scene(scenes, usb ? SceneIdPowerUnplugUsb : SceneIdPowerShutDownConfirm);
        return true;
    }
    case SceneEventRestart:
        system_settings_push_location(app, "RESTART");
        scene_manager_next_scene(scenes, SceneIdPowerRestartConfirm);
        return true;
    case SceneEventInfo:
        system_settings_push_location(app, "INFO");
        scene_manager_next_scene(scenes, SceneIdPowerInfo);
        return true;
    default:
        return false;
    }
}

static void system_settings_scene_power_menu_exit(void* context) {
    system_settings_menu_exit(context, SceneIdPowerMenu);
}

/* Each menu scene has its own data block, so the two remembered selections do not disturb each
   other. */
const Scene system_settings_scene_power_menu = {
    .enter_callback = system_settings_scene_power_menu_enter,
    .exit_callback = system_settings_scene_power_menu_exit,
    .event_callback = system_settings_scene_power_menu_event,
    .data_size = sizeof(SettingsSceneSystem),
};
