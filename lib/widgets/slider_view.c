/*
 * Keeps an integer inside a range and mirrors it in a bar, a text row and at most one level
 * picture. A change of value, range, suffix or pictures ends in slider_view_update, which redraws
 * from the fields alone. Keys go through slider_view_step_to, which also calls the callback.
 * slider_view_set_value and slider_view_set_range do not, so a callback may use them without being
 * called again.
 */
#include "slider_view.h"

#include "widgets_list_i.h"

#include <input.h>
#include <kelo_string.h>

#include <stdlib.h>
#include <string.h>

typedef struct {
    /* Lowest value at which the image may be chosen. */
    int32_t level;
    lv_obj_t* image;
} LevelImage;

typedef struct {
    LevelImage* items;
    size_t count;
} LevelImageList_t;

struct SliderView {
    Widget base;
    lv_obj_t* bar;
    lv_obj_t* left_arrow_label;
    lv_obj_t* value_label;
    lv_obj_t* right_arrow_label;
    /* The level image now visible, or NULL while no level is reached. */
    lv_obj_t* active_image;
    /* The array belongs to the view; the images in it are child objects that LVGL deletes. */
    LevelImageList_t level_images;
    char* suffix;
    int32_t min_value;
    int32_t max_value;
    int32_t step;
    int32_t value;
    SliderViewCallback callback;
    void* context;
};

static lv_obj_t* slider_view_arrow(lv_obj_t* parent, const char* text) {
    lv_obj_t* arrow = widgets_create(&slider_view_arrow_label_lvgl_class, parent);
    lv_label_set_text(arrow, text);
    return arrow;
}

static void slider_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    SliderView* view = (SliderView*)obj;
    /* LVGL zeroes a new instance, so range, value, suffix and callback start at 0 or NULL and just
       the step needs setting. */
    view->step = 1;
    view->bar = widgets_create(&slider_view_bar_lvgl_class, obj);
    lv_obj_set_style_bg_opa(view->bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_bar_set_range(view->bar, 0, 0);

    lv_obj_t* row = widgets_create(&slider_view_text_container_lvgl_class, obj);
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    /* Text colour is inherited in LVGL, so it reaches the labels in the row that set none of their
       own. */
    lv_obj_set_style_text_color(row, lv_color_white(), LV_PART_MAIN);
    view->left_arrow_label = slider_view_arrow(row, "<");
    view->value_label = lv_label_create(row);
    /* A plain label would take the plain object's grey and font; it shows the row's look instead. */
    lv_obj_remove_style_all(view->value_label);
    view->right_arrow_label = slider_view_arrow(row, ">");
}

static void slider_view_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    SliderView* view = (SliderView*)obj;
    /* Child objects are deleted by LVGL; these two heap blocks are not objects and have to be
       freed here. */
    free(view->suffix);
    free(view->level_images.items);
}

static const WidgetClassBehaviour slider_view_behaviour = {
    .constructor_cb = slider_view_constructor,
    .destructor_cb = slider_view_destructor,
    .instance_size = sizeof(SliderView),
};

static void slider_view_update(SliderView* view) {
    lv_bar_set_value(view->bar, view->value, LV_ANIM_OFF);

    KeloString* text = kelo_string_alloc();
    if(view->suffix) {
        kelo_string_printf(text, "%ld%s", (long)view->value, view->suffix);
    } else {
        kelo_string_printf(text, "%ld", (long)view->value);
    }
    lv_label_set_text(view->value_label, kelo_string_get_cstr(text));
    kelo_string_free(text);

    /* In the initial range 0..0 both arrows are disabled, since 0 is the minimum and the maximum
       at once. */
    widgets_set_state(view->left_arrow_label, LV_STATE_DISABLED, view->value <= view->min_value);
    widgets_set_state(view->right_arrow_label, LV_STATE_DISABLED, view->value >= view->max_value);

    lv_obj_t* image = NULL;
    /* The first match wins, so the order of adding matters: with levels 50, 20, 0 the value 30
       picks 20, but with 0, 20, 50 it would pick 0. A value below each level leaves image NULL and
       nothing is shown. */
    for(size_t i = 0; i < view->level_images.count; i++) {
        if(view->level_images.items[i].level <= view->value) {
            image = view->level_images.items[i].image;
            break;
        }
    }
    /* Visibility is touched just when the choice changes, and the old image is hidden before the
       new one appears. */
    if(image != view->active_image) {
        if(view->active_image) widgets_set_hidden(view->active_image, true);
        if(image) widgets_set_hidden(image, false);
        view->active_image = image;
    }
}

/* Relies on min_value <= max_value, which slider_view_set_range checks. */
static int32_t slider_view_clamp(const SliderView* view, int32_t value) {
    if(value < view->min_value) return view->min_value;
    if(value > view->max_value) return view->max_value;
    return value;
}

/* GUI thread. The sum is taken in 64 bits so that a step near the type's end cannot wrap. */
static void slider_view_step_to(SliderView* view, int64_t value) {
    /* With maximum 100, value 95 and step 10, the sum 105 becomes 100: the last step may be
       shorter than the others. */
    if(value < view->min_value) value = view->min_value;
    if(value > view->max_value) value = view->max_value;
    view->value = (int32_t)value;
    slider_view_update(view);
    if(view->callback) view->callback(view->value, view->context);
}

static bool slider_view_input_callback(Widget* widget, const InputEvent* event) {
    SliderView* view = (SliderView*)widget;
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyUp) {
        /* Tested before stepping, so a key at the limit neither redraws nor calls the callback. */
        if(view->value >= view->max_value) return false;
        slider_view_step_to(view, (int64_t)view->value + view->step);
        return true;
    }
    if(event->key == InputKeyDown) {
        if(view->value <= view->min_value) return false;
        slider_view_step_to(view, (int64_t)view->value - view->step);
        return true;
    }
    return false;
}

SliderView* slider_view_alloc(Widget* parent) {
    kelo_check(parent);
    widget_class_set_behaviour(&slider_view_lvgl_class, &slider_view_behaviour);
    SliderView* view = (SliderView*)widgets_create(&slider_view_lvgl_class, &parent->base);
    widget_set_input_feed_callback(&view->base, slider_view_input_callback);
    /* The constructor leaves the value label and the arrow states unset; this first update writes
       "0" and disables both arrows. */
    slider_view_update(view);
    return view;
}

void slider_view_free(SliderView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

Widget* slider_view_get_base(SliderView* view) {
    kelo_check(view);
    return &view->base;
}

void slider_view_set_range(SliderView* view, int32_t min, int32_t max) {
    kelo_check(view);
    kelo_check(max >= min);
    lv_bar_set_range(view->bar, min, max);
    view->min_value = min;
    view->max_value = max;
    /* Clamped after both limits are stored, because slider_view_clamp reads them: value 0 in a new
       range 5..10 becomes 5. */
    view->value = slider_view_clamp(view, view->value);
    slider_view_update(view);
}

void slider_view_set_step(SliderView* view, int32_t step) {
    kelo_check(view);
    kelo_check(step > 0);
    view->step = step;
}

void slider_view_set_value(SliderView* view, int32_t value) {
    kelo_check(view);
    view->value = slider_view_clamp(view, value);
    slider_view_update(view);
}

void slider_view_set_suffix(SliderView* view, const char* suffix) {
    kelo_check(view);
    free(view->suffix);
    view->suffix = suffix ? strdup(suffix) : NULL;
    slider_view_update(view);
}

void slider_view_set_bar_gradient(SliderView* view, Color start, Color end) {
    kelo_check(view);
    lv_obj_set_style_bg_color(view->bar, widgets_lv_color(start), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(view->bar, widgets_lv_color(end), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(view->bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
}

void slider_view_add_level_image(SliderView* view, int32_t level, const char* image_path) {
    kelo_check(view);
    kelo_check(image_path);
    lv_obj_t* image = widgets_create(&slider_view_image_lvgl_class, &view->base.base);
    lv_image_set_src(image, image_path);
    if(lv_image_get_src(image) == NULL) lv_image_set_src(image, &I_load_error_9x9);
    /* Hidden first, because slider_view_update shows the image it picks but does not hide others
       that were never active. */
    widgets_set_hidden(image, true);

    LevelImageList_t* list = &view->level_images;
    /* The array grows by one entry per call; for the first image items is NULL and realloc acts as
       malloc. */
    list->items = realloc(list->items, (list->count + 1) * sizeof(LevelImage));
    list->items[list->count++] = (LevelImage){.level = level, .image = image};
    slider_view_update(view);
}

void slider_view_set_callback(SliderView* view, SliderViewCallback callback, void* context) {
    kelo_check(view);
    view->callback = callback;
    view->context = context;
}
