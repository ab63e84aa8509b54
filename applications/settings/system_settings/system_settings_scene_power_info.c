/* The power page: battery and USB figures, read afresh twice a second. */
#include "kelo_event_loop_timer.h"
#include "system_settings_i.h"

#define SYSTEM_SETTINGS_POWER_INFO_REFRESH_MS 500U

static SettingsScenePowerInfo* system_settings_power_info_data(SystemSettings* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPowerInfo);
}

/* Blocks on the power service: never under the GUI lock. */
static void system_settings_power_info_update_data(SystemSettings* app, KeloString* text) {
    PowerInfo info;
    power_get_info(app->power, &info);
    kelo_string_printf(text, "#888888 Battery level:# %u%%\n", (unsigned)info.charge);
    static const char* const states[] = {
        [PowerChargeStateDischarging] = "Discharging",
        [PowerChargeStateCharging] = "Charging",
        [PowerChargeStateCharged] = "Charged",
    };
    kelo_string_cat_printf(text, "#888888 State:# %s\n", states[power_info_charge_state(&info)]);
    kelo_string_cat_printf(text, "#888888 Battery volt:# %.2fV\n", (double)(info.voltage_battery / 1000.0f));
    kelo_string_cat_printf(text, "#888888 Battery curr:# %.2fA\n", (double)((float)info.current_battery / 1000.0f));
    kelo_string_cat_printf(text, "#888888 Battery temp:# %.1fC\n",
                           (double)power_get_temperature_battery_celsius(info.temperature_battery));
    kelo_string_cat_printf(text, "#888888 USB volt:# %.2fV\n", (double)(info.voltage_usb / 1000.0f));
    kelo_string_cat_printf(text, "#888888 USB current:# %.2fA\n", (double)((float)info.current_usb / 1000.0f));
}

static void system_settings_power_info_show(SystemSettings* app, SettingsScenePowerInfo* data) {
    const char* text = kelo_string_get_cstr(data->power_info_str);
    gui_lock(app->frame.gui);
    label_set_text(data->power_info[0], text);
    label_set_text(data->power_info[1], text);
    gui_unlock(app->frame.gui);
}

static void system_settings_power_info_tick(void* context) {
    SystemSettings* app = context;
    SettingsScenePowerInfo* data = system_settings_power_info_data(app);
    system_settings_power_info_update_data(app, data->power_info_str);
    system_settings_power_info_show(app, data);
}

/* The back's page scrolls in steps of an eighth of the display (10 px) while its lines are closer, so
 * at the end of its range a line half under the navigation bar left a row of its glyphs just below
 * it. Padding the label's bottom makes the range a whole number of lines: the page stops with the
 * line above wholly under the bar. The text always has the same lines, so its height is fixed. */
static void system_settings_power_info_fit_scroll(Widget* window, Label* label) {
    lv_obj_t* text = &label_get_base(label)->base;
    lv_obj_update_layout(&window->base);
    int32_t range = lv_obj_get_height(text) - lv_obj_get_content_height(&window->base);
    int32_t pitch = lv_font_get_line_height(lv_obj_get_style_text_font(text, LV_PART_MAIN)) +
                    lv_obj_get_style_text_line_space(text, LV_PART_MAIN);
    if(range <= 0 || pitch <= 0) return;
    widget_set_padding(label_get_base(label), 0, 0, 0, (pitch - range % pitch) % pitch);
}

static void system_settings_scene_power_info_enter(void* context) {
    SystemSettings* app = context;
    SettingsScenePowerInfo* data = system_settings_power_info_data(app);
    data->power_info_str = kelo_string_alloc();
    system_settings_power_info_update_data(app, data->power_info_str);
    Widget* windows[2] = {app->frame.front_scene_window, app->frame.back_scene_window};
    gui_lock(app->frame.gui);
    for(size_t side = 0; side < 2; side++) {
        /* Short Up and Down scroll a page taller than the display. */
        widget_set_scrollbar_mode(windows[side], WidgetScrollBarModeAuto);
        data->power_info[side] = label_alloc(windows[side]);
        label_set_inline_text_color_formatting(data->power_info[side], true);
    }
    gui_unlock(app->frame.gui);
    system_settings_power_info_show(app, data);
    gui_lock(app->frame.gui);
    system_settings_power_info_fit_scroll(app->frame.back_scene_window, data->power_info[1]);
    gui_unlock(app->frame.gui);
    kelo_event_loop_tick_set(app->frame.event_loop, SYSTEM_SETTINGS_POWER_INFO_REFRESH_MS,
                             system_settings_power_info_tick, app);
}

static bool system_settings_scene_power_info_event(SceneManagerEvent* event, void* context) {
    SystemSettings* app = context;
    if(event->type != SceneManagerEventTypeBack) return false;
    system_settings_pop_location(app);
    return scene_manager_previous_scene(app->frame.scene_manager);
}

static void system_settings_scene_power_info_exit(void* context) {
    SystemSettings* app = context;
    SettingsScenePowerInfo* data = system_settings_power_info_data(app);
    kelo_string_free(data->power_info_str);
    data->power_info_str = NULL;
    /* The tick goes before the labels it writes into. */
    kelo_event_loop_tick_set(app->frame.event_loop, 0, NULL, NULL);
    gui_lock(app->frame.gui);
    label_free(data->power_info[0]);
    label_free(data->power_info[1]);
    gui_unlock(app->frame.gui);
    data->power_info[0] = NULL;
    data->power_info[1] = NULL;
}

const Scene system_settings_scene_power_info = {
    .enter_callback = system_settings_scene_power_info_enter,
    .exit_callback = system_settings_scene_power_info_exit,
    .event_callback = system_settings_scene_power_info_event,
    .data_size = sizeof(SettingsScenePowerInfo),
};
