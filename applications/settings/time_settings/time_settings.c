/* Time settings: a menu of the two settings, the zone list and the format selector. */
#include "time_settings.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "menu.h"
#include "settings_app_frame.h"
#include "time_service.h"
#include "time_settings_text.h"
#include "var_item_list.h"

/* The same string names the application to settings_app_entry_descriptor and in the frame's
   config, so both uses stay in step through this one macro. */
#define TIME_SETTINGS_APPID "time_settings"
#define TIME_SETTINGS_QUEUE_DEPTH 8U
#define TZ_TAG "TZ_SCENE"
#define FORMAT_TAG "FORMAT_SCENE"

/* The values index time_settings_scenes and pick a scene's data block in the scene manager. A new
   scene needs an id before SceneIdMax and an entry in that table, or its slot stays NULL. */
typedef enum {
    SceneIdMenu = 0,
    SceneIdTimezone = 1,
    SceneIdFormat = 2,
    SceneIdMax = 3,
} TimeSettingsSceneId;

/* The menu's custom events are its item indexes. */
typedef enum {
    SceneEventTimezoneSelected = 0,
    SceneEventFormatSelected = 1,
} TimeSettingsMenuEvent;

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
    /* Opened in time_settings_entry before the first scene is entered and closed after the frame
       is torn down, so the scene callbacks use it without a check. */
    Time* time;
} TimeSettingsApp;

/* The two widgets exist from scene_menu_enter to scene_menu_exit and show the same rows, one on
   each display. After exit both pointers are NULL. */
typedef struct {
    Submenu* front_menu;
    Submenu* back_menu;
} SettingsSceneMenu;

typedef struct {
    Submenu* front_menu;
    Submenu* back_menu;
    TzutilTzInfoList list; /* owned while the scene is shown; item i is entry i */
} SettingsSceneTimezone;

typedef struct {
    VarItemList* front_list;
    VarItemList* back_list;
} SettingsSceneFormat;

/* Returns an untyped block whose size comes from the scene's data_size. The id and the struct
   pointer it is assigned to must belong to the same scene, as the compiler cannot catch a
   mismatch. */
static void* time_settings_scene_data(TimeSettingsApp* app, TimeSettingsSceneId id) {
    return scene_manager_get_scene_data(app->frame.scene_manager, id);
}

/* Called with the GUI lock held. A scene that pushes in its enter callback pops in its exit
   callback; without that balance the shown path would grow with each visit. */
static void time_settings_push_location(TimeSettingsApp* app, const char* name) {
    kelo_check(name);
    nav_bar_push_location(app->frame.back_nav_bar, name);
}

/* ---- menu ---- */

/* GUI thread. */
static void scene_menu_on_submenu_item(uint32_t index, void* context) {
    TimeSettingsApp* app = context;
    /* Only queues the index. The scene change follows in scene_menu_event, outside the submenu's
       own callback, because leaving the scene frees the very submenu that is calling here. */
    settings_app_frame_post_event_from_gui(&app->frame, index);
}

static void scene_menu_enter(void* context) {
    TimeSettingsApp* app = context;
    SettingsSceneMenu* data = time_settings_scene_data(app, SceneIdMenu);
    /* Settings and clock are read before the GUI lock is taken, so it is held only while the
       widgets are built. The rows are made afresh on each enter, which is how a zone or format
       changed in another scene gets into them. */
    TimeSettings settings;
    time_get_settings(app->time, &settings);
    const DateTimeMs now = kelo_hal_rtc_get_datetime();
    char abbr[TIME_SETTINGS_ABBR_SIZE];
    time_settings_zone_abbr(&settings.timezone, &now.dt, abbr);
    TimeSettingsMenuTexts texts;
    time_settings_menu_texts(abbr, settings.time_format, &texts);

    gui_lock(app->frame.gui);
    data->front_menu = submenu_alloc(app->frame.front_scene_window);
    data->back_menu = submenu_alloc(app->frame.back_scene_window);
    /* The item index doubles as the custom event that scene_menu_event compares. Only the front
       rows carry a callback, so confirming a row posts one event and not one for each display. */
    submenu_add_item(data->front_menu, texts.front_zone, SceneEventTimezoneSelected, scene_menu_on_submenu_item, app);
    submenu_add_item(data->front_menu, texts.front_format, SceneEventFormatSelected, scene_menu_on_submenu_item, app);
    submenu_add_item(data->back_menu, texts.back_zone, SceneEventTimezoneSelected, NULL, NULL);
    submenu_add_item(data->back_menu, texts.back_format, SceneEventFormatSelected, NULL, NULL);
    gui_unlock(app->frame.gui);
}

static bool scene_menu_event(SceneManagerEvent* event, void* context) {
    TimeSettingsApp* app = context;
    if(event->type == SceneManagerEventTypeBack) {
        settings_app_frame_return_to_menu(&app->frame);
        return false; /* the stack runs empty */
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SceneEventTimezoneSelected) {
        scene_manager_next_scene(app->frame.scene_manager, SceneIdTimezone);
        return true;
    }
    if(event->event == SceneEventFormatSelected) {
        scene_manager_next_scene(app->frame.scene_manager, SceneIdFormat);
        return true;
    }
    return false;
}

static void scene_menu_exit(void* context) {
    TimeSettingsApp* app = context;
    SettingsSceneMenu* data = time_settings_scene_data(app, SceneIdMenu);
    /* The GUI thread works with these widgets too, so they are freed under the same lock that
       covered their creation. */
    gui_lock(app->frame.gui);
    submenu_free(data->front_menu);
    submenu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    data->front_menu = NULL;
    data->back_menu = NULL;
}

/* ---- time zone ---- */

/* GUI thread. */
static void scene_timezone_on_item(uint32_t index, void* context) {
    TimeSettingsApp* app = context;
    settings_app_frame_post_event_from_gui(&app->frame, index);
}

static void scene_timezone_enter(void* context) {
    TimeSettingsApp* app = context;
    SettingsSceneTimezone* data = time_settings_scene_data(app, SceneIdTimezone);
    const DateTimeMs now = kelo_hal_rtc_get_datetime();
    /* The list is compiled for the present moment because a zone's offset can change over the
       year, for instance with daylight saving time. */
    data->list = tzutil_compile_zone_list(&now.dt);
    TimeSettings settings;
    time_get_settings(app->time, &settings);
    /* A stored zone whose name is not in the list yields 0, so the menus then start on the first
       entry. */
    const size_t selected = time_settings_zone_list_find(&data->list, settings.timezone.name);

    KeloString* text = kelo_string_alloc();
    gui_lock(app->frame.gui);
    time_settings_push_location(app, "TIME ZONE");
    data->front_menu = submenu_alloc(app->frame.front_scene_window);
    data->back_menu = submenu_alloc(app->frame.back_scene_window);
    /* Row i is given index i in both menus, and that index comes back as the custom event.
       Skipping or reordering rows here without keeping the index would make scene_timezone_event
       save a different zone from the one shown. */
    for(size_t i = 0; i < data->list.count; i++) {
        char offset[DATETIME_OFFSET_TEXT_SIZE];
        datetime_format_offset(&data->list.entries[i].offset, offset);
        kelo_string_printf(text, "UTC%s, %s", offset, data->list.entries[i].name);
        submenu_add_item(data->front_menu, kelo_string_get_cstr(text), (uint32_t)i, scene_timezone_on_item, app);
        submenu_add_item(data->back_menu, kelo_string_get_cstr(text), (uint32_t)i, NULL, NULL);
    }
    /* Both menus get the same starting row, since the back one has to mirror the front one from
       the first frame. */
    submenu_set_selected_item_index(data->front_menu, (uint32_t)selected);
    submenu_set_selected_item_index(data->back_menu, (uint32_t)selected);
    gui_unlock(app->frame.gui);
    kelo_string_free(text);
}

static bool scene_timezone_event(SceneManagerEvent* event, void* context) {
    TimeSettingsApp* app = context;
    SettingsSceneTimezone* data = time_settings_scene_data(app, SceneIdTimezone);
    if(event->type == SceneManagerEventTypeCustom) {
        /* Any custom event in this scene is taken as a list index. With 400 entries, 399 is the
           last one accepted and 400 crashes instead of reading past the list. */
        kelo_check(event->event < data->list.count);
        /* The name is borrowed from the list, which scene_timezone_exit frees, so it must be used
           up before the scene is left. */
        const char* name = data->list.entries[event->event].name;
        kelo_log_print_format(KeloLogLevelDebug, TZ_TAG, "Selected: %s", name);
        TimeSettings settings;
        /* The current settings are read first and only the zone is replaced, so the time format is
           written back unchanged. */
        time_get_settings(app->time, &settings);
        /* An unknown name makes the first call false and the save is then skipped, so a zone that
           was not found is never stored. Either failure is logged, and the scene is left all the
           same. */
        if(!utz_get_zone_by_name(name, &settings.timezone) || !time_set_settings(app->time, &settings)) {
            kelo_log_print_format(KeloLogLevelError, TZ_TAG, "Error setting timezone");
        }
    } else if(event->type != SceneManagerEventTypeBack) {
        return false;
    }
    /* Reached both by Back and by a selection; other event types returned above. */
    scene_manager_previous_scene(app->frame.scene_manager);
    return true;
}

static void scene_timezone_exit(void* context) {
    TimeSettingsApp* app = context;
    SettingsSceneTimezone* data = time_settings_scene_data(app, SceneIdTimezone);
    gui_lock(app->frame.gui);
    nav_bar_pop_location(app->frame.back_nav_bar);
    submenu_free(data->front_menu);
    submenu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    data->front_menu = NULL;
    data->back_menu = NULL;
    /* The list goes after the menus built from its names. Zeroing it afterwards leaves a count of
       0 and no pointers to freed entries. */
    tzutil_info_list_free(&data->list);
    data->list = (TzutilTzInfoList){0};
}

/* ---- time format ---- */

/* GUI thread, GUI lock held: the time service never takes the lock, so waiting for it here is safe. */
static void scene_main_on_changed(VarItem* item, void* context) {
    TimeSettingsApp* app = context;
    TimeSettings settings;
    /* Read, change one field, write back: this keeps the zone as it is. The save happens here
       directly, with no custom event, so the scene's event callback has nothing to do for it. */
    time_get_settings(app->time, &settings);
    /* The selector's position is the stored format: 0 is "24h" and 1 is "12h", in the order of
       time_settings_format_names. */
    settings.time_format = (uint8_t)var_item_get_value(item);
    if(!time_set_settings(app->time, &settings)) {
        kelo_log_print_format(KeloLogLevelError, FORMAT_TAG, "Error setting time format");
    }
}

/* Builds the same single-row list for either display. The caller holds the GUI lock and passes a
   NULL callback for the back display, so a change is saved once. */
static VarItemList* scene_format_list(Widget* parent, uint8_t time_format, VarItemChangeCallback callback,
                                      void* context) {
    VarItemList* list = var_item_list_alloc(parent);
    /* The count of 2 is the length of time_settings_format_names and has to change with it. */
    VarItem* item = var_item_list_add_selector(list, "Time format", NULL, (const char**)time_settings_format_names,
                                               2, callback, context);
    var_item_set_value(item, time_format);
    return list;
}

static void scene_format_enter(void* context) {
    TimeSettingsApp* app = context;
    SettingsSceneFormat* data = time_settings_scene_data(app, SceneIdFormat);
    TimeSettings settings;
    time_get_settings(app->time, &settings);
    gui_lock(app->frame.gui);
    time_settings_push_location(app, "TIME FORMAT");
    data->front_list =
        scene_format_list(app->frame.front_scene_window, settings.time_format, scene_main_on_changed, app);
    data->back_list = scene_format_list(app->frame.back_scene_window, settings.time_format, NULL, NULL);
    gui_unlock(app->frame.gui);
}

static bool scene_format_event(SceneManagerEvent* event, void* context) {
    TimeSettingsApp* app = context;
    /* Back is the one event this scene handles, because scene_main_on_changed has already saved
       the choice by then. */
    if(event->type != SceneManagerEventTypeBack) return false;
    scene_manager_previous_scene(app->frame.scene_manager);
    return true;
}

static void scene_format_exit(void* context) {
    TimeSettingsApp* app = context;
    SettingsSceneFormat* data = time_settings_scene_data(app, SceneIdFormat);
    gui_lock(app->frame.gui);
    nav_bar_pop_location(app->frame.back_nav_bar);
    var_item_list_free(data->front_list);
    var_item_list_free(data->back_list);
    gui_unlock(app->frame.gui);
    data->front_list = NULL;
    data->back_list = NULL;
}

static const Scene time_settings_scene_menu = {
    .enter_callback = scene_menu_enter,
    .exit_callback = scene_menu_exit,
    .event_callback = scene_menu_event,
    .data_size = sizeof(SettingsSceneMenu),
};

static const Scene time_settings_scene_timezone = {
    .enter_callback = scene_timezone_enter,
    .exit_callback = scene_timezone_exit,
    .event_callback = scene_timezone_event,
    .data_size = sizeof(SettingsSceneTimezone),
};

static const Scene time_settings_scene_format = {
    .enter_callback = scene_format_enter,
    .exit_callback = scene_format_exit,
    .event_callback = scene_format_event,
    .data_size = sizeof(SettingsSceneFormat),
};

/* Designated indexes tie each scene to its id, so the order of the lines does not matter. */
static const Scene* const time_settings_scenes[SceneIdMax] = {
    [SceneIdMenu] = &time_settings_scene_menu,
    [SceneIdTimezone] = &time_settings_scene_timezone,
    [SceneIdFormat] = &time_settings_scene_format,
};

/* Serves two calls: with a descriptor it fills in the menu row and returns at once, and without
   one it runs the application until its event loop stops. */
int32_t time_settings_entry(void* arg) {
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, TIME_SETTINGS_APPID);
    if(desc) {
        kelo_string_set_str(desc->front_title, "Time");
        kelo_string_set_str(desc->back_title, "Time");
        kelo_string_set_str(desc->front_icon, "/ext/apps_assets/time_settings/images/clock_front_8x8.image");
        kelo_string_set_str(desc->back_icon, "/ext/apps_assets/time_settings/images/clock_back_11x11.image");
        return 0;
    }
    /* Zeroed memory, with the frame as first member, so the one pointer passed to
       settings_app_frame_init serves as both the frame's and the scenes' context. */
    TimeSettingsApp* app = calloc(1, sizeof(TimeSettingsApp));
    kelo_check(app);
    app->time = kelo_record_open(RECORD_TIME);
    const SettingsAppFrameConfig config = {
        .appid = TIME_SETTINGS_APPID,
        .scenes = time_settings_scenes,
        .scene_count = SceneIdMax,
        .input_queue_depth = TIME_SETTINGS_QUEUE_DEPTH,
        .event_queue_depth = TIME_SETTINGS_QUEUE_DEPTH,
        .header_text = "SETTINGS",
        .location = "TIME",
    };
    settings_app_frame_init(&app->frame, &config, app);
    /* Enters the menu before the loop starts, so the first screen is built by the time events are
       handled. */
    scene_manager_next_scene(app->frame.scene_manager, SceneIdMenu);
    /* No signal handler of its own: the loop's stops it on Exit and declines About-to-exit. */
    kelo_event_loop_run(app->frame.event_loop);
    /* Takes the signal callback off this thread before the frame, and the event loop it holds, is
       torn down, so a late signal cannot reach a loop that is gone. */
    kelo_thread_set_signal_callback(kelo_thread_get_current(), NULL, NULL);
    settings_app_frame_deinit(&app->frame);
    /* Closed only after the frame is down, since the scenes use the time service through
       app->time. */
    kelo_record_close(RECORD_TIME);
    free(app);
    return 0;
}
