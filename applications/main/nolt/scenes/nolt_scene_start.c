/* Start: the menu of the application (Start a run or open Setup) on both displays. */
#include "nolt_scene.h"

#include "anim_player.h"
#include "flex_box.h"
#include "menu.h"

#include "nolt_app_i.h"
#include "nolt_scene_overview.h"

#define START_MENU_ANIM_PATH "/ext/shared/animations/start_menu_31x16.anim"
#define START_ICON_PATH "/ext/shared/images/start_11x11.image"
#define SETUP_ICON_PATH "/ext/shared/images/setup_11x11.image"

typedef enum {
    StartMenuIndexStart = 0,
    StartMenuIndexSetup = 1,
    StartMenuIndexCount = 2,
} StartMenuIndex;

typedef struct {
    FlexLayout* front_layout;
    AnimPlayer* front_logo;
    AnimMenu* front_menu;
    Menu* back_menu;
    NoltTimerPreset preset; /* read at the entry: choosing Start then asks the timer service nothing */
} NoltSceneStartData;

/* GUI thread: the menu's choice becomes a custom event of the scene. */
static void start_menu_callback(uint32_t index, void* context) {
    NoltApp* app = context;
    nolt_send_custom_event(app, index);
}

static void start_enter(void* context) {
    NoltApp* app = context;
    NoltSceneStartData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdStart);

    /* The app config from the profile's preset, as nolt_load_app_config gives it, with the rest kept. */
    nolt_get_timer_preset(app, &data->preset);
    app->config = data->preset.app_config;
    nolt_apply_app_config(app);
    nolt_set_front_display_blanking(app, false);
    nolt_set_priority(app, false);

    gui_lock(app->gui);
    nav_bar_reset_location(app->nav_bar);
    widget_set_visible(mirror_card_get_base(app->timer_card), false);
    widget_set_visible(nav_bar_get_base(app->nav_bar), true);

    data->back_menu = menu_alloc(app->back_window);
    menu_add_item(data->back_menu, "Start", NULL, START_ICON_PATH, StartMenuIndexStart, NULL, NULL);
    menu_add_item(data->back_menu, "Setup", NULL, SETUP_ICON_PATH, StartMenuIndexSetup, NULL, NULL);

    data->front_layout = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    Widget* layout = flex_layout_get_base(data->front_layout);
    data->front_logo = anim_player_alloc(layout);
    widget_set_size_content(anim_player_get_base(data->front_logo));
    anim_player_set_source(data->front_logo, nolt_get_global_preset(app)->start_anim_path);
    anim_player_set_section(data->front_logo, AnimFilePlayFlagLoop, "default");
    data->front_menu = anim_menu_alloc(layout);
    anim_menu_set_source(data->front_menu, START_MENU_ANIM_PATH, StartMenuIndexCount);
    anim_menu_set_callback(data->front_menu, start_menu_callback, app);
    gui_unlock(app->gui);

    nolt_start_transition(app);
}

static bool start_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;
    NoltSceneStartData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdStart);

    /* Back on the bottom scene: the application is left only by the desktop or the loader. */
    if(event->type == SceneManagerEventTypeBack) return true;
    if(event->type != SceneManagerEventTypeCustom) return false;

    switch(event->event) {
    case StartMenuIndexStart: {
        nolt_show_timer_card(app);

        nolt_prepare_transition(app, NoltTransitionTypeSelect);
        if(data->preset.timer_config.mode == NoltTimerModeInterval) {
            nolt_scene_overview_set_preset(&data->preset);
            scene_manager_next_scene(app->scene_manager, NoltAppSceneIdOverview);
        } else {
            scene_manager_next_scene(app->scene_manager, NoltAppSceneIdTimer);
        }
        return true;
    }
    case StartMenuIndexSetup:
        nolt_push_location(app, "SETUP");
        scene_manager_next_scene(app->scene_manager, NoltAppSceneIdSetup);
        return true;
    default:
        return false;
    }
}

static void start_exit(void* context) {
    NoltApp* app = context;
    NoltSceneStartData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdStart);

    gui_lock(app->gui);
    /* The layout deletes the logo and the animated menu with it. */
    flex_layout_free(data->front_layout);
    menu_free(data->back_menu);
    gui_unlock(app->gui);
    data->front_layout = NULL;
    data->front_logo = NULL;
    data->front_menu = NULL;
    data->back_menu = NULL;
}

const Scene nolt_scene_start = {
    .enter_callback = start_enter,
    .exit_callback = start_exit,
    .event_callback = start_event,
    .data_size = sizeof(NoltSceneStartData),
};
