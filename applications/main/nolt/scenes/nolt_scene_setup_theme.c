/* SetupTheme: pick the theme of the profile among the default one and the theme folders on the card. */

#include "nolt_app_i.h"

#include "kelo_record.h"
#include "storage.h"
#include "theme_picker.h"
#include "theme_picker_model.h"

#include <string.h>

/* Longest folder name taken as a theme; one more character in the buffer tells a longer one. */
#define NOLT_THEME_NAME_MAX 63U

/* Filled at entry and freed at exit. One model serves both pickers, so an index means the same
   theme on both displays and in the custom events, and the model has to outlive the pickers. */
typedef struct {
    ThemePickerModel* picker_model;
    ThemePicker* front_picker;
    ThemePicker* back_picker;
} NoltSceneSetupThemeData;

/* The default theme first, then every folder that reads as a theme, in directory order. */
static void nolt_scene_setup_theme_fill_model(ThemePickerModel* model) {
    /* One theme object is reused for the default theme and for each folder read, and is freed at
       the end. */
    NoltTheme* theme = nolt_theme_alloc_default();
    theme_picker_model_add_item(model, theme);

    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* dir = storage_file_alloc(storage);
    /* If the folder cannot be opened, the list holds just the default theme and the page still
       works. */
    if(storage_dir_open(dir, NOLT_THEMES_PATH)) {
        FileInfo info;
        char name[NOLT_THEME_NAME_MAX + 2];
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            /* The buffer has 65 bytes: a 64-character name fits with its terminator and is
               rejected here by its length, while 63 characters pass. */
            if(!file_info_is_dir(&info) || strlen(name) > NOLT_THEME_NAME_MAX) continue;
            /* A folder that does not read as a theme is passed over and the scan goes on. */
            if(!nolt_theme_read(theme, name)) continue;
            /* A folder named like a listed theme would be the same entry twice. */
            if(theme_picker_model_get_item_index(model, theme) >= 0) continue;
            theme_picker_model_add_item(model, theme);
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    kelo_record_close(RECORD_STORAGE);
    nolt_theme_free(theme);
}

/* GUI thread, under the GUI lock: the front picker reports, the back one follows the same keys. */
static void nolt_scene_setup_theme_picker_callback(uint32_t index, void* context) {
    nolt_send_custom_event(context, index);
}

static void nolt_scene_setup_theme_on_enter(void* context) {
    NoltApp* app = context;
    NoltSceneSetupThemeData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetupTheme);

    data->picker_model = theme_picker_model_alloc();
    /* The card is read before the GUI lock is taken, so drawing is not held up by the directory
       scan. */
    nolt_scene_setup_theme_fill_model(data->picker_model);
    /* Negative if the theme in use is not in the list, for instance because its folder is gone;
       the pickers then get no current item. */
    int32_t current = theme_picker_model_get_item_index(data->picker_model, app->theme);

    gui_lock(app->gui);
    data->front_picker = theme_picker_alloc(app->front_window);
    data->back_picker = theme_picker_alloc(app->back_window);
    ThemePicker* pickers[] = {data->front_picker, data->back_picker};
    for(size_t i = 0; i < 2; i++) {
        widget_set_align(theme_picker_get_base(pickers[i]), AlignCenter);
        theme_picker_set_model(pickers[i], data->picker_model);
        if(current >= 0) theme_picker_set_current_item(pickers[i], (uint32_t)current);
    }
    /* Set on one picker only, so that a choice posts one event and not two. */
    theme_picker_set_callback(data->front_picker, nolt_scene_setup_theme_picker_callback, app);
    gui_unlock(app->gui);
}

static void nolt_scene_setup_theme_accept(NoltApp* app, NoltSceneSetupThemeData* data, uint32_t index) {
    /* The theme is looked up in the model, so this must run before the scene's exit frees it. */
    const NoltTheme* theme = theme_picker_model_get_item(data->picker_model, index);
    NoltTimerPreset preset;
    nolt_get_timer_preset(app, &preset);
    /* strncpy writes no terminator when the name fills the given length, hence the explicit one in
       the last byte. */
    strncpy(preset.app_config.theme_name, nolt_theme_get_name(theme), NOLT_TIMER_THEME_NAME_SIZE - 1);
    preset.app_config.theme_name[NOLT_TIMER_THEME_NAME_SIZE - 1] = '\0';
    /* The theme in use, the application's config and the stored preset are changed together, so
       that they name the same theme. */
    nolt_theme_set(app->theme, theme);
    app->config = preset.app_config;
    nolt_set_timer_preset(app, &preset);
}

static bool nolt_scene_setup_theme_on_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;
    NoltSceneSetupThemeData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetupTheme);

    if(event->type == SceneManagerEventTypeCustom) {
        /* Indexes share their number range with the named custom events. The first test keeps
           those out however long the list is, the second rejects an index without an entry. */
        if(event->event < NoltCustomEventIndexMax &&
           event->event < theme_picker_model_get_item_count(data->picker_model)) {
            nolt_scene_setup_theme_accept(app, data, event->event);
            /* A choice leaves the page without a Back event, so the location is popped here as
               well. */
            nolt_pop_location(app);
            /* Comes last, because leaving the scene frees the model that the accept step reads. */
            scene_manager_previous_scene(app->scene_manager);
        }
        return true;
    }
    /* Back changes neither the theme nor the preset. */
    if(event->type == SceneManagerEventTypeBack) nolt_pop_location(app);
    return false;
}

static void nolt_scene_setup_theme_on_exit(void* context) {
    NoltApp* app = context;
    NoltSceneSetupThemeData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetupTheme);

    gui_lock(app->gui);
    theme_picker_free(data->front_picker);
    theme_picker_free(data->back_picker);
    gui_unlock(app->gui);
    /* Freed after both pickers, which refer to it until then. */
    theme_picker_model_free(data->picker_model);
    memset(data, 0, sizeof(*data));
}

const Scene nolt_scene_setup_theme = {
    .enter_callback = nolt_scene_setup_theme_on_enter,
    .exit_callback = nolt_scene_setup_theme_on_exit,
    .event_callback = nolt_scene_setup_theme_on_event,
    .data_size = sizeof(NoltSceneSetupThemeData),
};
