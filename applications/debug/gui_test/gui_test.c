/*
 * Puts a variable item list on the front display and logs each change made in it. The app thread
 * builds the rows under the GUI lock and then sits in its event loop, which has no work of its own
 * and just keeps the app alive. The row callbacks and the input callback run in the GUI thread; a
 * short Back that the list leaves over stops the loop, and the app thread then takes everything
 * down.
 */
#include "gui_test.h"

#include <stdbool.h>
#include <stdlib.h>

#include "gui.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "var_item_list.h"

#define TAG "GuiTest"

typedef struct {
    KeloEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
} GuiTestApp;

/* The row's value is the index here: 0 logs "Rx", 2 logs "Hopping". The callback checks no range,
   so the count given to the selector must match the number of entries. */
static const char* gui_test_mode_text[] = {"Rx", "Tx", "Hopping"};
static const char* gui_test_channel_text[] = {"2402", "2440", "2480"};

/* The item callbacks run in the GUI thread with the lock held. */
static void gui_test_mode_changed(VarItem* item, void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Mode set: %s", gui_test_mode_text[var_item_get_value(item)]);
}

static void gui_test_channel_changed(VarItem* item, void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Channel set: %s", gui_test_channel_text[var_item_get_value(item)]);
}

static void gui_test_power_changed(VarItem* item, void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Power set: %ld", (long)var_item_get_value(item));
}

static void gui_test_data_rate_changed(VarItem* item, void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Data rate set: %ld %s", (long)var_item_get_value(item), "Mbps");
}

static void gui_test_time_changed(VarItem* item, void* context) {
    (void)context;
    long minutes = (long)var_item_get_value(item);
    /* The row counts in minutes: 125 is logged as 2:05, the %02ld keeping the zero. */
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Time set: %ld:%02ld", minutes / 60, minutes % 60);
}

static void gui_test_value_changed(VarItem* item, void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Value set: %ld", (long)var_item_get_value(item));
}

static void gui_test_switch_changed(VarItem* item, void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Switch set: %s", var_item_get_value(item) ? "ON" : "OFF");
}

/* GUI thread, lock held: sees only what the list did not consume. */
static bool gui_test_input_callback(const InputEvent* event, void* context) {
    GuiTestApp* app = context;
    /* False leaves the event unconsumed, so a long Back or another key does not end the test. */
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    kelo_event_loop_stop(app->event_loop);
    return true;
}

static GuiTestApp* gui_test_alloc(void) {
    GuiTestApp* app = calloc(1, sizeof(GuiTestApp));
    kelo_check(app);
    app->event_loop = kelo_event_loop_alloc();
    app->gui = kelo_record_open(RECORD_GUI);

    /* Held until the last row is in: the input callback is registered before the list exists, and
       the lock keeps it from running on a half-built app. */
    gui_lock(app->gui);
    GuiLayer* main_layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(main_layer, gui_test_input_callback, app);
    VarItemList* list = var_item_list_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront));
    app->var_list = list;
    var_item_list_add_selector(list, "Mode", NULL, gui_test_mode_text, 3, gui_test_mode_changed, app);
    var_item_list_add_selector(list, "Channel", NULL, gui_test_channel_text, 3, gui_test_channel_changed, app);
    var_item_list_add_spinbox(list, "Power", NULL, 0, 6, 2, gui_test_power_changed, app);
    var_item_list_add_spinbox(list, "Data Rate", "Mbps", 1, 2, 1, gui_test_data_rate_changed, app);
    VarItem* time = var_item_list_add_timebox(list, "Time", 0, 180, 5, gui_test_time_changed, app);
    var_item_set_flags(time, VAR_ITEM_FLAG_MIN_INFINITE);
    VarItem* value = var_item_list_add_spinbox(list, "Value", NULL, 0, 11, 1, gui_test_value_changed, app);
    var_item_set_flags(value, VAR_ITEM_FLAG_MAX_INFINITE);
    var_item_list_add_switch(list, "Switch", gui_test_switch_changed, app);
    gui_unlock(app->gui);
    return app;
}

static void gui_test_free(GuiTestApp* app) {
    gui_lock(app->gui);
    /* Removed under the lock, so the callback is not running now and cannot run later, when the
       loop it stops and the app itself are freed. */
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), gui_test_input_callback);
    var_item_list_free(app->var_list);
    gui_unlock(app->gui);
    kelo_record_close(RECORD_GUI);
    kelo_event_loop_free(app->event_loop);
    free(app);
}

int32_t gui_test_app(void* arg) {
    (void)arg;
    GuiTestApp* app = gui_test_alloc();
    kelo_event_loop_run(app->event_loop);
    gui_test_free(app);
    return 0;
}
