/* Shared helpers of the widget modules (not part of their interfaces). */
#pragma once

#include <color.h>
#include <kelo_check.h>
#include <widget.h>
#include <widget_classes.h>

#include <gfx/lv.h>

static inline lv_color_t widgets_lv_color(Color color) {
    return lv_color_make(color.r, color.g, color.b);
}

/* The widget base's helpers under the names the modules use. */
static inline lv_obj_t* widgets_create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    return widget_create_obj(class_p, parent);
}

static inline void widgets_set_hidden(lv_obj_t* obj, bool hidden) {
    widget_obj_set_hidden(obj, hidden);
}

/* The built-in 9 x 9 picture shown in place of an image or animation that failed to load. */
extern const lv_image_dsc_t I_load_error_9x9;
