/*
 * Implements the base object of the display elements as a thin layer over the graphics library,
 * whose own object sits at the start of each Widget. Creation allocates an object of a given class
 * and then runs its constructors; the setters turn their arguments into flags, coordinates and
 * local styles on that object. Input travels down the tree: a widget's own callback comes first,
 * then its child widgets, then default scrolling, and the first of these stages to consume the
 * event ends the walk.
 */
#include "widget.h"

#include "kelo_check.h"

// The library runs base constructors first, so this also runs for each derived class, before that
// class's own constructor, which may choose another mode.
static void widget_lvgl_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

// Editable and group default are off, so the library does not put widgets in its default focus
// group; key events arrive through widget_input instead. instance_size makes room for the callback
// field behind the library object.
const lv_obj_class_t widget_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = widget_lvgl_constructor,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Widget),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The common NULL check of the functions below; taking the address of the first member needs no
// cast.
static lv_obj_t* widget_obj(Widget* widget) {
    kelo_check(widget);
    return &widget->base;
}

lv_obj_t* widget_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    kelo_check(class_p);
    kelo_check(parent);
    // This step allocates the zeroed object and links it to the parent, but runs no constructor;
    // the next call does that and applies the styles. Both are needed, in this order.
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void widget_obj_set_hidden(lv_obj_t* obj, bool hidden) {
    kelo_check(obj);
    if(hidden) {
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
    }
}

Widget* widget_alloc(Widget* parent) {
    kelo_check(parent);
    // The cast holds because the class's instance size is that of a Widget and the library object
    // is its first member.
    return (Widget*)widget_create_obj(&widget_lvgl_class, &parent->base);
}

// Deletion takes effect at once and includes the children, so pointers to them are invalid
// afterwards as well.
void widget_free(Widget* widget) {
    lv_obj_delete(widget_obj(widget));
}

void widget_set_visible(Widget* widget, bool visible) {
    widget_obj_set_hidden(widget_obj(widget), !visible);
}

// Looks at the widget's own flag alone: a widget inside a hidden parent still reports true.
bool widget_is_visible(Widget* widget) {
    return !lv_obj_has_flag(widget_obj(widget), LV_OBJ_FLAG_HIDDEN);
}

void widget_set_ignore_layout(Widget* widget, bool ignore) {
    if(ignore) {
        lv_obj_add_flag(widget_obj(widget), LV_OBJ_FLAG_IGNORE_LAYOUT);
    } else {
        lv_obj_remove_flag(widget_obj(widget), LV_OBJ_FLAG_IGNORE_LAYOUT);
    }
}

void widget_set_width(Widget* widget, int32_t width) {
    lv_obj_set_width(widget_obj(widget), width);
}

void widget_set_height(Widget* widget, int32_t height) {
    lv_obj_set_height(widget_obj(widget), height);
}

// A width set just before is not seen here until the library has run a layout pass.
int32_t widget_get_width(Widget* widget) {
    return lv_obj_get_width(widget_obj(widget));
}

int32_t widget_get_height(Widget* widget) {
    return lv_obj_get_height(widget_obj(widget));
}

void widget_set_size_content(Widget* widget) {
    lv_obj_set_size(widget_obj(widget), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
}

void widget_set_width_content(Widget* widget) {
    lv_obj_set_width(widget_obj(widget), LV_SIZE_CONTENT);
}

void widget_set_height_content(Widget* widget) {
    lv_obj_set_height(widget_obj(widget), LV_SIZE_CONTENT);
}

// While a flex layout of the parent places the widget, these coordinates have no effect;
// widget_set_ignore_layout makes them count again.
void widget_set_pos(Widget* widget, int32_t x, int32_t y) {
    lv_obj_set_pos(widget_obj(widget), x, y);
}

void widget_set_pos_y(Widget* widget, int32_t y) {
    lv_obj_set_y(widget_obj(widget), y);
}

void widget_set_align(Widget* widget, Align align) {
    lv_obj_t* obj = widget_obj(widget);
    // The cast relies on both enums having equal values. The bound also keeps out AlignMax (10),
    // which the library would read as one of its outside alignments.
    kelo_check(align <= AlignCenter);
    lv_obj_set_align(obj, (lv_align_t)align);
}

// Splits an alignment into one horizontal and one vertical bit, so that callers can test each axis
// alone. AlignBottomMid gives 2 | 32 = 34 and AlignCenter 2 | 16 = 18; AlignDefault counts as top
// left, 1 | 8 = 9.
uint32_t widget_align_to_bitmask(Align align) {
    // clang-format off
    static const uint8_t bitmasks[AlignCenter + 1] = {
        [AlignDefault]     = AlignBitmaskLeft | AlignBitmaskTop,
        [AlignTopLeft]     = AlignBitmaskLeft | AlignBitmaskTop,
        [AlignTopMid]      = AlignBitmaskHorCenter | AlignBitmaskTop,
        [AlignTopRight]    = AlignBitmaskRight | AlignBitmaskTop,
        [AlignBottomLeft]  = AlignBitmaskLeft | AlignBitmaskBottom,
        [AlignBottomMid]   = AlignBitmaskHorCenter | AlignBitmaskBottom,
        [AlignBottomRight] = AlignBitmaskRight | AlignBitmaskBottom,
        [AlignLeftMid]     = AlignBitmaskLeft | AlignBitmaskVerCenter,
        [AlignRightMid]    = AlignBitmaskRight | AlignBitmaskVerCenter,
        [AlignCenter]      = AlignBitmaskHorCenter | AlignBitmaskVerCenter,
    };
    // clang-format on
    kelo_check(align <= AlignCenter);
    return bitmasks[align];
}

void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode) {
    lv_obj_t* obj = widget_obj(widget);
    kelo_check(mode < WidgetScrollBarModeCount);
    lv_obj_set_scrollbar_mode(obj, (lv_scrollbar_mode_t)mode);
    // The mode also decides about keys: widget_input_feed_default ignores Up and Down while it is
    // Off.
    lv_obj_set_scroll_dir(obj, mode == WidgetScrollBarModeOff ? LV_DIR_NONE : LV_DIR_VER);
}

void widget_set_background_color(Widget* widget, Color color) {
    lv_obj_t* obj = widget_obj(widget);
    lv_obj_set_style_bg_color(obj, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN | LV_STATE_DEFAULT);
    // The library's colour type has no alpha, so alpha travels as a separate opacity style.
    lv_obj_set_style_bg_opa(obj, color.a, LV_PART_MAIN | LV_STATE_DEFAULT);
}

// Padding is set as local styles, which take precedence over those a theme adds.
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = widget_obj(widget);
    const lv_style_selector_t main = LV_PART_MAIN | LV_STATE_DEFAULT;
    lv_obj_set_style_pad_left(obj, left, main);
    lv_obj_set_style_pad_right(obj, right, main);
    lv_obj_set_style_pad_top(obj, top, main);
    lv_obj_set_style_pad_bottom(obj, bottom, main);
}

// Margins are space outside the widget, which the parent's layout keeps free between siblings.
void widget_set_margin(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = widget_obj(widget);
    const lv_style_selector_t main = LV_PART_MAIN | LV_STATE_DEFAULT;
    lv_obj_set_style_margin_left(obj, left, main);
    lv_obj_set_style_margin_right(obj, right, main);
    lv_obj_set_style_margin_top(obj, top, main);
    lv_obj_set_style_margin_bottom(obj, bottom, main);
}

void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode) {
    lv_obj_t* obj = widget_obj(widget);
    kelo_check(mode < WidgetBlendModesCount);
    lv_obj_set_style_blend_mode(obj, (lv_blend_mode_t)mode, LV_PART_MAIN | LV_STATE_DEFAULT);
}

void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    kelo_check(widget);
    widget->input_feed_callback = callback;
}

bool widget_input_feed_default(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = widget_obj(widget);
    kelo_check(event);
    // The constructor sets Off, so a new widget does not scroll until another mode is chosen.
    if(lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF) return false;
    if(event->type != InputTypeShort) return false;
    if(event->key != InputKeyUp && event->key != InputKeyDown) return false;

    // The step follows the display's height, not the widget's: 16 / 8 = 2 pixels on a display 16
    // pixels high.
    const int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(obj)) / 8;
    lv_obj_scroll_by_bounded(obj, 0, event->key == InputKeyUp ? -step : step, LV_ANIM_OFF);
    return true;
}

bool widget_input(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = widget_obj(widget);
    kelo_check(event);
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;

    // A callback that returns true hides the event from the children; one that returns false
    // leaves the children and the default scrolling in play.
    if(widget->input_feed_callback != NULL && widget->input_feed_callback(widget, event)) return true;

    bool consumed = false;
    // Children may be deleted by a feed callback below; the count is read again on each step.
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) {
        lv_obj_t* child = lv_obj_get_child(obj, (int32_t)i);
        // The class test accepts derived classes too. Plain library objects are skipped together
        // with whatever lies below them, so a widget inside such a part gets no event from here.
        if(lv_obj_has_class(child, &widget_lvgl_class)) {
            // The |= form calls each child even after one has consumed the event; a short-circuit
            // || would stop at the first.
            consumed |= widget_input((Widget*)child, event);
        }
    }
    // A child's scrolling therefore wins over the parent's, and one key press does not move both.
    if(consumed) return true;

    return widget_input_feed_default(widget, event);
}
