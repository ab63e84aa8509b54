/*
 * Wraps a single child object as the fill and shows a value by resizing that child, with no copy
 * of the value kept.
 */
#include "progress_bar.h"

#include "widgets_i.h"

struct ProgressBar {
    Widget base;
    lv_obj_t* bar;
};

static void progress_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    ((ProgressBar*)obj)->bar = widgets_create(&progress_bar_fill_lvgl_class, obj);
}

static const WidgetClassBehaviour progress_bar_behaviour = {
    .constructor_cb = progress_bar_constructor,
    .instance_size = sizeof(ProgressBar),
};

ProgressBar* progress_bar_alloc(Widget* parent) {
    kelo_check(parent);
    widget_class_set_behaviour(&progress_bar_lvgl_class, &progress_bar_behaviour);
    return (ProgressBar*)widgets_create(&progress_bar_lvgl_class, &parent->base);
}

void progress_bar_free(ProgressBar* bar) {
    kelo_check(bar);
    lv_obj_delete(&bar->base.base);
}

Widget* progress_bar_get_base(ProgressBar* bar) {
    kelo_check(bar);
    return &bar->base;
}

void progress_bar_set_value(ProgressBar* bar, int32_t value) {
    kelo_check(bar);
    /* LVGL resolves the percentage against the parent, so the fill follows when the bar is
       resized: 50 in a bar 120 pixels wide inside gives 60. */
    lv_obj_set_size(bar->bar, LV_PCT(value), LV_PCT(100));
}
