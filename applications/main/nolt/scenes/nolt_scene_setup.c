/* Setup: the menu of the three setup pages (timer, theme, smart home) on both displays. */

#include "nolt_app_i.h"

#include "kelo_check.h"
#include "menu.h"

// Lists the setup pages with their current values and opens the one chosen. The front menu's
// callback posts the item's index as the number of a custom event, and the event handler looks it
// up in the same table that filled the menus, so the table's order is also the order of the menu
// and of the events. Each entry rebuilds both menus from the current preset, so a value changed on
// a page is up to date on return, with the same item selected.
#define NOLT_SCENE_SETUP_ITEM_COUNT 3U

typedef struct {
    Menu* front_menu;
    Menu* back_menu;
    uint32_t menu_idx; /* kept while a page is open, 0 again after Back */
} NoltSceneSetupData;

// Both menus share the label and the value; only the icons differ, 8x8 on the front and 11x11 on
// the back.
typedef struct {
    const char* label;
    const char* front_icon;
    const char* back_icon;
    const char* location;
    uint32_t scene_id;
} NoltSceneSetupItem;

// clang-format off
static const NoltSceneSetupItem nolt_scene_setup_items[NOLT_SCENE_SETUP_ITEM_COUNT] = {
    {"Timer",      "/ext/apps_assets/nolt/images/hourglass_8x8.image",  "/ext/apps_assets/nolt/images/hourglass_11x11.image",  "TIMER",      NoltAppSceneIdSetupTimer},
    {"Theme",      "/ext/apps_assets/nolt/images/palette_8x8.image",    "/ext/apps_assets/nolt/images/palette_11x11.image",    "THEME",      NoltAppSceneIdSetupTheme},
    {"Smart home", "/ext/apps_assets/nolt/images/smart_home_8x8.image", "/ext/apps_assets/nolt/images/smart_home_11x11.image", "SMART HOME", NoltAppSceneIdSetupSmartHome},
};
// clang-format on

/* GUI thread, under the GUI lock: only the front menu reports, the back one follows the same keys. */
static void nolt_scene_setup_menu_callback(uint32_t index, void* context) {
    // A number outside the table would be taken for some other custom event by the handler.
    kelo_check(index < NOLT_SCENE_SETUP_ITEM_COUNT);
    nolt_send_custom_event(context, index);
}

static void nolt_scene_setup_on_enter(void* context) {
    NoltApp* app = context;
    NoltSceneSetupData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetup);

    NoltTimerPreset preset;
    nolt_get_timer_preset(app, &preset);
    // The mode indexes the name table just below; a value out of range would read past its end.
    kelo_check(preset.timer_config.mode < NoltTimerModeMax);
    // Paired with the items by position, so a reordered table needs the same change here. The
    // theme shows no value.
    const char* values[NOLT_SCENE_SETUP_ITEM_COUNT] = {
        nolt_timer_get_mode_names()[preset.timer_config.mode],
        "",
        preset.app_config.is_smart_home_enabled ? "On" : "Off",
    };

    gui_lock(app->gui);
    data->front_menu = menu_alloc(app->front_window);
    data->back_menu = menu_alloc(app->back_window);
    for(uint32_t i = 0; i < NOLT_SCENE_SETUP_ITEM_COUNT; i++) {
        const NoltSceneSetupItem* item = &nolt_scene_setup_items[i];
        menu_add_item(data->front_menu, item->label, values[i], item->front_icon, i, nolt_scene_setup_menu_callback,
                      app);
        // With a callback here as well, one key press would post the index twice.
        menu_add_item(data->back_menu, item->label, values[i], item->back_icon, i, NULL, NULL);
    }
    // Both menus start on the same item; from there they stay in step because they receive the
    // same keys.
    menu_set_selected_item_index(data->front_menu, data->menu_idx);
    menu_set_selected_item_index(data->back_menu, data->menu_idx);
    gui_unlock(app->gui);
}

static bool nolt_scene_setup_on_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;
    NoltSceneSetupData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetup);

    if(event->type == SceneManagerEventTypeCustom) {
        /* Only a menu index is remembered: other events (a config applied meanwhile) are no position. */
        if(event->event < NOLT_SCENE_SETUP_ITEM_COUNT) {
            const NoltSceneSetupItem* item = &nolt_scene_setup_items[event->event];
            data->menu_idx = event->event;
            // Each push needs one pop: the theme and smart home pages do it themselves when they
            // are left by Back.
            nolt_push_location(app, item->location);
            scene_manager_next_scene(app->scene_manager, item->scene_id);
        }
        return true;
    }
    // Back is tidied up after but reported as not handled, so the scene manager still makes the
    // step back.
    if(event->type == SceneManagerEventTypeBack) {
        data->menu_idx = 0;
        nolt_pop_location(app);
    }
    return false;
}

static void nolt_scene_setup_on_exit(void* context) {
    NoltApp* app = context;
    NoltSceneSetupData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetup);

    gui_lock(app->gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    gui_unlock(app->gui);
    // Only the menu pointers are cleared: wiping the whole structure would lose the position to
    // return to.
    data->front_menu = NULL;
    data->back_menu = NULL;
}

const Scene nolt_scene_setup = {
    .enter_callback = nolt_scene_setup_on_enter,
    .exit_callback = nolt_scene_setup_on_exit,
    .event_callback = nolt_scene_setup_on_event,
    .data_size = sizeof(NoltSceneSetupData),
};
