/*
 * The frame every settings application is built on: its thread's event loop with an input and an
 * event queue, the scene manager, the records "desktop", "gui", "front_display" and "back_display",
 * a front window on the Main layer's front root and, on the back, a column with the navigation bar
 * above the back window.
 *
 * A member's record begins with a SettingsAppFrame; the member's scenes get the record as their
 * context. The entry of a member:
 *
 *     int32_t foo_settings_entry(void* arg) {
 *         SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, "foo_settings");
 *         if(desc) { fill desc; return 0; }        // the settings menu asks for the row
 *         FooSettings* app = calloc(...); settings_app_frame_init(&app->frame, &config, app);
 *         scene_manager_next_scene(app->frame.scene_manager, root);
 *         settings_app_frame_run(&app->frame);     // until the loader's Exit
 *         settings_app_frame_deinit(&app->frame); free(app); return 0;
 *     }
 *
 * Keys: the frame's Main-layer callback takes short Back only (queued, consumed), which becomes
 * scene_manager_handle_back_event on the application thread; other keys reach the scene's widgets
 * and the scene-level OK/Start callback. Custom events are uint32_t: 0 means about to exit (the
 * signal callback posts it; a member may choose another), the member's own start at 1.
 *
 * Queue puts on the GUI thread (input, widget and scene callbacks) never wait: the application
 * thread may itself be waiting for the GUI lock, so a full queue drops the item with a Warn line.
 * Puts from other threads wait for room; a failed put crashes.
 *
 * Application thread only, unless noted. A NULL frame, config, table or text crashes.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "back_display.h"
#include "desktop.h"
#include "flex_box.h"
#include "front_display.h"
#include "gui.h"
#include "kelo_event_loop.h"
#include "nav_bar.h"
#include "scene_manager.h"
#include "settings_app_descriptor.h"
#include "settings_title_scene.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The application id of the settings menu, where every member returns. */
#define SETTINGS_MENU_APPID "settings_menu"

/* The largest event record a member may choose. */
#define SETTINGS_APP_EVENT_MAX_SIZE 32U

/* Custom event of every member: the application is about to be replaced. */
#define SETTINGS_APP_EVENT_ABOUT_TO_EXIT 0U

/* The back column's look, where a member differs from the settings applications'. */
typedef struct {
    const char* header_image; /* the navigation bar's image */
    int32_t nav_bar_height;
    int32_t nav_bar_padding_left;
    int32_t nav_bar_padding_right;
    int32_t column_spacing; /* between the bar and the back window */
} SettingsAppFrameBackStyle;

typedef void (*SettingsAppEventRecordCallback)(const void* record, void* context);

typedef struct {
    const char* appid; /* the member's application id: the settings menu selects its row on return */
    const SceneArray* scenes;
    uint32_t scene_count;
    uint32_t input_queue_depth; /* 0 for 4 */
    uint32_t event_queue_depth; /* 0 for 4 */
    /* Bytes of an event record, 0 for a bare uint32_t; a larger record (at most
     * SETTINGS_APP_EVENT_MAX_SIZE) begins with its uint32_t event, and the frame's own posts zero the
     * rest. The record callback, if any, sees each record (with the scene context) on the application
     * thread before its event goes to the scene manager. */
    uint32_t event_size;
    SettingsAppEventRecordCallback event_record_callback;
    const char* header_text;    /* the navigation bar's title, or NULL; kept by pointer */
    const char* location;       /* the bar's first location, or NULL; kept by pointer */
    const SettingsAppFrameBackStyle* back_style;   /* NULL for the settings applications' */
    const SettingsTitleSceneConfig* title_scene;   /* for a member with a title card, or NULL */
    uint32_t about_to_exit_event;                  /* 0 for SETTINGS_APP_EVENT_ABOUT_TO_EXIT */
} SettingsAppFrameConfig;

typedef struct {
    KeloEventLoop* event_loop;
    KeloMessageQueue* input_queue; /* InputEvent */
    KeloMessageQueue* event_queue; /* uint32_t, or the member's records of event_size bytes */
    SceneManager* scene_manager;
    Desktop* desktop;
    Gui* gui;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Widget* front_scene_window;
    Widget* back_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    /* The frame's own state. */
    const char* appid;
    const SettingsTitleSceneConfig* title_scene;
    uint32_t about_to_exit_event; /* what the signal callback posts on AboutToExit */
    SettingsAppEventRecordCallback event_record_callback;
    void* scene_context;
    uint32_t scene_key_event; /* posted by the scene-level OK/Start callback */
} SettingsAppFrame;

/*
 * The entry rule: the descriptor when the settings menu asks for the row, NULL when the application is
 * to run. An argument text the loader passes to the application's own thread (appid) is not a
 * descriptor: it is ignored with a Warn line.
 */
SettingsAppDescriptor* settings_app_entry_descriptor(void* arg, const char* appid);

/* Builds the frame in the member's record; no scene is entered. */
void settings_app_frame_init(SettingsAppFrame* frame, const SettingsAppFrameConfig* config, void* scene_context);
/* Frees the scene manager (the current scene's exit runs), the windows, the records, the queues and
 * the loop, in that order. */
void settings_app_frame_deinit(SettingsAppFrame* frame);

/* Installs the frame's signal callback, runs the loop until Exit, removes the callback. */
void settings_app_frame_run(SettingsAppFrame* frame);

/* From a service thread, a timer or a signal: waits for room; a failed put crashes. */
void settings_app_frame_post_event(SettingsAppFrame* frame, uint32_t event);
/* From the GUI thread (widget callbacks): never waits; false (and a Warn line) when dropped. */
bool settings_app_frame_post_event_from_gui(SettingsAppFrame* frame, uint32_t event);

/* A scene's own OK/Start keys: from its enter until its exit, a short OK or Start posts the event
 * and is consumed. Takes the GUI lock. */
void settings_app_frame_add_scene_key_event(SettingsAppFrame* frame, uint32_t event);
void settings_app_frame_remove_scene_key_event(SettingsAppFrame* frame);

/* Shows or hides the navigation bar. Takes the GUI lock. */
void settings_app_frame_set_nav_bar_visible(SettingsAppFrame* frame, bool visible);

/* Asks the desktop for the settings menu with this member's row selected. */
void settings_app_frame_return_to_menu(SettingsAppFrame* frame);

#ifdef __cplusplus
}
#endif
