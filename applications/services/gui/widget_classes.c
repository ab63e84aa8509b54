/*
 * Defines the object classes of the widget modules and their parts from one list, which is
 * expanded once into the class variables and once into a table of their addresses. The list gives
 * each class its name, base, default size and theme rule, while the callbacks and the instance
 * size start empty. A module fills these in through widget_class_set_behaviour, which accepts
 * classes from the table only and checks the record size against the base class. This has to
 * happen before the first object of the class is created, because the library reads the size and
 * the constructor at creation.
 */
#include "widget_classes.h"

#include <stddef.h>

#include "kelo_check.h"

#define CONTENT LV_SIZE_CONTENT
// A percentage refers to the parent's content area, so a FULL class fills its parent inside the
// padding.
#define FULL LV_PCT(100)
// A plain 0 makes the library look the size up in the base class. LV_PCT(0) is a different value,
// because percentages carry a type marker: the progress bar's fill really starts at zero percent
// of its parent's width and does not take over the base's default.
#define BASE 0 /* the base class's default size */
// The library applies the base class's theme styles first and then those of the class itself. For
// a label this means the styles of "widget" and then of "widget-label"; it stops there, because
// "widget" does not inherit from the plain object.
#define INHERIT LV_OBJ_CLASS_THEME_INHERITABLE_TRUE
// The theme sees just the class itself, so whatever look the base has in the theme must be given
// again for this class.
#define OWN LV_OBJ_CLASS_THEME_INHERITABLE_FALSE

/* CLASS(variable, name, base, width, height, theme) */
// clang-format off
#define WIDGET_CLASSES(CLASS)                                                                                     \
    CLASS(label_lvgl_class,                      "widget-label",                &widget_lvgl_class,  CONTENT, CONTENT, INHERIT) \
    CLASS(title_card_label_lvgl_class,           "title-card-label",            &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(title_card_container_lvgl_class,       "title-card-container",        &lv_obj_class,       BASE,    BASE,    OWN)     \
    CLASS(qr_code_card_lvgl_class,               "widget-qr_code",              &widget_lvgl_class,  CONTENT, CONTENT, OWN)     \
    CLASS(progress_bar_lvgl_class,               "widget-progress-bar",         &widget_lvgl_class,  FULL,    FULL,    OWN)     \
    CLASS(progress_bar_fill_lvgl_class,          "widget-progress-bar-fill",    &lv_obj_class,       LV_PCT(0), FULL,  OWN)     \
    CLASS(countdown_lvgl_class,                  "widget-countdown",            &widget_lvgl_class,  CONTENT, CONTENT, INHERIT) \
    CLASS(menu_lvgl_class,                       "widget-menu",                 &widget_lvgl_class,  FULL,    FULL,    OWN)     \
    CLASS(menu_item_lvgl_class,                  "menu-item",                   &lv_obj_class,       FULL,    CONTENT, OWN)     \
    CLASS(menu_icon_lvgl_class,                  "menu-icon",                   &lv_image_class,     BASE,    BASE,    OWN)     \
    CLASS(menu_icon_animated_lvgl_class,         "menu-icon-animated",          &anim_player_lvgl_class, BASE, BASE,   OWN)     \
    CLASS(menu_sublabel_lvgl_class,              "menu-sublabel",               &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(menu_arrow_lvgl_class,                 "menu-arrow",                  &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(submenu_lvgl_class,                    "widget-submenu",              &widget_lvgl_class,  FULL,    FULL,    OWN)     \
    CLASS(submenu_item_lvgl_class,               "submenu-item",                &lv_obj_class,       FULL,    CONTENT, OWN)     \
    CLASS(submenu_cursor_lvgl_class,             "submenu-cursor",              &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(dialog_lvgl_class,                     "widget-dialog",               &widget_lvgl_class,  FULL,    FULL,    OWN)     \
    CLASS(dialog_text_lvgl_class,                "dialog-text",                 &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(dialog_text_sub_lvgl_class,            "dialog-text-sub",             &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(dialog_option_lvgl_class,              "dialog-option",               &lv_obj_class,       BASE,    BASE,    OWN)     \
    CLASS(dialog_cursor_lvgl_class,              "dialog-cursor",               &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(var_item_list_lvgl_class,              "widget-var-item-list",        &widget_lvgl_class,  FULL,    FULL,    OWN)     \
    CLASS(var_item_lvgl_class,                   "var-item",                    &lv_obj_class,       FULL,    CONTENT, OWN)     \
    CLASS(var_item_editor_lvgl_class,            "var-item-editor",             &lv_obj_class,       CONTENT, CONTENT, OWN)     \
    CLASS(var_item_cursor_lvgl_class,            "var-item-cursor",             &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(var_item_arrow_lvgl_class,             "var-item-arrow",              &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(anim_player_lvgl_class,                "widget-anim-play",            &widget_lvgl_class,  CONTENT, CONTENT, OWN)     \
    CLASS(anim_title_card_lvgl_class,            "widget-anim-title-card",      &widget_lvgl_class,  FULL,    FULL,    OWN)     \
    CLASS(slider_view_lvgl_class,                "widget-slider-view",          &widget_lvgl_class,  FULL,    FULL,    OWN)     \
    CLASS(slider_view_bar_lvgl_class,            "slider-view-bar",             &lv_bar_class,       FULL,    FULL,    OWN)     \
    CLASS(slider_view_image_lvgl_class,          "slider-view-image",           &lv_image_class,     BASE,    BASE,    OWN)     \
    CLASS(slider_view_text_container_lvgl_class, "slider-view-text-container",  &lv_obj_class,       BASE,    BASE,    OWN)     \
    CLASS(slider_view_arrow_label_lvgl_class,    "slider-view-arrow-label",     &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(status_view_lvgl_class,                "widget-status-view",          &widget_lvgl_class,  FULL,    FULL,    OWN)     \
    CLASS(status_view_icon_lvgl_class,           "status-view-icon",            &lv_obj_class,       CONTENT, CONTENT, OWN)     \
    CLASS(status_view_header_lvgl_class,         "status-view-header",          &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(status_view_additional_text_lvgl_class, "status-view-additional-text", &lv_label_class,    BASE,    BASE,    OWN)     \
    CLASS(theme_picker_arrow_lvgl_class,         "theme-picker-arrow",          &lv_label_class,     BASE,    BASE,    OWN)     \
    CLASS(wifi_info_arrow_lvgl_class,            "wifi-info-arrow",             &lv_image_class,     BASE,    BASE,    OWN)
// clang-format on

#define DEFINE_CLASS(var, class_name, base, width, height, theme) \
    lv_obj_class_t var = {                                        \
        .base_class = base,                                       \
        .name = class_name,                                       \
        .width_def = width,                                       \
        .height_def = height,                                     \
        .theme_inheritable = theme,                               \
    };
// The menu-item row, for instance, becomes a variable 100% wide and as high as its content, with
// NULL callbacks and instance size 0. The variables are not const because their behaviour is
// written later. A row may name a base that stands further down, as menu-icon-animated does with
// anim_player_lvgl_class, as long as the header has declared it. Since the pointer table comes
// from the same list, a new row enters both.
WIDGET_CLASSES(DEFINE_CLASS)
#undef DEFINE_CLASS

#define CLASS_POINTER(var, class_name, base, width, height, theme) &var,
static lv_obj_class_t* const widget_classes[] = {WIDGET_CLASSES(CLASS_POINTER)};
#undef CLASS_POINTER

// Compares addresses, not names, so a copy of a declared class does not count. The library's own
// classes and widget_lvgl_class are not in the table and are refused too.
static bool widget_class_is_declared(const lv_obj_class_t* class_p) {
    for(size_t i = 0; i < sizeof(widget_classes) / sizeof(widget_classes[0]); i++) {
        if(widget_classes[i] == class_p) return true;
    }
    return false;
}

// Finds the size the library would use for the class: its own or, while that is 0, that of the
// nearest base that has one. For menu_icon_animated_lvgl_class without a size, this is
// anim_player_lvgl_class's size once set, and until then sizeof(Widget) from widget_lvgl_class.
static uint32_t widget_class_instance_size(const lv_obj_class_t* class_p) {
    for(const lv_obj_class_t* c = class_p; c != NULL; c = c->base_class) {
        if(c->instance_size != 0) return c->instance_size;
    }
    // Reached when no class in the chain gives a size, and also for a NULL class; an object is at
    // least the library's base record.
    return sizeof(lv_obj_t);
}

// Takes effect once per class. Repeating the call with equal values does nothing, so a module may
// make it before each creation; different values crash, since existing objects may already rely on
// the first ones.
void widget_class_set_behaviour(lv_obj_class_t* class_p, const WidgetClassBehaviour* behaviour) {
    kelo_check(class_p);
    kelo_check(behaviour);
    // Comes before the first write, so a class from outside the list is never changed.
    kelo_check(widget_class_is_declared(class_p));

    // A non-zero size serves as the mark that the behaviour was given. This works because the list
    // leaves it at 0 and the check against the base below does not let a 0 through.
    if(class_p->instance_size != 0) {
        // Given before: only the same behaviour again is fine.
        kelo_check(class_p->constructor_cb == behaviour->constructor_cb);
        kelo_check(class_p->destructor_cb == behaviour->destructor_cb);
        kelo_check(class_p->event_cb == behaviour->event_cb);
        kelo_check(class_p->instance_size == behaviour->instance_size);
        return;
    }
    // The module's record begins with the record of its base, so a smaller size would let the
    // base's code write past the end of the object. A widget-label needs at least sizeof(Widget),
    // a menu-arrow at least the size of the library's label. When the base comes from the list as
    // well, its behaviour should be set first, or this compares with a class further up the chain.
    kelo_check(behaviour->instance_size >= widget_class_instance_size(class_p->base_class));
    // The library keeps the size in a 16-bit field; without this check 70000 would be stored as
    // 70000 - 65536 = 4464.
    kelo_check(behaviour->instance_size <= UINT16_MAX);
    class_p->constructor_cb = behaviour->constructor_cb;
    class_p->destructor_cb = behaviour->destructor_cb;
    class_p->event_cb = behaviour->event_cb;
    // Storing the size also sets the mark tested above, so the next call for this class compares
    // and does not write.
    class_p->instance_size = behaviour->instance_size;
}
