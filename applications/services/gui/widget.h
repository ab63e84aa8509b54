/*
 * Widget base: the object class "widget" that every element on a display derives from, and the
 * functions that every widget module uses on it. All of them run in the GUI thread or under the GUI
 * lock; every function crashes on a NULL widget.
 *
 * Module convention (every widget module follows it):
 * - a record whose first member is the Widget (or the record of the module it is built on);
 * - an object class named after the module (label_lvgl_class), declared with its base in
 *   widget_classes.h so that the themes can name it; the module gives the class its behaviour there;
 * - X_alloc(Widget* parent) (crashes on NULL; lv_obj_class_create_obj + lv_obj_class_init_obj),
 *   X_free(X*) (crashes on NULL; lv_obj_delete) and X_get_base(X*) (crashes on NULL; the same pointer
 *   as a Widget*).
 *
 * Input: the GUI offers each event to the top-level widgets of a layer through widget_input, and each
 * widget passes it on to its child widgets (see widget_input).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <gfx/lv.h>

#include "color.h"
#include "input.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Widget Widget;

/* True when the callback consumed the event. */
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
    lv_obj_t base; /* first: a Widget* is also the library object */
    WidgetInputFeedCallback input_feed_callback;
};

/* The library's alignments, one byte. */
typedef enum {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} __attribute__((packed)) Align;

typedef enum {
    AlignBitmaskLeft = 1,
    AlignBitmaskHorCenter = 2,
    AlignBitmaskRight = 4,
    AlignBitmaskTop = 8,
    AlignBitmaskVerCenter = 16,
    AlignBitmaskBottom = 32,
} AlignBitmask;

/* The library's scrollbar modes in the same order. */
typedef enum {
    WidgetScrollBarModeOff = 0,
    WidgetScrollBarModeOn = 1,
    WidgetScrollBarModeActive = 2,
    WidgetScrollBarModeAuto = 3,
    WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

/* The library's blend modes in the same order. */
typedef enum {
    WidgetBlendModeNormal = 0,
    WidgetBlendModeAdditive = 1,
    WidgetBlendModeSubtractive = 2,
    WidgetBlendModeMultiply = 3,
    WidgetBlendModeDifference = 4,
    WidgetBlendModesCount = 5,
} WidgetBlendMode;

/* The object class "widget": base the library's plain object, 100% x 100% of the parent, scrollbar
 * off, no theme inherited from the plain object. */
extern const lv_obj_class_t widget_lvgl_class;

/* An object of a module's class under a library object, its constructors run: the body of X_alloc. */
lv_obj_t* widget_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
/* Sets or clears the hidden flag of any library object (a widget or one of its parts). */
void widget_obj_set_hidden(lv_obj_t* obj, bool hidden);

/* A plain container widget under the parent (crash on NULL parent). */
Widget* widget_alloc(Widget* parent);
/* Deletes the widget and its children. */
void widget_free(Widget* widget);

void widget_set_visible(Widget* widget, bool visible);
bool widget_is_visible(Widget* widget);
/* The parent's flex layout skips a widget that ignores the layout. */
void widget_set_ignore_layout(Widget* widget, bool ignore);

/* Sizes in pixels; the getters give the size of the last layout pass. */
void widget_set_width(Widget* widget, int32_t width);
void widget_set_height(Widget* widget, int32_t height);
int32_t widget_get_width(Widget* widget);
int32_t widget_get_height(Widget* widget);
/* The size of the content, in both, the horizontal or the vertical direction. */
void widget_set_size_content(Widget* widget);
void widget_set_width_content(Widget* widget);
void widget_set_height_content(Widget* widget);

/* Position relative to the alignment point. */
void widget_set_pos(Widget* widget, int32_t x, int32_t y);
void widget_set_pos_y(Widget* widget, int32_t y);
/* A value above AlignCenter crashes. */
void widget_set_align(Widget* widget, Align align);
uint32_t widget_align_to_bitmask(Align align);

/* Scrolling direction none for Off, vertical otherwise; a value above Auto crashes. */
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode);
/* Background colour, and background opacity from the colour's alpha. */
void widget_set_background_color(Widget* widget, Color color);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_margin(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
/* A value above Difference crashes. */
void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode);

/* Installs or replaces the feed callback; NULL removes it. */
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);

/*
 * Offers an event; true when consumed.
 * 1. A hidden widget returns false: neither it nor its children see the event.
 * 2. The feed callback, if any: true ends it.
 * 3. Every direct child that is a widget (in child order) gets widget_input, all of them even after
 *    one consumed; true if any did.
 * 4. Otherwise the default feed decides (widget_input_feed_default).
 */
bool widget_input(Widget* widget, const InputEvent* event);
/* Consumes only Short Up and Short Down of a widget whose scrollbar mode is not Off: Up scrolls the
 * content by minus an eighth of the display's height (integer division), Down by plus, bounded to the
 * scroll range, without animation. */
bool widget_input_feed_default(Widget* widget, const InputEvent* event);

#ifdef __cplusplus
}
#endif
