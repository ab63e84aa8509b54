/* SetupTimer: the timer's mode, lengths, cycles and switches of the profile, on both displays. */

#include "nolt_app_i.h"

#include "kelo_check.h"
#include "kelo_hal_nvm.h"
#include "var_item_list.h"

#include <string.h>

// Shows one settings list on each display, fills both from the profile's timer preset and writes
// the result back when the scene is left. Entry reads the preset, builds the rows under the GUI
// lock and then hides those the current mode does not use. A change of mode on the front list
// picks the visible rows again and resets the values in both lists. Edits stay in the rows until
// exit, which reads the front list alone and hands the preset on before both lists are freed.
#define NOLT_MS_PER_MINUTE 60000U

// Each id indexes both the items array and the columns of is_shown_table, so a new row needs an id
// here, a column there and a line in nolt_scene_setup_timer_add_items.
typedef enum {
    VarItemListIdMode = 0,
    VarItemListIdTime = 1,
    VarItemListIdWork = 2,
    VarItemListIdRest = 3,
    VarItemListIdCycles = 4,
    VarItemListIdAutostart = 5,
    VarItemListIdShowWork = 6,
    VarItemListIdDemoMode = 7,
    VarItemListIdCount = 8,
} VarItemListId;

// Exit frees just the list, so the item pointers must not be used once that has happened.
typedef struct {
    VarItemList* list;
    VarItem* items[VarItemListIdCount];
} VarItemListContainer;

typedef struct {
    VarItemListContainer front;
    VarItemListContainer back;
    int32_t mode; /* the front list's mode as last seen: the defaults follow only a real change */
    // Read once at entry; a mode change uses this copy instead of asking the NVM again.
    bool is_debug_enabled;
} NoltSceneSetupTimerData;

/* Rows shown per mode (Off, Simple, Interval); Demo mode also needs the device's debug flag. */
// clang-format off
static const bool is_shown_table[NoltTimerModeMax][VarItemListIdCount] = {
    /*                          Mode  Time   Work   Rest   Cycles Auto   ShowW  Demo */
    [NoltTimerModeInfinite] = {true, false, false, false, false, false, true,  true},
    [NoltTimerModeSimple]   = {true, true,  false, false, false, false, true,  true},
    [NoltTimerModeInterval] = {true, false, true,  true,  true,  true,  true,  true},
};
// clang-format on

/* Values after a mode change (minutes, cycles, off). */
#define NOLT_SETUP_DEFAULT_TIME_MIN 20
#define NOLT_SETUP_DEFAULT_WORK_MIN 20
#define NOLT_SETUP_DEFAULT_REST_MIN 5
// Lies inside the 2 to 35 range of the Cycles row, as the minute defaults lie on the 5-minute
// steps of theirs.
#define NOLT_SETUP_DEFAULT_CYCLES 3

static void nolt_scene_setup_timer_apply_visibility(NoltSceneSetupTimerData* data, int32_t mode) {
    // The mode selects a line of is_shown_table, so a value out of range has to be caught before
    // the loops read the table.
    kelo_check(mode >= 0 && mode < NoltTimerModeMax);
    VarItemListContainer* containers[] = {&data->front, &data->back};
    for(size_t c = 0; c < 2; c++) {
        for(uint32_t id = 0; id < VarItemListIdCount; id++) {
            // Example: Interval with the debug flag off hides Time and Demo mode and shows the
            // other six rows.
            bool shown = is_shown_table[mode][id] && (id != VarItemListIdDemoMode || data->is_debug_enabled);
            // The cast relies on a VarItem being an LVGL object itself.
            lv_obj_t* row = (lv_obj_t*)containers[c]->items[id];
            if(shown) {
                lv_obj_remove_flag(row, LV_OBJ_FLAG_HIDDEN);
            } else {
                lv_obj_add_flag(row, LV_OBJ_FLAG_HIDDEN);
            }
        }
    }
}

// Resets the five rows that depend on the mode; Show work and Demo mode keep what the user set.
static void nolt_scene_setup_timer_set_defaults(VarItemListContainer* container) {
    var_item_set_value(container->items[VarItemListIdTime], NOLT_SETUP_DEFAULT_TIME_MIN);
    var_item_set_value(container->items[VarItemListIdWork], NOLT_SETUP_DEFAULT_WORK_MIN);
    var_item_set_value(container->items[VarItemListIdRest], NOLT_SETUP_DEFAULT_REST_MIN);
    var_item_set_value(container->items[VarItemListIdCycles], NOLT_SETUP_DEFAULT_CYCLES);
    var_item_set_value(container->items[VarItemListIdAutostart], 0);
}

/* GUI thread, under the GUI lock; only on the front list (the back list takes the same key after it).
 * The list also reports a Back that ends the edit without a change: that keeps the values. */
static void nolt_scene_setup_timer_mode_changed(VarItem* item, void* context) {
    NoltSceneSetupTimerData* data = context;
    int32_t mode = var_item_get_value(item);
    // Comes before the comparison, so the rows fit the selector's value even when the defaults are
    // left alone.
    nolt_scene_setup_timer_apply_visibility(data, mode);
    if(mode == data->mode) return;
    data->mode = mode;
    // Both lists are reset here because the back list is built without a mode callback of its own.
    nolt_scene_setup_timer_set_defaults(&data->front);
    nolt_scene_setup_timer_set_defaults(&data->back);
}

// Both displays get the same rows in the same order; the mode callback is the one difference, and
// NULL leaves a list passive.
static void nolt_scene_setup_timer_add_items(VarItemListContainer* container, VarItemChangeCallback mode_callback,
                                             void* context) {
    VarItemList* list = container->list;
    VarItem** items = container->items;
    items[VarItemListIdMode] = var_item_list_add_selector(list, "Mode", NULL, (const char**)nolt_timer_get_mode_names(),
                                                          NoltTimerModeMax, mode_callback, context);
    // The bounds are minutes: 5 to 1440 (a whole day) in steps of 5.
    items[VarItemListIdTime] = var_item_list_add_timebox(list, "Time", 5, 1440, 5, NULL, NULL);
    items[VarItemListIdWork] = var_item_list_add_timebox(list, "Work", 5, 480, 5, NULL, NULL);
    items[VarItemListIdRest] = var_item_list_add_timebox(list, "Rest", 5, 480, 5, NULL, NULL);
    items[VarItemListIdCycles] = var_item_list_add_spinbox(list, "Cycles", NULL, 2, 35, 1, NULL, NULL);
    items[VarItemListIdAutostart] = var_item_list_add_switch(list, "Autostart", NULL, NULL);
    items[VarItemListIdShowWork] = var_item_list_add_switch(list, "Show work\nphase only", NULL, NULL);
    items[VarItemListIdDemoMode] = var_item_list_add_switch(list, "Demo mode", NULL, NULL);
}

// Rows of the modes not in use are not set from the preset; they get the defaults once the user
// switches the mode.
static void nolt_scene_setup_timer_load(VarItemListContainer* container, const NoltTimerPreset* preset) {
    VarItem** items = container->items;
    const NoltTimerConfig* config = &preset->timer_config;
    var_item_set_value(items[VarItemListIdMode], config->mode);
    if(config->mode == NoltTimerModeSimple) {
        // Whole minutes only, the rest is cut off: 1500000 ms gives 25, and 90000 ms would give 1.
        var_item_set_value(items[VarItemListIdTime], (int32_t)(config->simple.total_time_ms / NOLT_MS_PER_MINUTE));
    } else if(config->mode == NoltTimerModeInterval) {
        var_item_set_value(items[VarItemListIdWork], (int32_t)(config->interval.work_time_ms / NOLT_MS_PER_MINUTE));
        var_item_set_value(items[VarItemListIdRest], (int32_t)(config->interval.rest_time_ms / NOLT_MS_PER_MINUTE));
        var_item_set_value(items[VarItemListIdCycles], (int32_t)config->interval.cycles_count);
        var_item_set_value(items[VarItemListIdAutostart], config->interval.is_autostart_enabled);
    }
    var_item_set_value(items[VarItemListIdShowWork], preset->app_config.is_show_work_only_enabled);
    var_item_set_value(items[VarItemListIdDemoMode], preset->is_demo_mode_enabled);
}

// The reverse of nolt_scene_setup_timer_load: it writes only the lengths that belong to the
// selected mode, so the preset passed in must already hold valid values for everything else.
static void nolt_scene_setup_timer_store(const VarItemListContainer* container, NoltTimerPreset* preset) {
    VarItem* const* items = container->items;
    NoltTimerConfig* config = &preset->timer_config;
    config->mode = (uint8_t)var_item_get_value(items[VarItemListIdMode]);
    if(config->mode == NoltTimerModeSimple) {
        // The largest entry, 1440 minutes, gives 86400000 ms and so fits in 32 bits.
        config->simple.total_time_ms = (uint32_t)var_item_get_value(items[VarItemListIdTime]) * NOLT_MS_PER_MINUTE;
    } else if(config->mode == NoltTimerModeInterval) {
        config->interval.work_time_ms = (uint32_t)var_item_get_value(items[VarItemListIdWork]) * NOLT_MS_PER_MINUTE;
        config->interval.rest_time_ms = (uint32_t)var_item_get_value(items[VarItemListIdRest]) * NOLT_MS_PER_MINUTE;
        config->interval.cycles_count = (uint32_t)var_item_get_value(items[VarItemListIdCycles]);
        config->interval.is_autostart_enabled = var_item_get_value(items[VarItemListIdAutostart]) != 0;
    }
    preset->app_config.is_show_work_only_enabled = var_item_get_value(items[VarItemListIdShowWork]) != 0;
    preset->is_demo_mode_enabled = var_item_get_value(items[VarItemListIdDemoMode]) != 0;
}

static void nolt_scene_setup_timer_on_enter(void* context) {
    NoltApp* app = context;
    NoltSceneSetupTimerData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetupTimer);

    NoltTimerPreset preset;
    // Asked for before the GUI lock is taken, so the GUI is not held up by the request.
    nolt_get_timer_preset(app, &preset);
    data->is_debug_enabled = kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug);

    gui_lock(app->gui);
    data->front.list = var_item_list_alloc(app->front_window);
    data->back.list = var_item_list_alloc(app->back_window);
    nolt_scene_setup_timer_add_items(&data->front, nolt_scene_setup_timer_mode_changed, data);
    nolt_scene_setup_timer_add_items(&data->back, NULL, NULL);
    nolt_scene_setup_timer_load(&data->front, &preset);
    nolt_scene_setup_timer_load(&data->back, &preset);
    // Taken after the load, so the first callback compares with the stored mode and an edit
    // without a change does not reset the values.
    data->mode = var_item_get_value(data->front.items[VarItemListIdMode]);
    nolt_scene_setup_timer_apply_visibility(data, data->mode);
    gui_unlock(app->gui);
}

static bool nolt_scene_setup_timer_on_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;
    // Only the location is popped here; false leaves the Back event unhandled for the caller.
    if(event->type == SceneManagerEventTypeBack) nolt_pop_location(app);
    return false;
}

static void nolt_scene_setup_timer_on_exit(void* context) {
    NoltApp* app = context;
    NoltSceneSetupTimerData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdSetupTimer);

    /* While the timer service waits for the timer to be shown it cannot answer a request: the edits
     * are dropped then. */
    if(!app->show_timer_requested) {
        NoltTimerPreset preset;
        // A fresh copy is the base for the store, so fields without a row here go back as they
        // were.
        nolt_get_timer_preset(app, &preset);
        gui_lock(app->gui);
        nolt_scene_setup_timer_store(&data->front, &preset);
        gui_unlock(app->gui);
        nolt_set_timer_preset(app, &preset);
    }

    gui_lock(app->gui);
    // The lists go only after the store above has read the rows.
    var_item_list_free(data->front.list);
    var_item_list_free(data->back.list);
    gui_unlock(app->gui);
    // Leaves no pointer to freed rows behind and clears the remembered mode until the next entry
    // fills it.
    memset(data, 0, sizeof(*data));
}

const Scene nolt_scene_setup_timer = {
    .enter_callback = nolt_scene_setup_timer_on_enter,
    .exit_callback = nolt_scene_setup_timer_on_exit,
    .event_callback = nolt_scene_setup_timer_on_event,
    .data_size = sizeof(NoltSceneSetupTimerData),
};
