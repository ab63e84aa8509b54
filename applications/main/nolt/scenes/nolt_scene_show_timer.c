/* ShowTimer: the way in when the timer service asks to show a run; it hands over to the Timer scene. */
#include "nolt_scene.h"

#include "nolt_app_i.h"

static void show_timer_enter(void* context) {
    NoltApp* app = context;

    nolt_prepare_transition(app, NoltTransitionTypeAutomatic);
    if(scene_manager_search_and_switch_to_previous_scene(app->scene_manager, NoltAppSceneIdTimer)) return;

    nolt_show_timer_card(app);
    /* With show_timer_requested set the Timer scene does not start the run again. */
    scene_manager_replace_current_scene(app->scene_manager, NoltAppSceneIdTimer);
}

static bool show_timer_event(SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return false;
}

static void show_timer_exit(void* context) {
    (void)context;
}

const Scene nolt_scene_show_timer = {
    .enter_callback = show_timer_enter,
    .exit_callback = show_timer_exit,
    .event_callback = show_timer_event,
    .data_size = 0,
};
