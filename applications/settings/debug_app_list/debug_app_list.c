/* The debug application list: one submenu of the debug table's names on each display. */
#include "debug_app_list.h"

#include <stdatomic.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_hal_nvm.h"
#include "kelo_record.h"
#include "menu.h"
#include "settings_app_frame.h"
#include "vantrel_app_tables.h"

#define DEBUG_APP_LIST_APPID "debug_app_list"
#define DEBUG_APP_LIST_QUEUE_DEPTH 8U

typedef enum {
    SceneIdMain = 0,
    SceneIdMax = 1,
} DebugAppListSceneId;

typedef enum {
    SceneEventMenuItemClicked = 1,
} DebugAppListEvent;

typedef struct {
    SettingsAppFrame frame; /* first: the scene's context is the record */
} DebugAppList;

/* The chosen row travels through menu_idx: the click callback stores it and posts an event without
   a row, and the event handler loads it. It is atomic because the callback runs on the GUI thread. */
typedef struct {
    Submenu* submenus[2]; /* front, back */
    Desktop* desktop;     /* the scene's own holder of the record */
    atomic_size_t menu_idx;
} SettingsSceneDebugApps;

static SettingsSceneDebugApps* debug_scene_data(DebugAppList* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, SceneIdMain);
}

/* GUI thread. */
static void scene_main_submenu_item_callback(uint32_t index, void* context) {
    DebugAppList* app = context;
    atomic_store(&debug_scene_data(app)->menu_idx, index);
    settings_app_frame_post_event_from_gui(&app->frame, SceneEventMenuItemClicked);
}

static void debug_scene_main_enter(void* context) {
    DebugAppList* app = context;
    SettingsSceneDebugApps* data = debug_scene_data(app);
    gui_lock(app->frame.gui);
    /* Widget work like the rows below, so it too is done under the GUI lock. */
    widget_set_visible(nav_bar_get_base(app->frame.back_nav_bar), true);
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    for(size_t side = 0; side < 2; side++) {
        data->submenus[side] = submenu_alloc(windows[side]);
        /* The row number doubles as the item's index. The click callback gets it back and the
           event handler looks it up in the same table, so both submenus must list the table in its
           own order, without gaps. */
        for(size_t row = 0; row < VANTREL_DEBUG_APPS_COUNT; row++) {
            /* Only the front submenu reports clicks. With callbacks on both sides, one press taken
               by both lists would post two events. */
            submenu_add_item(data->submenus[side], VANTREL_DEBUG_APPS[row].name, (uint32_t)row,
                             side == 0 ? scene_main_submenu_item_callback : NULL, side == 0 ? app : NULL);
        }
    }
    gui_unlock(app->frame.gui);
    /* The click callback does not touch the desktop, only the event handler does, so it can be
       opened after the rows are live and the lock is released. */
    data->desktop = kelo_record_open(RECORD_DESKTOP);
}

static bool debug_scene_main_event(SceneManagerEvent* event, void* context) {
    DebugAppList* app = context;
    SettingsSceneDebugApps* data = debug_scene_data(app);
    if(event->type == SceneManagerEventTypeBack) {
        /* Back from the only scene leads out of the application, so the settings menu is asked for
           before the event is passed on. */
        settings_app_frame_return_to_menu(&app->frame);
        return false; /* the stack runs empty */
    }
    if(event->type == SceneManagerEventTypeCustom && event->event == SceneEventMenuItemClicked) {
        size_t row = atomic_load(&data->menu_idx);
        /* The index should come straight from the build loop, so a larger one means broken state
           and stops here instead of reading past the table. With five entries, rows 0 to 4 pass
           and 5 crashes. */
        kelo_check(row < VANTREL_DEBUG_APPS_COUNT);
        /* The table's name is both the label on the row and what the desktop is given to start, so
           changing the text for display also changes which application is requested. */
        desktop_replace_current_app(data->desktop, VANTREL_DEBUG_APPS[row].name, NULL);
        return true;
    }
    return false;
}

static void debug_scene_main_exit(void* context) {
    DebugAppList* app = context;
    SettingsSceneDebugApps* data = debug_scene_data(app);
    /* Pairs with the open in the enter callback. The pointer is cleared because it must not be
       used once the record is given back. */
    kelo_record_close(RECORD_DESKTOP);
    data->desktop = NULL;
    gui_lock(app->frame.gui);
    submenu_free(data->submenus[0]);
    submenu_free(data->submenus[1]);
    gui_unlock(app->frame.gui);
    data->submenus[0] = NULL;
    data->submenus[1] = NULL;
}

static const Scene debug_scene_main = {
    .enter_callback = debug_scene_main_enter,
    .exit_callback = debug_scene_main_exit,
    .event_callback = debug_scene_main_event,
    .data_size = sizeof(SettingsSceneDebugApps),
};

static const Scene* const debug_scenes[SceneIdMax] = {
    [SceneIdMain] = &debug_scene_main,
};

int32_t debug_app_list_entry(void* arg) {
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, DEBUG_APP_LIST_APPID);
    if(desc) {
        kelo_string_set_str(desc->front_title, "Debug apps");
        kelo_string_set_str(desc->back_title, "Debug apps");
        kelo_string_set_str(desc->front_icon, "/ext/apps_assets/debug_app_list/images/debug_front_8x8.image");
        kelo_string_set_str(desc->back_icon, "/ext/apps_assets/debug_app_list/images/debug_back_11x11.image");
        /* The flag is read each time a descriptor is filled and not cached here, so the row
           follows a change of the flag the next time the menu asks. */
        desc->display_in_menu = kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug);
        return 0;
    }
    DebugAppList* app = calloc(1, sizeof(DebugAppList));
    kelo_check(app);
    const SettingsAppFrameConfig config = {
        .appid = DEBUG_APP_LIST_APPID,
        .scenes = debug_scenes,
        .scene_count = SceneIdMax,
        .input_queue_depth = DEBUG_APP_LIST_QUEUE_DEPTH,
        .event_queue_depth = DEBUG_APP_LIST_QUEUE_DEPTH,
        .header_text = "SETTINGS",
        .location = "DEBUG APPS",
    };
    /* The frame must be set up first, as the scene manager used on the next line is taken from it. */
    settings_app_frame_init(&app->frame, &config, app);
    scene_manager_next_scene(app->frame.scene_manager, SceneIdMain);
    settings_app_frame_run(&app->frame);
    settings_app_frame_deinit(&app->frame);
    free(app);
    return 0;
}
