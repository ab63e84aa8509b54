/* Setup: the "Show date" and "Show seconds" switches on both displays; every change is saved. */
#include "clock_app_i.h"

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "var_item_list.h"

typedef struct {
    Clock* clock;     /* for the switches' callbacks, whose context is this block */
    KeloMutex* mutex; /* the settings, between the switches (GUI thread) and the saving */
    VarItemList* front_list;
    VarItemList* back_list;
} ClockSceneSetupData;

static void clock_scene_setup_store(ClockSceneSetupData* data, VarItem* item, bool* field) {
    kelo_check(kelo_mutex_acquire(data->mutex, KeloWaitForever) == KeloStatusOk);
    *field = var_item_get_value(item) != 0;
    kelo_check(kelo_mutex_release(data->mutex) == KeloStatusOk);
    clock_send_event(data->clock, ClockSceneEventSettingsChanged);
}

/* GUI thread, GUI lock held. */
static void clock_scene_setup_show_date_changed(VarItem* item, void* context) {
    ClockSceneSetupData* data = context;
    clock_scene_setup_store(data, item, &data->clock->settings.show_date);
}

static void clock_scene_setup_show_seconds_changed(VarItem* item, void* context) {
    ClockSceneSetupData* data = context;
    clock_scene_setup_store(data, item, &data->clock->settings.show_seconds);
}

/* With data the switches report to it; without, they only follow the keys. */
static void clock_scene_setup_fill(VarItemList* list, const ClockSettings* settings, ClockSceneSetupData* data) {
    VarItem* date =
        var_item_list_add_switch(list, "Show date", data ? clock_scene_setup_show_date_changed : NULL, data);
    var_item_set_value(date, settings->show_date);
    VarItem* seconds =
        var_item_list_add_switch(list, "Show seconds", data ? clock_scene_setup_show_seconds_changed : NULL, data);
    var_item_set_value(seconds, settings->show_seconds);
}

static void clock_scene_setup_enter(void* context) {
    Clock* clock = context;
    ClockSceneSetupData* data = scene_manager_get_scene_data(clock->scene_manager, ClockSceneIdxSetup);
    data->clock = clock;
    data->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);

    gui_lock(clock->gui);
    data->front_list = var_item_list_alloc(clock->front_window);
    clock_scene_setup_fill(data->front_list, &clock->settings, data);
    /* The back list follows the same keys; only the front one reports. */
    data->back_list = var_item_list_alloc(clock->back_window);
    clock_scene_setup_fill(data->back_list, &clock->settings, NULL);
    gui_unlock(clock->gui);
}

static bool clock_scene_setup_event(SceneManagerEvent* event, void* context) {
    Clock* clock = context;
    ClockSceneSetupData* data = scene_manager_get_scene_data(clock->scene_manager, ClockSceneIdxSetup);

    if(event->type == SceneManagerEventTypeCustom && event->event == ClockSceneEventSettingsChanged) {
        kelo_check(kelo_mutex_acquire(data->mutex, KeloWaitForever) == KeloStatusOk);
        ClockSettings settings = clock->settings;
        kelo_check(kelo_mutex_release(data->mutex) == KeloStatusOk);
        if(!clock_settings_save(&settings)) {
            kelo_log_print_format(KeloLogLevelError, CLOCK_APP_TAG, "Failed to save the settings");
        }
        return true;
    }
    if(event->type == SceneManagerEventTypeBack) {
        gui_lock(clock->gui);
        nav_bar_pop_location(clock->nav_bar);
        gui_unlock(clock->gui);
    }
    return false;
}

static void clock_scene_setup_exit(void* context) {
    Clock* clock = context;
    ClockSceneSetupData* data = scene_manager_get_scene_data(clock->scene_manager, ClockSceneIdxSetup);
    gui_lock(clock->gui);
    /* Freed under the GUI lock: no switch callback can run meanwhile. */
    var_item_list_free(data->front_list);
    var_item_list_free(data->back_list);
    gui_unlock(clock->gui);
    kelo_mutex_free(data->mutex);
    data->mutex = NULL;
    data->front_list = NULL;
    data->back_list = NULL;
}

const Scene clock_scene_setup = {
    .enter_callback = clock_scene_setup_enter,
    .exit_callback = clock_scene_setup_exit,
    .event_callback = clock_scene_setup_event,
    .data_size = sizeof(ClockSceneSetupData),
};
