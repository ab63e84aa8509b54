/* SetupSmartHome: whether a run triggers the smart-home switch, on both displays. */

#include "nolt_app_i.h"

#include "var_item_list.h"

#include <string.h>

/* Offers a single switch on both displays and stores its value when the scene is left, not at each
   change. Entry sets both switches from the preset; exit reads the back one while its list still
   exists, then puts the value into a freshly read preset and writes that back. If showing the
   timer has been requested, the write is skipped and the change is dropped. */
typedef struct {
    VarItemList* front_list;
    VarItemList* back_list;
    VarItem* saved_item; /* the back list's switch: both lists take the same keys */
} NoltSceneSetupSmartHomeData;

/* The caller may ignore the returned item: the front one is not kept, as its value follows the
   same keys. */
static VarItem* nolt_scene_setup_smart_home_add_switch(VarItemList* list, bool value) {
    VarItem* item = var_item_list_add_switch(list, "Trigger smart\nhome", NULL, NULL);
    var_item_set_value(item, value);
    return item;
}

static void nolt_scene_setup_smart_home_on_enter(void* context) {
    NoltApp* app = context;
    NoltSceneSetupSmartHomeData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetupSmartHome);

    NoltTimerPreset preset;
    nolt_get_timer_preset(app, &preset);

    gui_lock(app->gui);
    data->front_list = var_item_list_alloc(app->front_window);
    data->back_list = var_item_list_alloc(app->back_window);
    nolt_scene_setup_smart_home_add_switch(data->front_list, preset.app_config.is_smart_home_enabled);
    data->saved_item = nolt_scene_setup_smart_home_add_switch(data->back_list, preset.app_config.is_smart_home_enabled);
    gui_unlock(app->gui);
}

static bool nolt_scene_setup_smart_home_on_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;
    if(event->type == SceneManagerEventTypeBack) {
        nolt_pop_location(app);
        /* False lets the scene manager go back, and the exit that follows stores the value. */
        return false;
    }
    return event->type == SceneManagerEventTypeCustom;
}

static void nolt_scene_setup_smart_home_on_exit(void* context) {
    NoltApp* app = context;
    NoltSceneSetupSmartHomeData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetupSmartHome);

    gui_lock(app->gui);
    /* Copied out so that the GUI lock is not held during the preset requests below. */
    bool is_enabled = var_item_get_value(data->saved_item) != 0;
    gui_unlock(app->gui);

    /* Stored on every exit but one: while the timer service waits for the timer to be shown it cannot
     * answer the request that reads the preset. */
    if(!app->show_timer_requested) {
        NoltTimerPreset preset;
        /* Read again instead of kept from entry, so that only this one field is changed in the
           current preset. */
        nolt_get_timer_preset(app, &preset);
        preset.app_config.is_smart_home_enabled = is_enabled;
        /* The application's own copy is kept equal to what is stored. */
        app->config = preset.app_config;
        nolt_set_timer_preset(app, &preset);
    }

    gui_lock(app->gui);
    var_item_list_free(data->front_list);
    var_item_list_free(data->back_list);
    gui_unlock(app->gui);
    memset(data, 0, sizeof(*data));
}

const Scene nolt_scene_setup_smart_home = {
    .enter_callback = nolt_scene_setup_smart_home_on_enter,
    .exit_callback = nolt_scene_setup_smart_home_on_exit,
    .event_callback = nolt_scene_setup_smart_home_on_event,
    .data_size = sizeof(NoltSceneSetupSmartHomeData),
};
