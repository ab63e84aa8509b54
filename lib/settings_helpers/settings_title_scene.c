/*
 * Shows a title card on the front and back windows until the open event moves on to the next
 * scene. Enter builds both cards and starts a timer, the timer callback replays the front card's
 * background, the event handler answers the frame's custom events, and exit takes the same objects
 * down. They share one SettingsTitleScene record, which the scene manager keeps and hands out by
 * scene id. Every call on a card is made under the GUI lock.
 */
#include "settings_title_scene.h"

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "settings_app_frame.h"

#define SETTINGS_TITLE_FIRST_BACKGROUND_MS 1000U
#define SETTINGS_TITLE_BACKGROUND_PERIOD_MS 5000U

static SettingsTitleScene* settings_title_scene_data(SettingsAppFrame* frame) {
    return scene_manager_get_scene_data(frame->scene_manager, frame->title_scene->scene_id);
}

static void settings_title_scene_timer_callback(void* context) {
    SettingsAppFrame* frame = context;
    SettingsTitleScene* data = settings_title_scene_data(frame);
    gui_lock(frame->gui);
    anim_title_card_run_background_anim(data->front_card);
    gui_unlock(frame->gui);
    /* The first tick comes 1000 ms after entry and starts the timer again with 5000 ms, so ticks
       fall at about 1 s, 6 s and 11 s; later ticks leave the period alone. */
    if(data->is_timer_initial_run) {
        data->is_timer_initial_run = false;
        kelo_event_loop_timer_start(data->timer, kelo_ms_to_ticks(SETTINGS_TITLE_BACKGROUND_PERIOD_MS));
    }
}

static void settings_title_scene_on_enter(void* context) {
    SettingsAppFrame* frame = context;
    const SettingsTitleSceneConfig* config = frame->title_scene;
    /* Checked before settings_title_scene_data, which reads title_scene to find the scene id. */
    kelo_check(config);
    SettingsTitleScene* data = settings_title_scene_data(frame);
    /* Called before gui_lock because it takes the GUI lock itself. */
    settings_app_frame_add_scene_key_event(frame, config->open_event);

    gui_lock(frame->gui);
    data->front_card = anim_title_card_alloc(frame->front_scene_window);
    anim_title_card_set_title(data->front_card, config->title);
    anim_title_card_set_icon(data->front_card, config->front_icon);
    anim_title_card_run_icon_anim(data->front_card, data->is_not_first_enter ? "steady" : "enter");
    data->back_card = title_card_alloc(frame->back_scene_window);
    title_card_set_title(data->back_card, config->title);
    title_card_set_icon(data->back_card, config->back_icon);
    widget_set_visible(nav_bar_get_base(frame->back_nav_bar), false);
    gui_unlock(frame->gui);
    /* Exit leaves this flag set, so coming back to the card plays "steady". */
    data->is_not_first_enter = true;

    data->timer = kelo_event_loop_timer_alloc(frame->event_loop, settings_title_scene_timer_callback,
                                              KeloEventLoopTimerTypePeriodic, frame);
    data->is_timer_initial_run = true;
    kelo_event_loop_timer_start(data->timer, kelo_ms_to_ticks(SETTINGS_TITLE_FIRST_BACKGROUND_MS));
}

static bool settings_title_scene_on_event(SceneManagerEvent* event, void* context) {
    SettingsAppFrame* frame = context;
    if(event->type == SceneManagerEventTypeBack) return true;
    if(event->type != SceneManagerEventTypeCustom) return false;
    /* Tested before open_event, so an open_event with the same value would never open the next
       scene. */
    if(event->event == frame->about_to_exit_event) {
        gui_lock(frame->gui);
        anim_title_card_run_icon_anim(settings_title_scene_data(frame)->front_card, "exit");
        gui_unlock(frame->gui);
        return true;
    }
    if(event->event == frame->title_scene->open_event) {
        scene_manager_next_scene(frame->scene_manager, frame->title_scene->next_scene_id);
        return true;
    }
    return false;
}

static void settings_title_scene_on_exit(void* context) {
    SettingsAppFrame* frame = context;
    SettingsTitleScene* data = settings_title_scene_data(frame);
    settings_app_frame_remove_scene_key_event(frame);
    /* The timer goes before the cards, so its callback cannot reach a freed card. */
    kelo_event_loop_timer_free(data->timer);
    data->timer = NULL;
    gui_lock(frame->gui);
    anim_title_card_free(data->front_card);
    title_card_free(data->back_card);
    gui_unlock(frame->gui);
    data->front_card = NULL;
    data->back_card = NULL;
}

const Scene settings_title_scene = {
    .enter_callback = settings_title_scene_on_enter,
    .exit_callback = settings_title_scene_on_exit,
    .event_callback = settings_title_scene_on_event,
    .data_size = sizeof(SettingsTitleScene),
};
