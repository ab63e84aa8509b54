/*
 * Copies the display's active frame buffer into a canvas with a buffer of its own. The constructor
 * sizes that buffer from the frame, and snap_image_capture_display refills it and runs the effects
 * in place. Effect strengths are stored beforehand and take effect at the next capture.
 */
#include "snap_image.h"

#include "widget_rules.h"
#include "widgets_i.h"

#include <stdlib.h>
#include <string.h>

struct SnapImage {
    Widget base;
    lv_obj_t* canvas;
    /* Owned here: the canvas draws from it but does not free it. */
    uint8_t* canvas_buf;
    /* Indexed by SnapImageEffect; the zeroed instance starts with both effects off. */
    uint8_t effect_strength[SnapImageEffectMax];
};

static void snap_image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    SnapImage* snap = (SnapImage*)obj;
    lv_display_t* display = lv_obj_get_display(obj);
    lv_draw_buf_t* frame = lv_display_get_buf_active(display);
    /* The display must already have a frame buffer when a snap image is created. */
    kelo_check(frame);
    snap->canvas_buf = malloc(frame->data_size);
    snap->canvas = lv_canvas_create(obj);
    lv_canvas_set_buffer(snap->canvas, snap->canvas_buf, lv_display_get_horizontal_resolution(display),
                         lv_display_get_vertical_resolution(display), lv_display_get_color_format(display));
}

static void snap_image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    free(((SnapImage*)obj)->canvas_buf);
}

const lv_obj_class_t snap_image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = snap_image_constructor,
    .destructor_cb = snap_image_destructor,
    .name = "widget-snap-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(SnapImage),
};

SnapImage* snap_image_alloc(Widget* parent) {
    kelo_check(parent);
    return (SnapImage*)widgets_create(&snap_image_lvgl_class, &parent->base);
}

void snap_image_free(SnapImage* snap) {
    kelo_check(snap);
    lv_obj_delete(&snap->base.base);
}

Widget* snap_image_get_base(SnapImage* snap) {
    kelo_check(snap);
    return &snap->base;
}

void snap_image_set_effect(SnapImage* snap, SnapImageEffect effect, uint8_t strength) {
    kelo_check(snap && effect < SnapImageEffectMax);
    snap->effect_strength[effect] = strength;
}

void snap_image_capture_display(SnapImage* snap) {
    kelo_check(snap);
    lv_draw_buf_t* frame = lv_display_get_buf_active(lv_obj_get_display(&snap->base.base));
    lv_draw_buf_t* canvas = lv_canvas_get_draw_buf(snap->canvas);
    /* Checked before memcpy, so a frame larger than the canvas cannot be copied past its end. */
    kelo_check(frame && canvas && canvas->data_size >= frame->data_size);
    memcpy(snap->canvas_buf, frame->data, frame->data_size);
    uint8_t blur = snap->effect_strength[SnapImageEffectBlur];
    uint8_t dim = snap->effect_strength[SnapImageEffectDim];
    /* A plain copy works in other colour formats; the format matters once an effect is on. */
    if(blur != 0 || dim != 0) kelo_check(canvas->cf == LV_COLOR_FORMAT_RGB888);
    if(blur != 0) snap_image_effect_blur(snap->canvas_buf, canvas->w, canvas->h, canvas->stride, blur);
    if(dim != 0) snap_image_effect_dim(snap->canvas_buf, canvas->w, canvas->h, canvas->stride, dim);
    /* The pixels were written behind LVGL's back, so the redraw has to be requested. */
    lv_obj_invalidate(&snap->base.base);
}
