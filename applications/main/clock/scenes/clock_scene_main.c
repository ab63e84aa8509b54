/* Main: the time beside the start menu (Start, Setup) on the front, the same menu on the back. */
#include "clock_app_i.h"

#include "anim_player.h"
#include "clock_view.h"
#include "kelo_check.h"
#include "menu.h"

#define START_MENU_ANIM_PATH "/ext/shared/animations/start_menu_31x16.anim"
/* Has to match the number of items added to the back menu, as both menus offer the same choices. */
#define START_MENU_OPTION_COUNT 2U
#define START_ICON_PATH "/ext/shared/images/start_11x11.image"
#define SETUP_ICON_PATH "/ext/shared/images/setup_11x11.image"
#define FADER_WIDTH 10

/* The press effect acts on the front window, which clock_build_windows names as the overlay's
   pressed widget. */
static const TransitionOverlayPreset clock_scene_main_start_transition = {
    .type = TransitionOverlayTypeMask,
    .blend_mode = TransitionOverlayBlendModeAdd,
    .timings = {100, 1000},
    .effect = TransitionOverlayEffectPress,
    .mask = {.file_path = "/ext/shared/animations/transition_select_72x16.anim"},
};

typedef struct {
    Widget* front_container;
    ClockView* view;
    Menu* back_menu;
} ClockSceneMainData;

/* GUI thread: the chosen item's index (Start 1, Setup 2) is the scene event. */
static void clock_scene_main_menu_callback(uint32_t index, void* context) {
    /* Only queues the choice. Changing the scene here would free the back menu from inside its own
       callback; the application thread does it once the event is taken from the queue. */
    clock_send_event(context, index);
}

static void clock_scene_main_enter(void* context) {
    Clock* clock = context;
    ClockSceneMainData* data = scene_manager_get_scene_data(clock->scene_manager, ClockSceneIdxMain);
    LocalTime now = time_get_local_time(clock->time);
    TimeSettings time_settings;
    time_get_settings(clock->time, &time_settings);

    gui_lock(clock->gui);
    /* One parent for everything on the front, so a single free in the exit callback removes it
       all. */
    data->front_container = widget_alloc(clock->front_window);
    data->view = clock_view_alloc(data->front_container);
    widget_set_align(clock_view_get_base(data->view), AlignLeftMid);
    /* Fixed to off whatever the saved setting says, which keeps the time narrow beside the menu. */
    clock_view_set_show_seconds(data->view, false);
    /* The start menu takes the room of the date here; the Clock scene shows it. */
    clock_view_set_show_date(data->view, false);
    /* Set before the time, as the hour's text depends on it. */
    clock_view_set_time_format(data->view, (TimeSettingTimeFormat)time_settings.time_format);
    clock_view_set_date_time(data->view, &now.dt);

    AnimMenu* menu = anim_menu_alloc(data->front_container);
    Widget* menu_base = anim_menu_get_base(menu);
    anim_menu_set_source(menu, START_MENU_ANIM_PATH, START_MENU_OPTION_COUNT);
    widget_set_align(menu_base, AlignRightMid);
    /* Allocated after the menu because it is aligned to the menu's left side. */
    OverlapFader* fader = overlap_fader_alloc(data->front_container);
    widget_set_width(overlap_fader_get_base(fader), FADER_WIDTH);
    overlap_fader_align_to(fader, menu_base, OverlapFaderSideLeft);

    /* The choice is reported by this menu alone: its items carry the callback, while the animated
       one on the front gets none. */
    data->back_menu = menu_alloc(clock->back_window);
    /* The item's index doubles as the event number, so it must equal the case that handles it in
       clock_scene_main_event. */
    menu_add_item(data->back_menu, "Start", NULL, START_ICON_PATH, ClockSceneEventStart, clock_scene_main_menu_callback,
                  clock);
    menu_add_item(data->back_menu, "Setup", NULL, SETUP_ICON_PATH, ClockSceneEventSetup, clock_scene_main_menu_callback,
                  clock);
    transition_overlay_start(clock->transition_overlay);
    gui_unlock(clock->gui);
}

static bool clock_scene_main_event(SceneManagerEvent* event, void* context) {
    Clock* clock = context;
    ClockSceneMainData* data = scene_manager_get_scene_data(clock->scene_manager, ClockSceneIdxMain);
    /* Refusing Back lets the press fall through to clock_input_queue_callback, which opens the
       applications menu. */
    if(event->type != SceneManagerEventTypeCustom) return false;

    switch(event->event) {
    case ClockEventTimerUpdate: {
        LocalTime now = time_get_local_time(clock->time);
        gui_lock(clock->gui);
        /* Seconds are off here, so the text changes once a minute although it is written on every
           tick. */
        clock_view_set_date_time(data->view, &now.dt);
        gui_unlock(clock->gui);
        return true;
    }
    case ClockSceneEventStart:
        gui_lock(clock->gui);
        /* The Clock scene's Back handling shows the bar again. */
        clock_set_nav_bar_visible(clock, false);
        transition_overlay_set_preset(clock->transition_overlay, &clock_scene_main_start_transition);
        /* Shown before the scene change so that it covers the swap; the Clock scene's enter
           callback then starts the transition. */
        transition_overlay_show(clock->transition_overlay);
        gui_unlock(clock->gui);
        scene_manager_next_scene(clock->scene_manager, ClockSceneIdxClock);
        return true;
    case ClockSceneEventSetup:
        gui_lock(clock->gui);
        /* The Setup scene pops this location on Back, so the two calls must stay paired or the bar
           would show a wrong path. */
        nav_bar_push_location(clock->nav_bar, "SETUP");
        gui_unlock(clock->gui);
        scene_manager_next_scene(clock->scene_manager, ClockSceneIdxSetup);
        return true;
    default:
        return false;
    }
}

static void clock_scene_main_exit(void* context) {
    Clock* clock = context;
    ClockSceneMainData* data = scene_manager_get_scene_data(clock->scene_manager, ClockSceneIdxMain);
    gui_lock(clock->gui);
    /* The container deletes the view, the animated menu and the fader with it. */
    widget_free(data->front_container);
    /* The back menu hangs under the back window, outside the front container, and needs its own
       free. */
    menu_free(data->back_menu);
    gui_unlock(clock->gui);
    /* The view is cleared along with its container, since it was deleted with it and the pointer
       no longer leads to a live widget. */
    data->front_container = NULL;
    data->view = NULL;
    data->back_menu = NULL;
}

const Scene clock_scene_main = {
    .enter_callback = clock_scene_main_enter,
    .exit_callback = clock_scene_main_exit,
    .event_callback = clock_scene_main_event,
    .data_size = sizeof(ClockSceneMainData),
};
