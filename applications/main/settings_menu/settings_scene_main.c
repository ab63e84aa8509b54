/* The main scene: one menu row per settings application that shows itself, in table order. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "settings_menu_i.h"
#include "vantrel_app_tables.h"

static SettingsSceneMain* settings_scene_main_data(SettingsApp* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, SettingsSceneIdMain);
}

/* GUI thread. */
static void settings_scene_main_item_callback(uint32_t index, void* context) {
    SettingsApp* app = context;
    atomic_store(&settings_scene_main_data(app)->chosen_row, index);
    settings_app_frame_post_event_from_gui(&app->frame, SceneCustomEventStartOrOkClicked);
}

/* Asks each application in the table to describe itself, adds the visible ones to both menus and
   then selects the requested row. */
static void settings_scene_main_on_enter(void* context) {
    SettingsApp* app = context;
    SettingsSceneMain* data = settings_scene_main_data(app);
    gui_lock(app->frame.gui);
    data->front_menu = menu_alloc(app->frame.front_scene_window);
    data->back_menu = menu_alloc(app->frame.back_scene_window);
    gui_unlock(app->frame.gui);

    /* Rows are selected by their position among the rows shown: a hidden or unknown application id
     * selects the first row, and a menu without rows selects nothing. */
    uint32_t shown = 0;
    uint32_t selected = 0;
    SettingsAppDescriptor* desc = settings_app_descriptor_alloc();
    for(size_t row = 0; row < VANTREL_SETTINGS_APPS_COUNT; row++) {
        /* One descriptor serves all rows, so it is reset to keep one application's texts out of
           the next row. */
        settings_app_descriptor_reset(desc);
        VANTREL_SETTINGS_APPS[row].app(desc);
        if(!desc->display_in_menu) continue;
        const char* extra = kelo_string_get_cstr(desc->menu_extra);
        /* Locked per row, so the application's own descriptor function runs without the GUI lock. */
        gui_lock(app->frame.gui);
        /* The item carries its table index, not its position: if row 1 of three is hidden, row 2
           sits at position 1 but still reports 2. */
        menu_add_item(data->front_menu, kelo_string_get_cstr(desc->front_title), extra,
                      kelo_string_get_cstr(desc->front_icon), (uint32_t)row, settings_scene_main_item_callback, app);
        /* No callback here: choices are reported by the front menu alone. */
        menu_add_item(data->back_menu, kelo_string_get_cstr(desc->back_title), extra,
                      kelo_string_get_cstr(desc->back_icon), (uint32_t)row, NULL, NULL);
        gui_unlock(app->frame.gui);
        if(app->launching_subapp && strcmp(app->launching_subapp, VANTREL_SETTINGS_APPS[row].appid) == 0) {
            selected = shown;
        }
        shown++;
    }
    settings_app_descriptor_free(desc);

    gui_lock(app->frame.gui);
    widget_set_visible(nav_bar_get_base(app->frame.back_nav_bar), true);
    if(shown > 0) {
        menu_set_selected_item_index(data->front_menu, selected);
        menu_set_selected_item_index(data->back_menu, selected);
    }
    gui_unlock(app->frame.gui);
    /* Used once, so a later entry into the menu selects the first row again. */
    free(app->launching_subapp);
    app->launching_subapp = NULL;
}

/* Takes only the choice event and leaves the rest unhandled. The row indexes the application table
   directly, hence the range check before the current application is replaced. */
static bool settings_scene_main_on_event(SceneManagerEvent* event, void* context) {
    SettingsApp* app = context;
    if(event->type != SceneManagerEventTypeCustom || event->event != SceneCustomEventStartOrOkClicked) return false;
    uint32_t row = atomic_load(&settings_scene_main_data(app)->chosen_row);
    kelo_check(row < VANTREL_SETTINGS_APPS_COUNT);
    desktop_replace_current_app(app->frame.desktop, VANTREL_SETTINGS_APPS[row].name, NULL);
    return true;
}

/* Both menus are freed under one lock, so the GUI never sees just one of them gone. */
static void settings_scene_main_on_exit(void* context) {
    SettingsApp* app = context;
    SettingsSceneMain* data = settings_scene_main_data(app);
    gui_lock(app->frame.gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    data->front_menu = NULL;
    data->back_menu = NULL;
}

const Scene settings_scene_main = {
    .enter_callback = settings_scene_main_on_enter,
    .exit_callback = settings_scene_main_on_exit,
    .event_callback = settings_scene_main_on_event,
    .data_size = sizeof(SettingsSceneMain),
};
