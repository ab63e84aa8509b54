/* Overview: the plan of an interval run (work and rest lengths) for a moment before the timer starts. */
#include "nolt_scene.h"

#include "anim_player.h"
#include "kelo_check.h"
#include "overview_label.h"

#include "nolt_app_i.h"
#include "nolt_app_utils.h"
#include "nolt_scene_overview.h"

/* Shows the work and rest minutes of an interval preset over a looping background, and goes on to
   the Timer scene after 2.25 seconds. The plan is a static copy that has to be set before the
   scene is entered. Start and OK are posted from the GUI thread as custom events and cut the wait
   short; Back and the return-to-start event lead the other way. The delayed call belongs to one
   stay in the scene and is cancelled on exit. */
#define OVERVIEW_BG_ANIM_PATH "/ext/apps_assets/nolt/animations/overview_72x16.anim"
#define OVERVIEW_SHOW_MS 2250U
#define MS_PER_MINUTE 60000U

/* The preset the Start scene read; one application instance runs at a time. */
static NoltTimerPreset overview_preset;

void nolt_scene_overview_set_preset(const NoltTimerPreset* preset) {
    kelo_check(preset);
    /* Copied whole, so the caller's preset may go out of scope before the scene is entered. */
    overview_preset = *preset;
}

typedef struct {
    AnimPlayer* front_bg_anim;
    OverviewLabel* front_overview_label;
    RunLater* run_later;
} NoltSceneOverviewData;

/* GUI thread, lock held. */
static bool overview_input(const InputEvent* event, void* context) {
    NoltApp* app = context;
    /* Other press types and keys, Back among them, are reported as not handled, so that they stay
       available elsewhere. */
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyOk) {
        nolt_send_custom_event(app, NoltCustomEventOkShortPressed);
        return true;
    }
    if(event->key == InputKeyStart) {
        nolt_send_custom_event(app, NoltCustomEventStartShortPressed);
        return true;
    }
    return false;
}

static void overview_timeout(void* context) {
    NoltApp* app = context;
    /* Runs from the application's event loop and can change scenes directly, where the key
       callback has to post an event. */
    nolt_prepare_transition(app, NoltTransitionTypeAutomatic);
    scene_manager_next_scene(app->scene_manager, NoltAppSceneIdTimer);
}

static void overview_enter(void* context) {
    NoltApp* app = context;
    NoltSceneOverviewData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdOverview);

    const NoltTimerPreset* preset = &overview_preset;
    /* Checked before the interval lengths are read. */
    kelo_check(preset->timer_config.mode == NoltTimerModeInterval);

    gui_lock(app->gui);
    data->front_bg_anim = anim_player_alloc(app->front_window);
    anim_player_set_source(data->front_bg_anim, OVERVIEW_BG_ANIM_PATH);
    anim_player_set_section(data->front_bg_anim, AnimFilePlayFlagLoop, "default");
    data->front_overview_label = overview_label_alloc(app->front_window);
    /* Integer division gives whole minutes, rounded down: 1500000 ms is shown as 25, 90000 ms as
       1. */
    overview_label_set_intervals(data->front_overview_label, preset->timer_config.interval.work_time_ms / MS_PER_MINUTE,
                                 preset->timer_config.interval.rest_time_ms / MS_PER_MINUTE);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), overview_input, app);
    gui_unlock(app->gui);

    /* The wait is armed last, once the widgets and the key callback are in place. */
    data->run_later = run_later(app->event_loop, overview_timeout, app, OVERVIEW_SHOW_MS);
    nolt_start_transition(app);
}

static bool overview_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;

    if(event->type == SceneManagerEventTypeBack) {
        /* Only the transition is chosen here; returning false leaves the step back to the scene
           manager. */
        nolt_prepare_transition(app, NoltTransitionTypeDefault);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;

    switch(event->event) {
    case NoltCustomEventStartShortPressed:
    case NoltCustomEventOkShortPressed:
        nolt_prepare_transition(app, NoltTransitionTypeSkip);
        scene_manager_next_scene(app->scene_manager, NoltAppSceneIdTimer);
        return true;
    case NoltCustomEventReturnToStart:
        nolt_prepare_transition(app, NoltTransitionTypeAutomatic);
        /* Unlike Back, this event makes the scene change itself, and a failed return is treated as
           fatal. */
        kelo_check(nolt_return_to_start_scene(app));
        return true;
    default:
        return false;
    }
}

static void overview_exit(void* context) {
    NoltApp* app = context;
    NoltSceneOverviewData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdOverview);

    /* A call still pending after exit would open the Timer scene from whichever scene is then
       current. */
    run_later_cancel(data->run_later);
    gui_lock(app->gui);
    /* Removed under the lock, so no key is being handled while the widgets are freed. */
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), overview_input);
    overview_label_free(data->front_overview_label);
    anim_player_free(data->front_bg_anim);
    gui_unlock(app->gui);
    *data = (NoltSceneOverviewData){0};
}

const Scene nolt_scene_overview = {
    .enter_callback = overview_enter,
    .exit_callback = overview_exit,
    .event_callback = overview_event,
    .data_size = sizeof(NoltSceneOverviewData),
};
