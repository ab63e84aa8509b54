/* Finish: the end of any run ("Well done!", and the cycles of an interval run), until Start or Back. */
#include "nolt_scene.h"

#include "anim_player.h"
#include "prompt_overlay.h"
#include "summary_label.h"

#include "nolt_app_i.h"

/* Shows a confetti animation with a summary label and a prompt, and plays a sound at entry. In an
   interval run the label gets the cycle count, and each prompt cycle switches what the label
   displays. There is no timeout: Start or a leave event finalizes the timer and then returns to
   the start scene. */
#define CONFETTI_ANIM_PATH "/ext/apps_assets/nolt/animations/finished_confetti_72x16.anim"
#define SOUND_COMPLETED_PATH "/ext/apps_assets/nolt/sounds/session_completed.snd"
#define SUMMARY_Y 5

typedef struct {
    AnimPlayer* front_anim;
    SummaryLabel* front_summary;
    PromptOverlay* front_prompt;
} NoltSceneFinishData;

/* GUI thread, lock held: each prompt cycle swaps the cycles and the message. */
static void finish_prompt_cycle(void* context) {
    /* The context is the label itself, not the application as in the other callbacks. */
    summary_label_switch_display(context);
}

static void finish_enter(void* context) {
    NoltApp* app = context;
    NoltSceneFinishData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdFinish);

    NoltTimerRunInfo info;
    /* The run info is still readable here because the timer is finalized only when the scene is
       left. */
    nolt_timer_get_run_info(app->nolt_timer, &info);

    gui_lock(app->gui);
    data->front_anim = anim_player_alloc(app->front_window);
    anim_player_set_source(data->front_anim, CONFETTI_ANIM_PATH);
    data->front_summary = summary_label_alloc(app->front_window);
    Widget* summary = summary_label_get_base(data->front_summary);
    widget_set_align(summary, AlignTopMid);
    widget_set_pos_y(summary, SUMMARY_Y);
    data->front_prompt = prompt_overlay_alloc(app->front_window);
    /* The prompt animates the label, so the label must exist before this call and outlive the
       prompt. */
    prompt_overlay_set_animation_target(data->front_prompt, summary);
    /* A run of another mode has no cycles to show: without the callback the label is not switched. */
    if(info.config.mode == NoltTimerModeInterval) {
        summary_label_set_cycles_count(data->front_summary, info.config.interval.cycles_count);
        prompt_overlay_set_callback(data->front_prompt, finish_prompt_cycle, data->front_summary);
    }
    nolt_add_start_key_input(app);
    gui_unlock(app->gui);

    audio_play_file(app->audio, SOUND_COMPLETED_PATH);
    nolt_start_transition(app);
}

static bool finish_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;

    /* Start counts as leaving here, since no scene follows this one. */
    bool leave = nolt_is_leave_event(event) ||
                 (event->type == SceneManagerEventTypeCustom && event->event == NoltCustomEventStartShortPressed);
    if(!leave) return false;
    /* Peers learn that the run is over from a newer NotStarted snapshot. */
    nolt_timer_finalize(app->nolt_timer);
    nolt_leave_to_start(app);
    return true;
}

static void finish_exit(void* context) {
    NoltApp* app = context;
    NoltSceneFinishData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdFinish);

    gui_lock(app->gui);
    nolt_remove_start_key_input(app);
    /* Freed in reverse order of creation: the prompt holds the label both as animation target and
       as callback context. */
    prompt_overlay_free(data->front_prompt);
    summary_label_free(data->front_summary);
    anim_player_free(data->front_anim);
    gui_unlock(app->gui);
    *data = (NoltSceneFinishData){0};
}

const Scene nolt_scene_finish = {
    .enter_callback = finish_enter,
    .exit_callback = finish_exit,
    .event_callback = finish_event,
    .data_size = sizeof(NoltSceneFinishData),
};
