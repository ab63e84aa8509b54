/* The settings menu: record, start-up and exit. */
#include "settings_menu.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "settings_menu_i.h"

#define SETTINGS_MENU_QUEUE_DEPTH 8U

/* Indexed by scene id, so each entry has to sit at its own enum value. */
const Scene* const settings_scenes[SettingsSceneIdMax] = {
    [SettingsSceneIdStart] = &settings_title_scene,
    [SettingsSceneIdMain] = &settings_scene_main,
};

static const SettingsTitleSceneConfig settings_title = {
    .title = "SETTINGS",
    .front_icon = "/ext/apps_assets/settings/animations/settings_front_13x13.anim",
    .back_icon = "/ext/apps_assets/settings/images/settings_back_18x18.image",
    .scene_id = SettingsSceneIdStart,
    .next_scene_id = SettingsSceneIdMain,
    .open_event = SceneCustomEventStartOrOkClicked,
};

static SettingsApp* settings_alloc(const char* arg) {
    SettingsApp* app = calloc(1, sizeof(SettingsApp));
    kelo_check(app);
    /* A private copy, freed by the menu scene once it has chosen its row, or in settings_free if
       that never happened. */
    if(arg) app->launching_subapp = strdup(arg);
    const SettingsAppFrameConfig config = {
        .appid = SETTINGS_MENU_APPID,
        .scenes = settings_scenes,
        .scene_count = SettingsSceneIdMax,
        .input_queue_depth = SETTINGS_MENU_QUEUE_DEPTH,
        .event_queue_depth = SETTINGS_MENU_QUEUE_DEPTH,
        .header_text = "SETTINGS",
        .title_scene = &settings_title,
    };
    /* The record is passed as the context that the scene callbacks cast back to SettingsApp. */
    settings_app_frame_init(&app->frame, &config, app);
    scene_manager_next_scene(app->frame.scene_manager, SettingsSceneIdStart);
    /* The card is entered even with an argument; the menu then follows it before the frame starts
       running. */
    if(arg) scene_manager_next_scene(app->frame.scene_manager, SettingsSceneIdMain);
    return app;
}

static void settings_free(SettingsApp* app) {
    /* The frame is embedded in the record, so it is taken down before the record's memory is
       released. */
    settings_app_frame_deinit(&app->frame);
    free(app->launching_subapp);
    free(app);
}

int32_t settings_app(void* arg) {
    SettingsApp* app = settings_alloc(arg);
    settings_app_frame_run(&app->frame);
    settings_free(app);
    return 0;
}
