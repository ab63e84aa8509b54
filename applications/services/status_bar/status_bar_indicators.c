/*
 * Builds the status bar's indicators as LVGL classes derived from the base widget class. An alloc
 * function creates an object of its class, LVGL runs the class's constructor, and that adds the
 * pictures as child objects. The setters later show, hide or update what the constructor made, and
 * create nothing themselves. BLE and Wi-Fi share one struct, constructor and setter and differ in
 * their class and picture table. The structs start with their Widget, so one address serves as
 * LVGL object, widget and indicator.
 */
#include "status_bar_indicators.h"

#include <kelo_check.h>

#include <gfx/lv.h>

#include <stdio.h>

/* The parent is checked before its base member is addressed. The result is a plain LVGL object; an
   alloc function may cast it to its own struct because the class it passes carries that struct's
   size. */
static lv_obj_t* indicator_create(const lv_obj_class_t* class_p, Widget* parent) {
    kelo_check(parent);
    return widget_create_obj(class_p, &parent->base);
}

/* A NULL name leaves the image without a source, for a caller that picks the picture later. */
static lv_obj_t* indicator_image(lv_obj_t* parent, const char* name) {
    lv_obj_t* image = lv_image_create(parent);
    if(name) lv_image_set_src(image, name);
    lv_obj_center(image);
    return image;
}

/* ---- BLE and Wi-Fi: one image chosen by a state, hidden while Unknown ---- */

typedef struct {
    /* Must stay the first member: the constructor casts the object LVGL hands it straight to this
       struct. */
    Widget base;
    lv_obj_t* image;
    /* The state applied last, kept as a plain byte so that both enums can share the setter. */
    uint8_t state;
} StateIndicator;

struct BleStatusIndicator {
    /* Must stay first too, since the shared constructor treats the whole object as a
       StateIndicator. */
    StateIndicator indicator;
};

struct WifiStatusIndicator {
    StateIndicator indicator;
};

/* Serves both the BLE and the Wi-Fi class. State 0, no picture and the hidden flag belong
   together: a first call with Unknown returns early in the setter and still finds the widget
   hidden. */
static void state_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    StateIndicator* indicator = (StateIndicator*)obj;
    indicator->image = indicator_image(obj, NULL);
    indicator->state = 0;
    widget_obj_set_hidden(obj, true);
}

/* images[state] for the states above Unknown. */
static void state_indicator_set_state(StateIndicator* indicator, uint8_t state, const char* const images[4]) {
    /* The bound also keeps the index inside the four-entry picture table. */
    kelo_check(indicator && state <= 3);
    if(state == indicator->state) return;
    /* Entry 0 is NULL, so going to Unknown keeps the old picture and only hides the widget. From 3
       to 0 and back to 3, the source is set again and the widget shown. */
    if(images[state]) lv_image_set_src(indicator->image, images[state]);
    widget_obj_set_hidden(&indicator->base.base, state == 0);
    indicator->state = state;
}

/* The instance size must be that of the full struct. LVGL allocates this many bytes, and without a
   size of its own the class would inherit the base widget's, too small for the fields the
   constructor writes. */
static const lv_obj_class_t ble_status_indicator_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = state_indicator_constructor,
    .name = "widget-ble-state-indicator",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(BleStatusIndicator),
};

static const lv_obj_class_t wifi_status_indicator_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = state_indicator_constructor,
    .name = "widget-wifi-state-indicator",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(WifiStatusIndicator),
};

/* Indexed by BleStatusIndicatorState, so the order must follow the enum: state 2, Connectable,
   shows the connecting picture. */
static const char* const ble_images[4] = {
    NULL,
    STATUS_BAR_IMAGES "ble_disconnected_8x8.image",
    STATUS_BAR_IMAGES "ble_connecting_8x8.image",
    STATUS_BAR_IMAGES "ble_8x8.image",
};

static const char* const wifi_images[4] = {
    NULL,
    STATUS_BAR_IMAGES "wifi_disconnected_8x8.image",
    STATUS_BAR_IMAGES "wifi_connecting_8x8.image",
    STATUS_BAR_IMAGES "wifi_8x8.image",
};

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent) {
    return (BleStatusIndicator*)indicator_create(&ble_status_indicator_lvgl_class, parent);
}

void ble_status_indicator_set_state(BleStatusIndicator* indicator, BleStatusIndicatorState state) {
    kelo_check(indicator);
    state_indicator_set_state(&indicator->indicator, (uint8_t)state, ble_images);
}

Widget* ble_status_indicator_get_base(BleStatusIndicator* indicator) {
    kelo_check(indicator);
    return &indicator->indicator.base;
}

WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent) {
    return (WifiStatusIndicator*)indicator_create(&wifi_status_indicator_lvgl_class, parent);
}

void wifi_status_indicator_set_state(WifiStatusIndicator* indicator, WifiStatusIndicatorState state) {
    kelo_check(indicator);
    state_indicator_set_state(&indicator->indicator, (uint8_t)state, wifi_images);
}

Widget* wifi_status_indicator_get_base(WifiStatusIndicator* indicator) {
    kelo_check(indicator);
    return &indicator->indicator.base;
}

/* ---- audio: sound on or off ---- */

struct AudioStatusIndicator {
    /* First member, for the cast in the constructor. */
    Widget base;
    lv_obj_t* sound_on;
    lv_obj_t* sound_off;
};

/* Both pictures sit centred on the same spot; the volume setter leaves exactly one of them
   visible. */
static void audio_status_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AudioStatusIndicator* indicator = (AudioStatusIndicator*)obj;
    indicator->sound_on = indicator_image(obj, STATUS_BAR_IMAGES "sound_on_8x8.image");
    indicator->sound_off = indicator_image(obj, STATUS_BAR_IMAGES "sound_off_8x8.image");
}

static const lv_obj_class_t audio_status_indicator_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = audio_status_indicator_constructor,
    .name = "widget-audio-state-indicator",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(AudioStatusIndicator),
};

AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent) {
    return (AudioStatusIndicator*)indicator_create(&audio_status_indicator_lvgl_class, parent);
}

void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume) {
    kelo_check(indicator);
    /* The two conditions are exact opposites, so one picture shows for whatever volume comes in:
       0.4 gives sound on, while 0, a negative value and NaN give sound off. Written as "volume <=
       0", the first test would leave both visible for NaN. */
    widget_obj_set_hidden(indicator->sound_on, !(volume > 0.0f));
    widget_obj_set_hidden(indicator->sound_off, volume > 0.0f);
}

Widget* audio_status_indicator_get_base(AudioStatusIndicator* indicator) {
    kelo_check(indicator);
    return &indicator->base;
}

/* ---- USB power ---- */

struct UsbStatusIndicator {
    Widget base;
};

/* The image pointer is not kept, because the setter hides the whole widget; LVGL deletes the image
   together with its parent. */
static void usb_status_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    indicator_image(obj, STATUS_BAR_IMAGES "usb_8x12.image");
}

static const lv_obj_class_t usb_status_indicator_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = usb_status_indicator_constructor,
    .name = "widget-usb-state-indicator",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(UsbStatusIndicator),
};

UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent) {
    return (UsbStatusIndicator*)indicator_create(&usb_status_indicator_lvgl_class, parent);
}

void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected) {
    kelo_check(indicator);
    widget_obj_set_hidden(&indicator->base.base, !connected);
}

Widget* usb_status_indicator_get_base(UsbStatusIndicator* indicator) {
    kelo_check(indicator);
    return &indicator->base;
}

/* ---- battery ---- */

struct BatteryStatusIndicator {
    Widget base;
    /* The object tree matters here: bar and error mark are children of the battery picture, the
       charging mark is a child of the bar, and the label stands beside the picture under the
       widget itself. */
    lv_obj_t* bar;
    lv_obj_t* charging;
    lv_obj_t* error;
    lv_obj_t* label;
};

static void battery_status_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    BatteryStatusIndicator* indicator = (BatteryStatusIndicator*)obj;
    /* Stacks the battery picture above the percentage label, both centred across the column. */
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    lv_obj_t* background = lv_image_create(obj);
    lv_image_set_src(background, STATUS_BAR_IMAGES "battery_8x18.image");

    /* The bar covers the whole picture and its padding keeps the fill inside the outline. For a
       picture of 8 by 18 pixels, 2 on the left and right, 3 at the top and 2 at the bottom leave 4
       by 13 for a full charge. */
    indicator->bar = lv_bar_create(background);
    lv_obj_set_size(indicator->bar, LV_PCT(100), LV_PCT(100));
    lv_obj_center(indicator->bar);
    lv_bar_set_range(indicator->bar, 0, 100);
    lv_obj_set_style_pad_top(indicator->bar, 3, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(indicator->bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_left(indicator->bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_right(indicator->bar, 2, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(indicator->bar, LV_OPA_COVER, LV_PART_INDICATOR);

    /* As a child of the bar, the mark disappears with it in the error state. Its own hidden flag
       is untouched by that, so it returns with the bar if charging is still set. */
    indicator->charging = indicator_image(indicator->bar, STATUS_BAR_IMAGES "battery_charging_4x7.image");
    widget_obj_set_hidden(indicator->charging, true);
    /* Attached to the picture and not to the bar, or hiding the bar in the error state would hide
       this mark as well. */
    indicator->error = indicator_image(background, STATUS_BAR_IMAGES "battery_error_2x9.image");
    widget_obj_set_hidden(indicator->error, true);

    indicator->label = lv_label_create(obj);
    lv_obj_set_style_margin_top(indicator->label, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_left(indicator->label, 1, LV_PART_MAIN);
    lv_obj_set_style_text_font(indicator->label, lv_theme_get_font_small(obj), LV_PART_MAIN);
    lv_obj_set_style_text_color(indicator->label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
    lv_label_set_text(indicator->label, "0");
}

static const lv_obj_class_t battery_status_indicator_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = battery_status_indicator_constructor,
    .name = "widget-battery-state-indicator",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(BatteryStatusIndicator),
};

BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent) {
    return (BatteryStatusIndicator*)indicator_create(&battery_status_indicator_lvgl_class, parent);
}

void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t percent) {
    kelo_check(indicator && percent <= 100);
    lv_bar_set_value(indicator->bar, percent, LV_ANIM_OFF);
    /* Room for three digits and the terminator; the check above limits the longest text to "100".
       LVGL's label copies the text, so a local buffer is enough. */
    char text[4];
    snprintf(text, sizeof(text), "%u", (unsigned)percent);
    lv_label_set_text(indicator->label, text);
}

void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging) {
    kelo_check(indicator);
    widget_obj_set_hidden(indicator->charging, !charging);
}

void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error) {
    kelo_check(indicator);
    /* Bar and error mark take opposite flags, so one of them is visible at a time. The bar's value
       and the label can still be updated while the bar is hidden. */
    widget_obj_set_hidden(indicator->bar, error);
    widget_obj_set_hidden(indicator->error, !error);
}

Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator) {
    kelo_check(indicator);
    return &indicator->base;
}
