/* Progress: between two periods of an interval run, how many periods are done. */
#include "nolt_scene.h"

#include "kelo_check.h"
#include "progress_counter.h"
#include "progress_view.h"

#include "nolt_app_i.h"
#include "nolt_app_utils.h"

/* Shows for two seconds how far an interval run has come, as a counter and a progress view, and
   then opens the Next scene; Start does so at once. The figures are worked out at entry from the
   index of the waiting period and do not change afterwards. A leave event stops the run and
   returns to the start scene. */
#define PROGRESS_SHOW_MS 2000U
#define PROGRESS_COUNTER_Y 3
#define PROGRESS_VIEW_FROM_Y (-6)
#define PROGRESS_VIEW_SLIDE_MS 300U

typedef struct {
    ProgressCounter* front_progress_counter;
    ProgressView* front_progress_view;
    RunLater* run_later;
} NoltSceneProgressData;

static void progress_timeout(void* context) {
    NoltApp* app = context;
    nolt_prepare_transition(app, NoltTransitionTypeAutomatic);
    scene_manager_next_scene(app->scene_manager, NoltAppSceneIdNext);
}

static void progress_enter(void* context) {
    NoltApp* app = context;
    NoltSceneProgressData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdProgress);

    NoltTimerRunInfo info;
    nolt_timer_get_run_info(app->nolt_timer, &info);
    kelo_check(info.config.mode == NoltTimerModeInterval);
    /* Periods are numbered from 0 with work and rest alternating, so work periods have even
       indexes and rests odd ones. */
    uint32_t index = info.current_interval_idx;
    uint32_t cycles = info.config.interval.cycles_count;
    /* Before a rest (or at the end) count the work periods done, before a work period the rests. */
    uint32_t done = index / 2U;
    /* Rests lie only between work periods, so 4 cycles have 3 of them. Before the work period with
       index 2, done is 2 / 2 = 1: one rest out of three. */
    uint32_t total = cycles - 1U;
    if(info.state == NoltTimerStateRest || info.state == NoltTimerStateIdle) {
        /* Adding one includes the work period just ended: before the rest with index 3, (3 + 1) /
           2 = 2 work periods of 4 are done. */
        done = (index + 1U) / 2U;
        total = cycles;
    }

    gui_lock(app->gui);
    data->front_progress_counter = progress_counter_alloc(app->front_window);
    Widget* counter = progress_counter_get_base(data->front_progress_counter);
    widget_set_align(counter, AlignTopMid);
    widget_set_pos_y(counter, PROGRESS_COUNTER_Y);
    progress_counter_set_values(data->front_progress_counter, done, total);
    data->front_progress_view = progress_view_alloc(app->front_window);
    Widget* view = progress_view_get_base(data->front_progress_view);
    widget_set_align(view, AlignBottomMid);
    /* Passes the period just ended, not the waiting one: with index 2 waiting this is 1. The
       signed cast lets index 0 become -1. */
    progress_view_set_progress(data->front_progress_view, (int32_t)index - 1, cycles, false);
    animate_pos_y(view, PROGRESS_VIEW_FROM_Y, 0, PROGRESS_VIEW_SLIDE_MS);
    nolt_add_start_key_input(app);
    gui_unlock(app->gui);

    /* Started after the widgets are built, so the two seconds do not include the setup. */
    data->run_later = run_later(app->event_loop, progress_timeout, app, PROGRESS_SHOW_MS);
    nolt_start_transition(app);
}

static bool progress_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;

    if(nolt_is_leave_event(event)) {
        /* The next period waits paused in the service: leaving ends the run, as it does from Next. */
        nolt_timer_stop(app->nolt_timer);
        nolt_leave_to_start(app);
        return true;
    }
    if(event->type == SceneManagerEventTypeCustom && event->event == NoltCustomEventStartShortPressed) {
        /* Leads to the same scene as the timeout; only the transition tells a skip from the
           automatic change. */
        nolt_prepare_transition(app, NoltTransitionTypeSkip);
        scene_manager_next_scene(app->scene_manager, NoltAppSceneIdNext);
        return true;
    }
    return false;
}

static void progress_exit(void* context) {
    NoltApp* app = context;
    NoltSceneProgressData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdProgress);

    /* Cancelled first, since a late timeout would open Next from a scene that is no longer this
       one. */
    run_later_cancel(data->run_later);
    gui_lock(app->gui);
    nolt_remove_start_key_input(app);
    progress_view_free(data->front_progress_view);
    progress_counter_free(data->front_progress_counter);
    gui_unlock(app->gui);
    *data = (NoltSceneProgressData){0};
}

const Scene nolt_scene_progress = {
    .enter_callback = progress_enter,
    .exit_callback = progress_exit,
    .event_callback = progress_event,
    .data_size = sizeof(NoltSceneProgressData),
};
