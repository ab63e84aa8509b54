/* Next: between two periods of an interval run, the invitation to start the next one with Start. */
#include "nolt_scene.h"

#include "anim_player.h"
#include "flex_box.h"
#include "kelo_check.h"
#include "label.h"
#include "progress_view.h"
#include "prompt_overlay.h"

#include "nolt_app_i.h"

// Invites the user to start the waiting period: a row with "Start", an arrow and the coloured name
// of the period, and the progress of the run below it. The timer's run info is read once at entry;
// its state picks the row's preset and is kept to pick the transition later. Start returns to the
// Timer scene already in the scene history, while a leave event stops the run first. There is no
// timeout, so the scene waits until one of these comes.
#define NEXT_ROW_Y 3
#define NEXT_ROW_SPACING 2

// Indexes the preset table; the last value only gives its size.
typedef enum {
    NoltSceneNextPresetIdWork = 0,
    NoltSceneNextPresetIdRest = 1,
    NoltSceneNextPresetIdMax = 2,
} NoltSceneNextPresetId;

// What differs between the two invitations; the word "Start" and the layout are common to both.
typedef struct {
    const char* arrow_anim_path;
    const char* label_text;
    Color label_color;
} NoltSceneNextPreset;

// clang-format off
static const NoltSceneNextPreset nolt_scene_next_presets[NoltSceneNextPresetIdMax] = {
    [NoltSceneNextPresetIdWork] = {"/ext/apps_assets/nolt/animations/arrow_red_5x5.anim", "NOLT",
                                   {.r = 255, .g = 60, .b = 74, .a = 255}},
    [NoltSceneNextPresetIdRest] = {"/ext/apps_assets/nolt/animations/arrow_green_5x5.anim", "REST",
                                   {.r = 10, .g = 233, .b = 116, .a = 255}},
};
// clang-format on

typedef struct {
    PromptOverlay* front_prompt;
    FlexBox* front_flex;
    ProgressView* front_progress_view;
    // The state seen at entry, so that the transition chosen on Start agrees with the period named
    // in the row.
    NoltTimerState timer_state;
} NoltSceneNextData;

static void next_enter(void* context) {
    NoltApp* app = context;
    NoltSceneNextData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdNext);

    NoltTimerRunInfo info;
    nolt_timer_get_run_info(app->nolt_timer, &info);
    kelo_check(info.config.mode == NoltTimerModeInterval);
    // The choice below takes everything but Work as Rest; this check keeps an idle timer from
    // being shown as "REST".
    kelo_check(info.state == NoltTimerStateWork || info.state == NoltTimerStateRest);
    const NoltSceneNextPreset* preset =
        &nolt_scene_next_presets[info.state == NoltTimerStateWork ? NoltSceneNextPresetIdWork
                                                                  : NoltSceneNextPresetIdRest];
    data->timer_state = info.state;

    gui_lock(app->gui);
    data->front_flex = flex_box_alloc(app->front_window);
    flex_box_set_flow(data->front_flex, FlexBoxFlowRow);
    flex_box_set_align(data->front_flex, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(data->front_flex, NEXT_ROW_SPACING);
    Widget* row = flex_box_get_base(data->front_flex);
    widget_set_size_content(row);
    widget_set_align(row, AlignTopMid);
    widget_set_pos_y(row, NEXT_ROW_Y);
    // The labels and the arrow are created in reading order and need no field in the scene data,
    // since they are the row's children.
    Label* start_label = label_alloc(row);
    label_set_text(start_label, "Start");
    AnimPlayer* arrow = anim_player_alloc(row);
    widget_set_size_content(anim_player_get_base(arrow));
    anim_player_set_source(arrow, preset->arrow_anim_path);
    Label* period_label = label_alloc(row);
    label_set_text(period_label, preset->label_text);
    label_set_text_color(period_label, preset->label_color);

    data->front_progress_view = progress_view_alloc(app->front_window);
    widget_set_align(progress_view_get_base(data->front_progress_view), AlignBottomMid);
    // The waiting period's index less one is the period just ended: index 3 gives 2. The cast
    // comes before the subtraction, so index 0 would give -1 and not a huge unsigned number.
    progress_view_set_progress(data->front_progress_view, (int32_t)info.current_interval_idx - 1,
                               info.config.interval.cycles_count, true);

    data->front_prompt = prompt_overlay_alloc(app->front_window);
    // The prompt animates the whole row, which therefore has to be freed after it.
    prompt_overlay_set_animation_target(data->front_prompt, row);
    nolt_add_start_key_input(app);
    gui_unlock(app->gui);

    nolt_start_transition(app);
}

static bool next_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;
    NoltSceneNextData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdNext);

    if(nolt_is_leave_event(event)) {
        // The next period is still waiting in the timer, so the run is stopped before the scene is
        // left.
        nolt_timer_stop(app->nolt_timer);
        nolt_leave_to_start(app);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == NoltCustomEventStartShortPressed) {
        // Prepared before the switch, because a scene's entry is where the transition is started.
        nolt_prepare_transition(app, data->timer_state == NoltTimerStateWork ? NoltTransitionTypeWork
                                                                             : NoltTransitionTypeRest);
        /* The Timer scene's entry sends Start, which resumes the waiting period. */
        kelo_check(scene_manager_search_and_switch_to_previous_scene(app->scene_manager, NoltAppSceneIdTimer));
    }
    // Other custom events are consumed too, without any effect.
    return true;
}

static void next_exit(void* context) {
    NoltApp* app = context;
    NoltSceneNextData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdNext);

    gui_lock(app->gui);
    nolt_remove_start_key_input(app);
    prompt_overlay_free(data->front_prompt);
    progress_view_free(data->front_progress_view);
    /* The row deletes its labels and the arrow with it. */
    flex_box_free(data->front_flex);
    gui_unlock(app->gui);
    *data = (NoltSceneNextData){0};
}

const Scene nolt_scene_next = {
    .enter_callback = next_enter,
    .exit_callback = next_exit,
    .event_callback = next_event,
    .data_size = sizeof(NoltSceneNextData),
};
