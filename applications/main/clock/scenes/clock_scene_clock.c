/* Clock: the time (with the saved date and seconds choices) on the front, mirrored on the back. */
#include "clock_app_i.h"

#include "clock_view.h"
#include "display_mirror.h"

/* An opaque black cover for the way back to the menu. The way in uses the mask preset of the Main
   scene. */
static const TransitionOverlayPreset clock_scene_clock_back_transition = {
    .type = TransitionOverlayTypeColor,
    .blend_mode = TransitionOverlayBlendModeNormal,
    .timings = {200, 200},
    .effect = TransitionOverlayEffectNone,
    .mask = {.color = {.b = 0, .g = 0, .r = 0, .a = 0xFF}},
};

typedef struct {
    ClockView* view;
    MirrorCard* card;
} ClockSceneClockData;

static void clock_scene_clock_enter(void* context) {
    Clock* clock = context;
    ClockSceneClockData* data = scene_manager_get_scene_data(clock->scene_manager, ClockSceneIdxClock);
    TimeSettings time_settings;
    /* The settings and the time are read before the GUI lock is taken, which keeps the locked part
       short. */
    time_get_settings(clock->time, &time_settings);
    LocalTime now = time_get_local_time(clock->time);

    gui_lock(clock->gui);
    data->view = clock_view_alloc(clock->front_window);
    widget_set_align(clock_view_get_base(data->view), AlignCenter);
    /* The date, seconds and format choices come before the time, because clock_view_set_date_time
       builds its texts from them. */
    clock_view_set_show_date(data->view, clock->settings.show_date);
    clock_view_set_show_seconds(data->view, clock->settings.show_seconds);
    clock_view_set_time_format(data->view, (TimeSettingTimeFormat)time_settings.time_format);
    clock_view_set_date_time(data->view, &now.dt);

    data->card = mirror_card_alloc(clock->back_window);
    Widget* card = mirror_card_get_base(data->card);
    widget_set_align(card, AlignCenter);
    widget_set_margin(card, 0, 0, 2, 2);
    mirror_card_set_header_text(data->card, "CLOCK");
    mirror_card_set_show_footer(data->card, false);
    /* Started only when the new widgets are in place. When the menu opened this scene, its Start
       step had already shown the overlay, so the change of widgets happened beneath it. */
    transition_overlay_start(clock->transition_overlay);
    gui_unlock(clock->gui);
}

static bool clock_scene_clock_event(SceneManagerEvent* event, void* context) {
    Clock* clock = context;
    ClockSceneClockData* data = scene_manager_get_scene_data(clock->scene_manager, ClockSceneIdxClock);

    /* The view rewrites its labels on every tick, so a new second or minute appears without
       tracking what was shown last. */
    if(event->type == SceneManagerEventTypeCustom && event->event == ClockEventTimerUpdate) {
        LocalTime now = time_get_local_time(clock->time);
        gui_lock(clock->gui);
        clock_view_set_date_time(data->view, &now.dt);
        gui_unlock(clock->gui);
        return true;
    }
    if(event->type == SceneManagerEventTypeBack) {
        gui_lock(clock->gui);
        clock_set_nav_bar_visible(clock, true);
        transition_overlay_set_preset(clock->transition_overlay, &clock_scene_clock_back_transition);
        transition_overlay_show(clock->transition_overlay);
        /* The lock is released before the scene change, since the exit and enter callbacks take it
           themselves. */
        gui_unlock(clock->gui);
        /* Opened with --skip-menu the clock is the first scene: Back then opens the menu. */
        if(scene_manager_has_previous_scene(clock->scene_manager, ClockSceneIdxMain)) {
            scene_manager_previous_scene(clock->scene_manager);
        } else {
            /* Replacing instead of adding a scene leaves no clock beneath the menu, so a further
               Back there leaves the application rather than returning here. */
            scene_manager_replace_current_scene(clock->scene_manager, ClockSceneIdxMain);
        }
        /* Tells the caller that Back was used. With false, clock_input_queue_callback could hand
           over to the applications menu. */
        return true;
    }
    return false;
}

/* Frees both displays' widgets under one lock, so the GUI thread never draws with only one of them
   gone. */
static void clock_scene_clock_exit(void* context) {
    Clock* clock = context;
    ClockSceneClockData* data = scene_manager_get_scene_data(clock->scene_manager, ClockSceneIdxClock);
    gui_lock(clock->gui);
    clock_view_free(data->view);
    mirror_card_free(data->card);
    gui_unlock(clock->gui);
    /* The block belongs to the scene manager, so the pointers are cleared to leave nothing stale
       for a later entry. */
    data->view = NULL;
    data->card = NULL;
}

const Scene clock_scene_clock = {
    .enter_callback = clock_scene_clock_enter,
    .exit_callback = clock_scene_clock_exit,
    .event_callback = clock_scene_clock_event,
    .data_size = sizeof(ClockSceneClockData),
};
