/*
 * Wraps an LVGL image in a widget whose loader detects failure by reading the source back after
 * setting it.
 */
#include "image.h"

#include "widgets_i.h"

struct Image {
    Widget base;
    lv_obj_t* image;
};

static void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    ((Image*)obj)->image = lv_image_create(obj);
}

const lv_obj_class_t image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = image_constructor,
    .name = "widget-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(Image),
};

Image* image_alloc(Widget* parent) {
    kelo_check(parent);
    return (Image*)widgets_create(&image_lvgl_class, &parent->base);
}

void image_free(Image* image) {
    kelo_check(image);
    lv_obj_delete(&image->base.base);
}

Widget* image_get_base(Image* image) {
    kelo_check(image);
    return &image->base;
}

bool image_set_source(Image* image, const char* file_path) {
    kelo_check(image && file_path);
    /* LVGL leaves the former source in place when a file fails to load; clearing it first lets the
       check below tell failure from success. */
    lv_image_set_src(image->image, NULL);
    lv_image_set_src(image->image, file_path);
    if(lv_image_get_src(image->image) != NULL) return true;
    lv_image_set_src(image->image, &I_load_error_9x9);
    return false;
}

bool image_set_source_no_cache(Image* image, const char* file_path) {
    kelo_check(image && file_path);
    /* The drop has to come before the load, which could otherwise take the cached picture. */
    lv_image_cache_drop(file_path);
    return image_set_source(image, file_path);
}
