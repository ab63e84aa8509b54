/* The applications menu: its record, the start rule, and the menu scene after the title card. */
#include "apps_menu.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "apps_menu_settings.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "menu.h"
#include "settings_app_frame.h"

#define TAG "AppsMenu"
#define APPS_MENU_APPID "apps_menu"
#define APPS_MENU_QUEUE_DEPTH 1U
#define APPS_MENU_ASSETS "/ext/apps_assets/apps_menu/"
/* The argument that makes a resumed application skip its own menu. */
#define APPS_MENU_RESUME_ARGS "-s"

/* These are indexes into apps_menu_scenes, and the count sizes that table, so a new scene goes
   before the count. */
typedef enum {
    AppsMenuSceneIdStart = 0,
    AppsMenuSceneIdMain = 1,
    AppsMenuSceneIdCount = 2,
} AppsMenuSceneId;

/* The first two numbers are handed to the title scene and the frame through their configs; the
   main scene handles only the last. They share one number range and must differ. */
typedef enum {
    AppsMenuCustomEventLaunchMain = 0,
    AppsMenuCustomEventAboutToExit = 1,
    AppsMenuCustomEventSceneEventsStart = 2, /* a menu choice */
} AppsMenuCustomEvent;

/* One number serves as table index, menu item index and stored menu_idx. */
typedef enum {
    AppsMenuEntryIdxClock = 0,
    AppsMenuEntryIdxsCount = 1,
} AppsMenuEntryIdx;

/* The appid is also what is saved as the choice. It must fit in 32 characters, or the saved copy
   is cut and apps_menu_is_entry no longer recognises it. */
typedef struct {
    const char* appid;
    const char* label;
    const char* front_icon;
    const char* back_icon;
} AppsMenuEntry;

/* The applications the menu can start, in menu order. */
static const AppsMenuEntry apps_menu_entries[AppsMenuEntryIdxsCount] = {
    [AppsMenuEntryIdxClock] = {"clock", "Clock", APPS_MENU_ASSETS "images/clock_front_8x8.image",
                               APPS_MENU_ASSETS "images/clock_back_11x11.image"},
};

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
    AppsMenuSettingsV1 settings;
} AppsMenu;

/* One event number stands for a choice of any item, so the item itself travels in menu_idx, from
   the GUI thread to the event handler. */
typedef struct {
    Menu* front_menu;
    Menu* back_menu;
    atomic_uint menu_idx; /* the entry chosen on the front (GUI thread) */
} AppsMenuSceneMain;

/* Exact comparison with the table; an empty appid matches no entry. */
static bool apps_menu_is_entry(const char* appid) {
    for(size_t i = 0; i < AppsMenuEntryIdxsCount; i++) {
        if(strcmp(apps_menu_entries[i].appid, appid) == 0) return true;
    }
    return false;
}

/* ---- main scene ---- */

static AppsMenuSceneMain* apps_menu_scene_main_data(AppsMenu* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, AppsMenuSceneIdMain);
}

/* GUI thread. */
static void apps_menu_scene_main_item_callback(uint32_t index, void* context) {
    AppsMenu* app = context;
    /* Stored before the event is posted: in the other order the handler could read the previous
       choice. */
    atomic_store(&apps_menu_scene_main_data(app)->menu_idx, index);
    settings_app_frame_post_event_from_gui(&app->frame, AppsMenuCustomEventSceneEventsStart);
}

/* Fills both menus from the same table in the same order, under the GUI lock. The index given with
   each item is the one the callback gets back, so item 0 leads to entry 0, "clock". */
static void apps_menu_scene_main_on_enter(void* context) {
    AppsMenu* app = context;
    AppsMenuSceneMain* data = apps_menu_scene_main_data(app);
    gui_lock(app->frame.gui);
    data->front_menu = menu_alloc(app->frame.front_scene_window);
    data->back_menu = menu_alloc(app->frame.back_scene_window);
    for(uint32_t i = 0; i < AppsMenuEntryIdxsCount; i++) {
        const AppsMenuEntry* entry = &apps_menu_entries[i];
        menu_add_item(data->front_menu, entry->label, "", entry->front_icon, i, apps_menu_scene_main_item_callback,
                      app);
        /* The back menu only mirrors the list; choices come from the front menu's callback. */
        menu_add_item(data->back_menu, entry->label, "", entry->back_icon, i, NULL, NULL);
    }
    widget_set_visible(nav_bar_get_base(app->frame.back_nav_bar), true);
    gui_unlock(app->frame.gui);
}

/* Events other than a menu choice are left unhandled. A choice is saved first, then the
   application replaces this one. */
static bool apps_menu_scene_main_on_event(SceneManagerEvent* event, void* context) {
    AppsMenu* app = context;
    if(event->type != SceneManagerEventTypeCustom || event->event != AppsMenuCustomEventSceneEventsStart) return false;
    uint32_t index = atomic_load(&apps_menu_scene_main_data(app)->menu_idx);
    kelo_check(index < AppsMenuEntryIdxsCount);
    const char* appid = apps_menu_entries[index].appid;
    /* Fills 32 of the 33 bytes, here "clock" and 27 zeros, and leaves the last byte as it was. */
    strncpy(app->settings.active_application, appid, sizeof(app->settings.active_application) - 1);
    /* A failed save does not stop the start; the next visit without an argument just goes by
       whatever the file still holds. */
    if(!apps_menu_settings_save(&app->settings)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to save the choice");
    }
    /* No argument here, unlike on resuming: a freshly chosen application is not told to skip its
       own menu. */
    desktop_replace_current_app(app->frame.desktop, appid, NULL);
    return true;
}

/* Undoes the enter routine under the same lock, since the GUI thread works with these menus. */
static void apps_menu_scene_main_on_exit(void* context) {
    AppsMenu* app = context;
    AppsMenuSceneMain* data = apps_menu_scene_main_data(app);
    gui_lock(app->frame.gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    data->front_menu = NULL;
    data->back_menu = NULL;
}

static const Scene apps_menu_scene_main = {
    .enter_callback = apps_menu_scene_main_on_enter,
    .exit_callback = apps_menu_scene_main_on_exit,
    .event_callback = apps_menu_scene_main_on_event,
    .data_size = sizeof(AppsMenuSceneMain),
};

/* ---- the record ---- */

static const Scene* const apps_menu_scenes[AppsMenuSceneIdCount] = {
    [AppsMenuSceneIdStart] = &settings_title_scene,
    [AppsMenuSceneIdMain] = &apps_menu_scene_main,
};

/* The scene numbers must match the places in apps_menu_scenes; the title leads on to the main
   scene. */
static const SettingsTitleSceneConfig apps_menu_title = {
    .title = "APPS",
    .front_icon = APPS_MENU_ASSETS "animations/apps_menu_front_13x13.anim",
    .back_icon = APPS_MENU_ASSETS "images/apps_menu_back_18x18.image",
    .scene_id = AppsMenuSceneIdStart,
    .next_scene_id = AppsMenuSceneIdMain,
    .open_event = AppsMenuCustomEventLaunchMain,
};

static const SettingsAppFrameBackStyle apps_menu_back_style = {
    .header_image = "/ext/shared/images/apps_menu_back_12x12.image",
    .nav_bar_height = 14,
    .nav_bar_padding_left = 1,
    .nav_bar_padding_right = 0,
    .column_spacing = 2,
};

/* Only whether an argument is present matters; its content is not read. With one, the choice is
   cleared and the menu opens; without one, a known choice is started at once and no GUI frame is
   set up; with no usable choice, the title card leads to the menu. */
int32_t apps_menu_app(void* arg) {
    AppsMenu* app = calloc(1, sizeof(AppsMenu));
    kelo_check(app);
    apps_menu_settings_load(&app->settings);
    if(arg) {
        /* Saved at once, so that a later visit without an argument also opens on the menu instead
           of resuming. */
        app->settings.active_application[0] = '\0';
        if(!apps_menu_settings_save(&app->settings)) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to save the choice");
        }
    } else if(app->settings.active_application[0]) {
        /* A stale or edited choice would be tried at every visit with no way back to the menu: only an
         * application of the menu is resumed. */
        if(apps_menu_is_entry(app->settings.active_application)) {
            /* The frame, which otherwise supplies the desktop, does not exist yet on this path, so
               the record is opened and closed here. */
            Desktop* desktop = kelo_record_open(RECORD_DESKTOP);
            desktop_replace_current_app(desktop, app->settings.active_application, APPS_MENU_RESUME_ARGS);
            kelo_record_close(RECORD_DESKTOP);
            free(app);
            return 0;
        }
        /* Execution goes on to the menu. The unknown name stays in the file until a choice or an
           argument replaces it. */
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Not an application of the menu: \"%s\"",
                              app->settings.active_application);
    }

    const SettingsAppFrameConfig config = {
        .appid = APPS_MENU_APPID,
        .scenes = apps_menu_scenes,
        .scene_count = AppsMenuSceneIdCount,
        .input_queue_depth = APPS_MENU_QUEUE_DEPTH,
        .event_queue_depth = APPS_MENU_QUEUE_DEPTH,
        .header_text = "APPS",
        .back_style = &apps_menu_back_style,
        .title_scene = &apps_menu_title,
        .about_to_exit_event = AppsMenuCustomEventAboutToExit,
    };
    settings_app_frame_init(&app->frame, &config, app);
    /* The title scene is entered in both cases. With an argument the main scene follows before the
       loop runs, instead of waiting for the title to open it. */
    scene_manager_next_scene(app->frame.scene_manager, AppsMenuSceneIdStart);
    if(arg) scene_manager_next_scene(app->frame.scene_manager, AppsMenuSceneIdMain);
    settings_app_frame_run(&app->frame);
    /* The frame is part of the record, so it is taken down before the memory is freed. */
    settings_app_frame_deinit(&app->frame);
    free(app);
    return 0;
}
