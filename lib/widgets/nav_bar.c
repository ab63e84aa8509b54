/*
 * Shows either a title or a trail of place names in one row, next to an optional image. The names
 * form a stack of borrowed pointers; push, pop and reset change it and then call nav_bar_rebuild,
 * which formats the trail and decides which of the two labels is visible. An empty stack means the
 * title, so a new bar starts with it.
 */
#include "nav_bar.h"

#include "widget_rules.h"
#include "widgets_i.h"

#include <kelo_string.h>

#include <stdlib.h>

#define NAV_BAR_TEXT_COLOR 0x777777

struct NavBar {
    Widget base;
    lv_obj_t* header_image;
    lv_obj_t* header_label;
    lv_obj_t* breadcrumbs_label;
    /* A growing stack with size at most alloc. The constructor does not set it: it relies on LVGL
       clearing an instance's memory, which gives an empty stack without an array. */
    struct {
        size_t size;
        size_t alloc;
        const char** names;
    } locations;
};

static lv_obj_t* nav_bar_label(lv_obj_t* parent) {
    lv_obj_t* label = lv_label_create(parent);
    lv_obj_set_style_text_font(label, lv_theme_get_font_small(parent), LV_PART_MAIN);
    lv_obj_set_style_text_color(label, lv_color_hex(NAV_BAR_TEXT_COLOR), LV_PART_MAIN);
    lv_label_set_text(label, "");
    return label;
}

static void nav_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    NavBar* bar = (NavBar*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, 3, LV_PART_MAIN);
    bar->header_image = lv_image_create(obj);
    lv_obj_add_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
    bar->header_label = nav_bar_label(obj);
    lv_obj_set_style_text_align(bar->header_label, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
    bar->breadcrumbs_label = nav_bar_label(obj);
    /* Lets colour codes inside the trail's text take effect, so one label can show several
       colours. */
    lv_label_set_recolor(bar->breadcrumbs_label, true);
    lv_obj_add_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
}

static void nav_bar_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    /* Frees the array alone; the names belong to the callers. */
    free(((NavBar*)obj)->locations.names);
}

const lv_obj_class_t nav_bar_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = nav_bar_constructor,
    .destructor_cb = nav_bar_destructor,
    .name = "widget-nav-bar",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(NavBar),
};

NavBar* nav_bar_alloc(Widget* parent) {
    kelo_check(parent);
    return (NavBar*)widgets_create(&nav_bar_lvgl_class, &parent->base);
}

void nav_bar_free(NavBar* bar) {
    kelo_check(bar);
    lv_obj_delete(&bar->base.base);
}

Widget* nav_bar_get_base(NavBar* bar) {
    kelo_check(bar);
    return &bar->base;
}

void nav_bar_set_header_image(NavBar* bar, const char* file_path) {
    kelo_check(bar);
    lv_image_set_src(bar->header_image, file_path);
    widgets_set_hidden(bar->header_image, file_path == NULL);
}

void nav_bar_set_header_text(NavBar* bar, const char* text) {
    kelo_check(bar);
    /* While a trail is shown the title changes unseen, and it appears once the stack is empty. */
    lv_label_set_text(bar->header_label, text ? text : "");
}

static void nav_bar_rebuild(NavBar* bar) {
    if(bar->locations.size == 0) {
        widgets_set_hidden(bar->breadcrumbs_label, true);
        widgets_set_hidden(bar->header_label, false);
        return;
    }
    KeloString* trail = kelo_string_alloc();
    nav_bar_format_trail(trail, (const char* const*)bar->locations.names, bar->locations.size);
    /* The label keeps its own copy of the text, so the string can be freed right after. */
    lv_label_set_text(bar->breadcrumbs_label, kelo_string_get_cstr(trail));
    kelo_string_free(trail);
    widgets_set_hidden(bar->breadcrumbs_label, false);
    widgets_set_hidden(bar->header_label, true);
}

void nav_bar_push_location(NavBar* bar, const char* location_name) {
    kelo_check(bar && location_name);
    if(bar->locations.size == bar->locations.alloc) {
        /* The capacity goes 0, 4, 8, 16: the first push allocates, and the fifth doubles the
           array. */
        bar->locations.alloc = bar->locations.alloc ? bar->locations.alloc * 2 : 4;
        bar->locations.names = realloc(bar->locations.names, bar->locations.alloc * sizeof(const char*));
    }
    bar->locations.names[bar->locations.size++] = location_name;
    nav_bar_rebuild(bar);
}

void nav_bar_pop_location(NavBar* bar) {
    /* The check also keeps the unsigned size from wrapping below 0. */
    kelo_check(bar && bar->locations.size > 0);
    bar->locations.size--;
    nav_bar_rebuild(bar);
}

void nav_bar_reset_location(NavBar* bar) {
    kelo_check(bar);
    /* The array stays allocated for later pushes. */
    bar->locations.size = 0;
    nav_bar_rebuild(bar);
}
