/* Shared helpers of the timer application's widgets (not part of their interfaces). */
#pragma once

#include <color.h>
#include <kelo_check.h>
#include <widget.h>
#include <widget_classes.h>

#include <gfx/lv.h>

/* The dim grey and the inactive grey of the timer's front screens. */
#define NOLT_COLOR_DIM 0x3F444DU
#define NOLT_COLOR_INACTIVE 0x656C6FU

/* Creates an object of a class under a library object and runs its constructors. */
static inline lv_obj_t* nolt_widgets_create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

/* A vertical (or horizontal) two-colour background, opaque. */
static inline void nolt_widgets_set_gradient(lv_obj_t* obj, lv_color_t from, lv_color_t to, lv_grad_dir_t dir) {
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_bg_color(obj, from, LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(obj, to, LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(obj, dir, LV_PART_MAIN);
}

static inline Color nolt_widgets_color(lv_color_t color) {
    Color c = {.b = color.blue, .g = color.green, .r = color.red, .a = 0xFF};
    return c;
}
