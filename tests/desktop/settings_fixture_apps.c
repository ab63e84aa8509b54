/*
 * Two settings applications and a debug probe that exercise the settings frame. Both settings
 * applications share fixture_entry, which either fills in a descriptor for the menu's row or runs
 * the frame with a single scene. Entering the scene builds widgets for both displays, its event
 * callback handles Back and one custom event, and leaving it frees the widgets. Widget work is
 * done under the GUI lock, and a menu choice crosses from the GUI thread to the application thread
 * as a posted event.
 */
#include "settings_fixture_apps.h"

#include <stdio.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "label.h"
#include "menu.h"
#include "settings_app_frame.h"
#include "status_view.h"

#define TAG "SettingsFixture"

enum {
    /* Serves both scenes: a key press raises it in One, a chosen menu row in Two. */
    FixtureEventKey = 1,
};

/* Index 0 is the front display and index 1 the back. A run uses either views or menus, since each
   application has just one scene. */
typedef struct {
    SettingsAppFrame frame;
    const char* name;
    uint32_t presses;
    StatusView* views[2];
    Menu* menus[2];
} FixtureApp;

static void fixture_one_enter(void* context) {
    FixtureApp* app = context;
    /* Key presses now arrive in fixture_one_event as FixtureEventKey; fixture_one_exit takes this
       registration back. */
    settings_app_frame_add_scene_key_event(&app->frame, FixtureEventKey);
    gui_lock(app->frame.gui);
    app->views[0] = status_view_alloc(app->frame.front_scene_window);
    app->views[1] = status_view_alloc(app->frame.back_scene_window);
    for(size_t side = 0; side < 2; side++) {
        status_view_set_icon(app->views[side], side == 0 ? "/ext/apps_assets/settings/images/info_front_7x7.image"
                                                         : "/ext/apps_assets/settings/images/error_back_11x11.image");
        status_view_set_header(app->views[side], "ONE");
        status_view_set_additional_text(app->views[side], "0");
    }
    gui_unlock(app->frame.gui);
}

/* True marks the event as handled. Custom events with another number, and other event types, are
   left to the caller with false. */
static bool fixture_one_event(SceneManagerEvent* event, void* context) {
    FixtureApp* app = context;
    if(event->type == SceneManagerEventTypeBack) {
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != FixtureEventKey) return false;
    app->presses++;
    gui_lock(app->frame.gui);
    for(size_t side = 0; side < 2; side++) {
        /* Room for the largest count: 4294967295 has 10 digits, and with the terminator that makes
           11 bytes. */
        char text[12];
        snprintf(text, sizeof(text), "%lu", (unsigned long)app->presses);
        status_view_set_additional_text(app->views[side], text);
    }
    gui_unlock(app->frame.gui);
    return true;
}

static void fixture_one_exit(void* context) {
    FixtureApp* app = context;
    /* The key event is removed before the views it updates are freed. */
    settings_app_frame_remove_scene_key_event(&app->frame);
    gui_lock(app->frame.gui);
    status_view_free(app->views[0]);
    status_view_free(app->views[1]);
    gui_unlock(app->frame.gui);
}

/* GUI thread. */
static void fixture_two_item_callback(uint32_t index, void* context) {
    (void)index;
    FixtureApp* app = context;
    /* Only posts and returns, because a wait here would hold up the GUI thread. The row index is
       dropped, so every row has the same effect. */
    settings_app_frame_post_event_from_gui(&app->frame, FixtureEventKey);
}

static void fixture_two_enter(void* context) {
    FixtureApp* app = context;
    static const char* const rows[] = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"};
    gui_lock(app->frame.gui);
    app->menus[0] = menu_alloc(app->frame.front_scene_window);
    app->menus[1] = menu_alloc(app->frame.back_scene_window);
    for(uint32_t row = 0; row < sizeof(rows) / sizeof(rows[0]); row++) {
        /* Only the front menu carries the callback. The back menu has the same rows with none, so
           one choice posts one event, not two. */
        menu_add_item(app->menus[0], rows[row], NULL, "/ext/apps_assets/settings/images/info_front_7x7.image", row,
                      fixture_two_item_callback, app);
        menu_add_item(app->menus[1], rows[row], NULL, "/ext/apps_assets/settings/images/error_back_11x11.image", row,
                      NULL, NULL);
    }
    gui_unlock(app->frame.gui);
}

static bool fixture_two_event(SceneManagerEvent* event, void* context) {
    FixtureApp* app = context;
    if(event->type == SceneManagerEventTypeBack) {
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != FixtureEventKey) return false;
    /* A slow blocking call (a service busy for 2 s), then the GUI lock, as a settings page that asks
     * a service and shows the answer. */
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Two: waiting");
    /* The wait happens before the lock is taken, so the GUI can go on drawing and moving the
       focus. Keys pile up meanwhile: the settings test sends six Backs in this time and expects
       two "Input queue full" messages. */
    kelo_delay_ms(2000);
    /* Taking the lock after the wait is the point of this step: the log line below appears only if
       the thread gets it. The first choice logs "went on (1)". */
    gui_lock(app->frame.gui);
    app->presses++;
    gui_unlock(app->frame.gui);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Two: went on (%lu)", (unsigned long)app->presses);
    return true;
}

static void fixture_two_exit(void* context) {
    FixtureApp* app = context;
    gui_lock(app->frame.gui);
    menu_free(app->menus[0]);
    menu_free(app->menus[1]);
    gui_unlock(app->frame.gui);
}

static const Scene fixture_one_scene = {
    .enter_callback = fixture_one_enter,
    .exit_callback = fixture_one_exit,
    .event_callback = fixture_one_event,
};
static const Scene fixture_two_scene = {
    .enter_callback = fixture_two_enter,
    .exit_callback = fixture_two_exit,
    .event_callback = fixture_two_event,
};
static const Scene* const fixture_one_scenes[] = {&fixture_one_scene};
static const Scene* const fixture_two_scenes[] = {&fixture_two_scene};

/* Called in two ways. With a row descriptor in arg it only fills in titles and icons and starts
   nothing; otherwise it runs the application until the frame's loop ends. A plain text argument
   counts as the second case, as the settings test checks with "x". */
static int32_t fixture_entry(void* arg, const char* appid, const char* title, const Scene* const* scenes) {
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, appid);
    if(desc) {
        kelo_string_set_str(desc->front_title, title);
        kelo_string_set_str(desc->back_title, title);
        kelo_string_set_str(desc->front_icon, "/ext/apps_assets/settings/images/info_front_7x7.image");
        kelo_string_set_str(desc->back_icon, "/ext/apps_assets/settings/images/error_back_11x11.image");
        return 0;
    }
    /* Zeroed memory makes the press count start at 0. */
    FixtureApp* app = calloc(1, sizeof(FixtureApp));
    kelo_check(app);
    /* The scene count must match the arrays above, which hold one entry each, so 0 is the only
       valid scene index. */
    const SettingsAppFrameConfig config = {.appid = appid, .scenes = scenes, .scene_count = 1, .location = title};
    settings_app_frame_init(&app->frame, &config, app);
    /* The scene is entered before the loop starts, so its widgets exist when the first event is
       handled. */
    scene_manager_next_scene(app->frame.scene_manager, 0);
    settings_app_frame_run(&app->frame);
    /* The frame is embedded in app, so it has to be taken down before the memory is freed. */
    settings_app_frame_deinit(&app->frame);
    free(app);
    return 0;
}

int32_t settings_fixture_one_entry(void* arg) {
    return fixture_entry(arg, "fixture_one", "ONE", fixture_one_scenes);
}

int32_t settings_fixture_two_entry(void* arg) {
    return fixture_entry(arg, "fixture_two", "TWO", fixture_two_scenes);
}

int32_t settings_fixture_debug_app(void* arg) {
    (void)arg;
    /* Counted before this application opens the GUI record, so its own hold is not included. The
       test compares these lines between starts: equal numbers mean that the menu and the list
       released what they had opened. */
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Holders: desktop %u gui %u front_display %u back_display %u",
                          (unsigned)kelo_record_get_holders_count(RECORD_DESKTOP),
                          (unsigned)kelo_record_get_holders_count(RECORD_GUI),
                          (unsigned)kelo_record_get_holders_count(RECORD_FRONT_DISPLAY),
                          (unsigned)kelo_record_get_holders_count(RECORD_BACK_DISPLAY));
    Gui* gui = kelo_record_open(RECORD_GUI);
    KeloEventLoop* loop = kelo_event_loop_alloc();
    gui_lock(gui);
    Label* label = label_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    label_set_text(label, kelo_thread_get_appid(kelo_thread_get_current_id()));
    gui_unlock(gui);
    kelo_event_loop_run(loop);
    /* Released in reverse: the label under the lock, then the loop, and last the record that the
       GUI pointer came from. */
    gui_lock(gui);
    label_free(label);
    gui_unlock(gui);
    kelo_event_loop_free(loop);
    kelo_record_close(RECORD_GUI);
    return 0;
}
