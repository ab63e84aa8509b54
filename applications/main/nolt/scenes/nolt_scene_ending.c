/* Ending: after the last period of an interval run, the summary of the cycles and a closing animation. */
#include "nolt_scene.h"

#include "anim_player.h"
#include "kelo_check.h"
#include "summary_view.h"

#include "nolt_app_i.h"
#include "nolt_app_utils.h"

/* Closes an interval run in two stages: a summary of the cycles slides in, and once it reports
   completion, an animation that was prepared hidden and paused is shown and started. The last
   frame of that animation posts a custom event, on which the event handler moves on to the Finish
   scene. Start goes there at once, and a leave event returns to the start scene. The GUI callbacks
   only touch widgets or post events; scene changes are left to the event handler. */
#define ENDING_ANIM_PATH "/ext/apps_assets/nolt/animations/nolt_ending_72x16.anim"
/* The summary moves from y offset -6 to 0, its centred place, within 500 ms. */
#define SUMMARY_FROM_Y (-6)
#define SUMMARY_SLIDE_MS 500U

typedef struct {
    SummaryView* front_summary;
    AnimPlayer* front_anim;
} NoltSceneEndingData;

typedef struct {
    NoltApp* app;
    AnimPlayer* anim;
} NoltSceneEndingContext;

/* GUI thread, lock held: the summary is complete, the closing animation follows. */
static void ending_summary_completed(void* context) {
    AnimPlayer* anim = context;
    widget_set_visible(anim_player_get_base(anim), true);
    anim_player_start(anim);
}

/* GUI thread, lock held. */
static void ending_anim_frame(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context) {
    (void)player;
    NoltApp* app = context;
    /* A finished frame that also carries the error flag posts nothing: the scene then stays until
       Start or a leave event. */
    if((frame->flags & AnimFileFrameFlagFinished) && !(frame->flags & AnimFileFrameFlagError)) {
        nolt_send_custom_event(app, NoltCustomEventAnimationCompleted);
    }
}

static void ending_enter(void* context) {
    NoltApp* app = context;
    NoltSceneEndingData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdEnding);

    NoltTimerRunInfo info;
    nolt_timer_get_run_info(app->nolt_timer, &info);
    /* The cycle count read below belongs to the interval settings, so a run of another mode must
       not get here. */
    kelo_check(info.config.mode == NoltTimerModeInterval);

    gui_lock(app->gui);
    data->front_anim = anim_player_alloc(app->front_window);
    Widget* anim = anim_player_get_base(data->front_anim);
    anim_player_set_source(data->front_anim, ENDING_ANIM_PATH);
    /* Once, so that its end can be seen. */
    anim_player_set_section(data->front_anim, AnimFilePlayFlagNone, "default");
    /* Held back until the summary completes; left running, the animation could reach its end
       unseen and move to Finish too early. */
    anim_player_pause(data->front_anim);
    widget_set_visible(anim, false);
    anim_player_set_frame_callback(data->front_anim, ending_anim_frame, app);

    data->front_summary = summary_view_alloc(app->front_window);
    Widget* summary = summary_view_get_base(data->front_summary);
    widget_set_align(summary, AlignCenter);
    /* The animation is the callback's context, so it has to be allocated before the summary. */
    summary_view_set_completed_callback(data->front_summary, ending_summary_completed, data->front_anim);
    summary_view_set_cycles_count(data->front_summary, info.config.interval.cycles_count);
    animate_pos_y(summary, SUMMARY_FROM_Y, 0, SUMMARY_SLIDE_MS);
    nolt_add_start_key_input(app);
    gui_unlock(app->gui);

    nolt_start_transition(app);
}

static bool ending_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;

    if(nolt_is_leave_event(event)) {
        nolt_leave_to_start(app);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case NoltCustomEventAnimationCompleted:
        /* Both ways to Finish differ only in the transition, which is prepared before the scene
           change. */
        nolt_prepare_transition(app, NoltTransitionTypeEnding);
        scene_manager_next_scene(app->scene_manager, NoltAppSceneIdFinish);
        return true;
    case NoltCustomEventStartShortPressed:
        nolt_prepare_transition(app, NoltTransitionTypeSkip);
        scene_manager_next_scene(app->scene_manager, NoltAppSceneIdFinish);
        return true;
    default:
        return false;
    }
}

static void ending_exit(void* context) {
    NoltApp* app = context;
    NoltSceneEndingData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdEnding);

    gui_lock(app->gui);
    nolt_remove_start_key_input(app);
    /* The summary goes first, because its callback points at the animation. */
    summary_view_free(data->front_summary);
    anim_player_free(data->front_anim);
    gui_unlock(app->gui);
    *data = (NoltSceneEndingData){0};
}

const Scene nolt_scene_ending = {
    .enter_callback = ending_enter,
    .exit_callback = ending_exit,
    .event_callback = ending_event,
    .data_size = sizeof(NoltSceneEndingData),
};
