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

/* Creates an object of a module class under a library object and runs its constructors. */
static inline lv_obj_t* widgets_create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static inline void widgets_set_hidden(lv_obj_t* obj, bool hidden) {
    if(hidden) {
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
    }
}

/* The built-in 9 x 9 picture shown in place of an image or animation that failed to load. */
extern const lv_image_dsc_t I_load_error_9x9;
