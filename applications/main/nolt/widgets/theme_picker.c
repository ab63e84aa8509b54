/*
 * Shows the background of one theme of a model and lets keys step through the themes. current_idx
 * is the shared state: the setters and the Up and Down keys change it and then call
 * theme_picker_show_current, which looks up the theme and hands its file to the image or the
 * animation player. Both preview widgets are created once and swap visibility. Stepping changes
 * only the preview; the callback gets the index when OK, Start or Back accepts it.
 */
#include "theme_picker.h"

#include "nolt_widgets_i.h"

#include <anim_player.h>
#include <image.h>
#include <input.h>

struct ThemePicker {
    Widget base;
    Image* image;
    AnimPlayer* anim_player;
    /* NULL until theme_picker_set_model; the input handler and theme_picker_show_current allow for
       that. */
    const ThemePickerModel* model;
    uint32_t current_idx;
    ThemePickerCallback callback;
    void* callback_context;
};

#define THEME_PICKER_DECORATION_WIDTH 10
#define THEME_PICKER_DECORATION_HEIGHT 16

/* The decorations' boxes and fades: plain objects of their own class, which no theme styles. */
static const lv_obj_class_t theme_picker_decoration_class = {
    .base_class = &lv_obj_class,
    .name = "theme-picker-decoration",
    .instance_size = sizeof(lv_obj_t),
};

/* An arrow over a fade that darkens the preview towards the picker's edge. */
static void theme_picker_add_decoration(lv_obj_t* parent, bool left) {
    lv_obj_t* box = nolt_widgets_create(&theme_picker_decoration_class, parent);
    lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(box, THEME_PICKER_DECORATION_WIDTH, THEME_PICKER_DECORATION_HEIGHT);
    lv_obj_set_align(box, left ? LV_ALIGN_TOP_LEFT : LV_ALIGN_TOP_RIGHT);

    lv_obj_t* fade = nolt_widgets_create(&theme_picker_decoration_class, box);
    lv_obj_remove_flag(fade, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(fade, LV_PCT(100), LV_PCT(100));
    lv_color_t edge = lv_color_black();
    lv_color_t inner = lv_color_white();
    /* Multiplying by white leaves the preview unchanged and by black turns it black, so black lies
       on the outer side of each box. */
    nolt_widgets_set_gradient(fade, left ? edge : inner, left ? inner : edge, LV_GRAD_DIR_HOR);
    lv_obj_set_style_blend_mode(fade, LV_BLEND_MODE_MULTIPLY, LV_PART_MAIN);

    /* Created after the fade, so it is drawn above it and is not darkened. */
    lv_obj_t* arrow = nolt_widgets_create(&theme_picker_arrow_lvgl_class, box);
    /* LVGL keeps only the pointer of a static text; string literals outlive the label. */
    lv_label_set_text_static(arrow, left ? "<" : ">");
    lv_obj_set_align(arrow, left ? LV_ALIGN_LEFT_MID : LV_ALIGN_RIGHT_MID);
    lv_obj_set_style_text_color(arrow, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_text_opa(arrow, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_pad_left(arrow, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_right(arrow, 1, LV_PART_MAIN);
}

static void theme_picker_show_current(ThemePicker* picker) {
    /* Without a model or items there is no theme to look up, and the preview stays as it was. */
    if(picker->model == NULL || theme_picker_model_get_item_count(picker->model) == 0) return;
    NoltThemeInfo info = nolt_theme_get_info(theme_picker_model_get_item(picker->model, picker->current_idx));
    Widget* image = image_get_base(picker->image);
    Widget* player = anim_player_get_base(picker->anim_player);
    /* A type that is neither image nor animation matches no branch and leaves the previous preview
       in place. */
    if(info.bg_type == NoltThemeFileTypeImage) {
        widget_set_visible(image, true);
        image_set_source(picker->image, info.bg_path);
        widget_set_visible(player, false);
        /* Paused so that the animation does not play on while hidden. */
        anim_player_pause(picker->anim_player);
    } else if(info.bg_type == NoltThemeFileTypeAnim) {
        widget_set_visible(image, false);
        widget_set_visible(player, true);
        anim_player_set_source(picker->anim_player, info.bg_path);
        anim_player_start(picker->anim_player);
    }
}

static bool theme_picker_input(Widget* widget, const InputEvent* event) {
    ThemePicker* picker = (ThemePicker*)widget;
    if(event->type != InputTypeShort) return false;
    size_t count = picker->model ? theme_picker_model_get_item_count(picker->model) : 0;
    switch(event->key) {
    case InputKeyUp:
        /* With 3 themes Up goes 0, 1, 2, 0 and Down goes 0, 2, 1, 0. With none the index stays as
           it is and the key is still consumed; the count check also keeps Down's count - 1 from
           wrapping to a huge index. */
        if(count > 0) picker->current_idx = (picker->current_idx + 1 < count) ? picker->current_idx + 1 : 0;
        theme_picker_show_current(picker);
        return true;
    case InputKeyDown:
        if(count > 0) picker->current_idx = (picker->current_idx > 0) ? picker->current_idx - 1 : (uint32_t)(count - 1);
        theme_picker_show_current(picker);
        return true;
    case InputKeyOk:
    case InputKeyStart:
    case InputKeyBack:
        /* Back reports the shown theme just as OK does; an owner that needs the earlier index has
           to keep it itself. */
        if(picker->callback) picker->callback(picker->current_idx, picker->callback_context);
        return true;
    default:
        return false;
    }
}

static void theme_picker_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    ThemePicker* picker = (ThemePicker*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    picker->image = image_alloc(&picker->base);
    picker->anim_player = anim_player_alloc(&picker->base);
    widget_set_visible(anim_player_get_base(picker->anim_player), false);
    /* Added after the image and the player, so the arrows and fades lie over whichever preview is
       visible. */
    theme_picker_add_decoration(obj, true);
    theme_picker_add_decoration(obj, false);
    widget_set_input_feed_callback(&picker->base, theme_picker_input);
}

const lv_obj_class_t theme_picker_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = theme_picker_constructor,
    .name = "widget-theme-picker",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(ThemePicker),
};

ThemePicker* theme_picker_alloc(Widget* parent) {
    kelo_check(parent);
    return (ThemePicker*)nolt_widgets_create(&theme_picker_lvgl_class, &parent->base);
}

void theme_picker_free(ThemePicker* picker) {
    kelo_check(picker);
    lv_obj_delete(&picker->base.base);
}

Widget* theme_picker_get_base(ThemePicker* picker) {
    kelo_check(picker);
    return &picker->base;
}

void theme_picker_set_model(ThemePicker* picker, const ThemePickerModel* model) {
    kelo_check(picker && model);
    picker->model = model;
    size_t count = theme_picker_model_get_item_count(model);
    /* The index survives a change of model while it is in range: 3 stays with 5 items and falls to
       0 with 2. An empty model also gives 0. */
    if(picker->current_idx >= count) picker->current_idx = 0;
    theme_picker_show_current(picker);
}

void theme_picker_set_current_item(ThemePicker* picker, uint32_t index) {
    /* The model has to be set before an item can be selected. Selecting here updates the preview
       without calling the callback. */
    kelo_check(picker && picker->model && index < theme_picker_model_get_item_count(picker->model));
    picker->current_idx = index;
    theme_picker_show_current(picker);
}

void theme_picker_set_callback(ThemePicker* picker, ThemePickerCallback callback, void* context) {
    kelo_check(picker);
    picker->callback = callback;
    picker->callback_context = context;
}
