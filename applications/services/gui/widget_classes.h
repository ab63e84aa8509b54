/*
 * The object classes that the themes style, declared in one place with their bases, names and default
 * sizes, so that the themes never depend on the modules that build those widgets.
 *
 * A theme compares classes exactly, so a module builds its objects on these records and never on a
 * copy: the module gives a class its behaviour (constructor, destructor, event function, instance
 * size) with widget_class_set_behaviour, in its alloc function before it creates the first object of
 * the class. Until then a class makes objects with its base's instance size and no behaviour of its
 * own (the themes' tests create them so).
 *
 * Classes "widget-label" and "widget-countdown" inherit their base's theme: a theme styles such an
 * object as a widget first, then as its own class.
 */
#pragma once

#include <stdint.h>

#include <gfx/lv.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    /* Bytes of the module's record: at least the base's, at most 65535. */
    uint32_t instance_size;
} WidgetClassBehaviour;

/*
 * Gives one of the classes below its module's behaviour; under the GUI lock. Calling it again with the
 * same behaviour changes nothing, so alloc functions may call it every time. A class that is not one of
 * these, a behaviour that differs from the one already given (two modules claiming one class) and an
 * instance size out of range crash.
 */
void widget_class_set_behaviour(lv_obj_class_t* class_p, const WidgetClassBehaviour* behaviour);

/* Variable, library class name, base, default width x height ("base" when the base's). */
/* Text and image widgets. */
extern lv_obj_class_t label_lvgl_class;                /* "widget-label", widget, content x content */
extern lv_obj_class_t title_card_label_lvgl_class;     /* "title-card-label", library label */
extern lv_obj_class_t title_card_container_lvgl_class; /* "title-card-container", library object */
extern lv_obj_class_t qr_code_card_lvgl_class;         /* "widget-qr_code", widget, content x content */
extern lv_obj_class_t progress_bar_lvgl_class;         /* "widget-progress-bar", widget, 100% x 100% */
extern lv_obj_class_t progress_bar_fill_lvgl_class;    /* "widget-progress-bar-fill", library object, 0% x 100% */
/* Countdown. */
extern lv_obj_class_t countdown_lvgl_class; /* "widget-countdown", widget, content x content */
/* Menu. */
extern lv_obj_class_t menu_lvgl_class;               /* "widget-menu", widget, 100% x 100% */
extern lv_obj_class_t menu_item_lvgl_class;          /* "menu-item", library object, 100% x content */
extern lv_obj_class_t menu_icon_lvgl_class;          /* "menu-icon", library image */
extern lv_obj_class_t menu_icon_animated_lvgl_class; /* "menu-icon-animated", animation player */
extern lv_obj_class_t menu_sublabel_lvgl_class;      /* "menu-sublabel", library label */
extern lv_obj_class_t menu_arrow_lvgl_class;         /* "menu-arrow", library label */
/* Submenu. */
extern lv_obj_class_t submenu_lvgl_class;        /* "widget-submenu", widget, 100% x 100% */
extern lv_obj_class_t submenu_item_lvgl_class;   /* "submenu-item", library object, 100% x content */
extern lv_obj_class_t submenu_cursor_lvgl_class; /* "submenu-cursor", library label */
/* Dialog. */
extern lv_obj_class_t dialog_lvgl_class;          /* "widget-dialog", widget, 100% x 100% */
extern lv_obj_class_t dialog_text_lvgl_class;     /* "dialog-text", library label */
extern lv_obj_class_t dialog_text_sub_lvgl_class; /* "dialog-text-sub", library label */
extern lv_obj_class_t dialog_option_lvgl_class;   /* "dialog-option", library object */
extern lv_obj_class_t dialog_cursor_lvgl_class;   /* "dialog-cursor", library label */
/* Variable item list. */
extern lv_obj_class_t var_item_list_lvgl_class;   /* "widget-var-item-list", widget, 100% x 100% */
extern lv_obj_class_t var_item_lvgl_class;        /* "var-item", library object, 100% x content */
extern lv_obj_class_t var_item_editor_lvgl_class; /* "var-item-editor", library object, content x content */
extern lv_obj_class_t var_item_cursor_lvgl_class; /* "var-item-cursor", library label */
extern lv_obj_class_t var_item_arrow_lvgl_class;  /* "var-item-arrow", library label */
/* Animation widgets. */
extern lv_obj_class_t anim_player_lvgl_class;     /* "widget-anim-play", widget, content x content */
extern lv_obj_class_t anim_title_card_lvgl_class; /* "widget-anim-title-card", widget, 100% x 100% */
/* Application widgets: slider view, status view, theme picker, Wi-Fi information. */
extern lv_obj_class_t slider_view_lvgl_class;                /* "widget-slider-view", widget, 100% x 100% */
extern lv_obj_class_t slider_view_bar_lvgl_class;            /* "slider-view-bar", library bar, 100% x 100% */
extern lv_obj_class_t slider_view_image_lvgl_class;          /* "slider-view-image", library image */
extern lv_obj_class_t slider_view_text_container_lvgl_class; /* "slider-view-text-container", library object */
extern lv_obj_class_t slider_view_arrow_label_lvgl_class;    /* "slider-view-arrow-label", library label */
extern lv_obj_class_t status_view_lvgl_class;                /* "widget-status-view", widget, 100% x 100% */
extern lv_obj_class_t status_view_icon_lvgl_class;           /* "status-view-icon", library object, content x content */
extern lv_obj_class_t status_view_header_lvgl_class;         /* "status-view-header", library label */
extern lv_obj_class_t status_view_additional_text_lvgl_class; /* "status-view-additional-text", library label */
extern lv_obj_class_t theme_picker_arrow_lvgl_class;          /* "theme-picker-arrow", library label */
extern lv_obj_class_t wifi_info_arrow_lvgl_class;             /* "wifi-info-arrow", library image */

#ifdef __cplusplus
}
#endif
