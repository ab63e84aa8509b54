/* The start scene: the "SETTINGS" title card on both displays. */
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "settings_menu_i.h"

#define SETTINGS_START_ICON "/ext/apps_assets/settings/animations/settings_front_13x13.anim"
#define SETTINGS_START_BACK_ICON "/ext/apps_assets/settings/images/settings_back_18x18.image"
/* The card's background plays 1 s after the entry, then every 5 s. */
#define SETTINGS_START_FIRST_BACKGROUND_MS 1000U
/* With the shorter first delay, the background plays at about 1, 6 and 11 seconds after entry. */
#define SETTINGS_START_BACKGROUND_PERIOD_MS 5000U

static SettingsSceneStart* settings_scene_start_data(SettingsApp* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, SettingsSceneIdStart);
}

/* Plays the card's background and, on the first run only, restarts the periodic timer with the
   longer period. */
static void settings_scene_start_timer_callback(void* context) {
    SettingsApp* app = context;
    SettingsSceneStart* data = settings_scene_start_data(app);
    gui_lock(app->frame.gui);
    anim_title_card_run_background_anim(data->front_card);
    gui_unlock(app->frame.gui);
    if(data->is_timer_initial_run) {
        data->is_timer_initial_run = false;
        kelo_event_loop_timer_start(data->timer, kelo_ms_to_ticks(SETTINGS_START_BACKGROUND_PERIOD_MS));
    }
}

/* Builds both cards under the GUI lock and only then starts the timer, whose callback needs the
   front card. */
static void settings_scene_start_on_enter(void* context) {
    SettingsApp* app = context;
    SettingsSceneStart* data = settings_scene_start_data(app);
    settings_app_frame_add_scene_key_event(&app->frame, SceneCustomEventStartOrOkClicked);

    gui_lock(app->frame.gui);
    data->front_card = anim_title_card_alloc(app->frame.front_scene_window);
    anim_title_card_set_title(data->front_card, "SETTINGS");
    anim_title_card_set_icon(data->front_card, SETTINGS_START_ICON);
    /* The entry animation plays once; later entries go straight to the steady one. The flag lives
       in the scene data, and leaving the scene does not clear it. */
    anim_title_card_run_icon_anim(data->front_card, data->is_not_first_enter ? "steady" : "enter");
    data->back_card = title_card_alloc(app->frame.back_scene_window);
    title_card_set_title(data->back_card, "SETTINGS");
    title_card_set_icon(data->back_card, SETTINGS_START_BACK_ICON);
    /* The menu scene makes the navigation bar visible on entry, so it is hidden again each time
       the card appears. */
    widget_set_visible(nav_bar_get_base(app->frame.back_nav_bar), false);
    gui_unlock(app->frame.gui);
    data->is_not_first_enter = true;

    data->timer = kelo_event_loop_timer_alloc(app->frame.event_loop, settings_scene_start_timer_callback,
                                              KeloEventLoopTimerTypePeriodic, app);
    /* Set before the start on each entry, since the previous visit may have left it false. */
    data->is_timer_initial_run = true;
    kelo_event_loop_timer_start(data->timer, kelo_ms_to_ticks(SETTINGS_START_FIRST_BACKGROUND_MS));
}

/* Back is reported as handled without doing anything. The exit notice switches the icon to its
   closing animation, and OK or Start opens the menu. Other events are left unhandled. */
static bool settings_scene_start_on_event(SceneManagerEvent* event, void* context) {
    SettingsApp* app = context;
    if(event->type == SceneManagerEventTypeBack) return true; /* the card stays */
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SETTINGS_APP_EVENT_ABOUT_TO_EXIT) {
        gui_lock(app->frame.gui);
        anim_title_card_run_icon_anim(settings_scene_start_data(app)->front_card, "exit");
        gui_unlock(app->frame.gui);
        return true;
    }
    if(event->event == SceneCustomEventStartOrOkClicked) {
        scene_manager_next_scene(app->frame.scene_manager, SettingsSceneIdMain);
        return true;
    }
    return false;
}

/* Undoes the entry. The timer goes before the cards, because its callback would otherwise use a
   freed front card. */
static void settings_scene_start_on_exit(void* context) {
    SettingsApp* app = context;
    SettingsSceneStart* data = settings_scene_start_data(app);
    settings_app_frame_remove_scene_key_event(&app->frame);
    kelo_event_loop_timer_free(data->timer);
    data->timer = NULL;
    gui_lock(app->frame.gui);
    anim_title_card_free(data->front_card);
    title_card_free(data->back_card);
    gui_unlock(app->frame.gui);
    /* The pointers are cleared because the scene data is used again on the next entry. */
    data->front_card = NULL;
    data->back_card = NULL;
}

const Scene settings_scene_start = {
    .enter_callback = settings_scene_start_on_enter,
    .exit_callback = settings_scene_start_on_exit,
    .event_callback = settings_scene_start_on_event,
    .data_size = sizeof(SettingsSceneStart),
};
