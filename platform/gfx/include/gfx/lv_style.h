/*
 * Graphics layer: style properties and style objects.
 *
 * One table (LV_STYLE_PROPERTIES) names every property; from it come the property ids, the style-object
 * setters lv_style_set_<p>(style, value), the local setters lv_obj_set_style_<p>(obj, value, selector)
 * and the getters lv_obj_get_style_<p>(obj, part).
 *
 * Cascade of a property for an object part: among the styles of that part whose state is contained in
 * the object's state, the one with the most specific state wins; among equals, local styles win over
 * added ones, and later added over earlier added. Without any, text properties come from the parent,
 * the others from the defaults.
 */
#pragma once

#include "gfx/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t lv_state_t;
enum {
    LV_STATE_DEFAULT = 0x0000,
    LV_STATE_FOCUSED = 0x0002,
    LV_STATE_EDITED = 0x0008,
    LV_STATE_DISABLED = 0x0080,
};

typedef uint32_t lv_part_t;
enum {
    LV_PART_MAIN = 0x000000,
    LV_PART_SCROLLBAR = 0x010000,
    LV_PART_INDICATOR = 0x020000,
};

/* A part or'ed with a state. */
typedef uint32_t lv_style_selector_t;

typedef enum {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX = 1,
} lv_layout_t;

#define LV_FLEX_COLUMN (1 << 0)
#define LV_FLEX_REVERSE (1 << 3)
typedef enum {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_COLUMN | LV_FLEX_REVERSE,
} lv_flex_flow_t;

typedef enum {
    LV_FLEX_ALIGN_START = 0,
    LV_FLEX_ALIGN_END = 1,
    LV_FLEX_ALIGN_CENTER = 2,
    LV_FLEX_ALIGN_SPACE_EVENLY = 3,
    LV_FLEX_ALIGN_SPACE_AROUND = 4,
    LV_FLEX_ALIGN_SPACE_BETWEEN = 5,
} lv_flex_align_t;

typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

/* PROP(name, NAME, C type, value member) */
#define LV_STYLE_PROPERTIES(PROP)                                  \
    PROP(bg_color, BG_COLOR, lv_color_t, color)                    \
    PROP(bg_opa, BG_OPA, lv_opa_t, num)                            \
    PROP(bg_grad_color, BG_GRAD_COLOR, lv_color_t, color)          \
    PROP(bg_grad_dir, BG_GRAD_DIR, lv_grad_dir_t, num)             \
    PROP(bg_grad, BG_GRAD, const lv_grad_dsc_t*, ptr)              \
    PROP(bg_main_stop, BG_MAIN_STOP, int32_t, num)                 \
    PROP(bg_grad_stop, BG_GRAD_STOP, int32_t, num)                 \
    PROP(border_color, BORDER_COLOR, lv_color_t, color)            \
    PROP(border_opa, BORDER_OPA, lv_opa_t, num)                    \
    PROP(border_width, BORDER_WIDTH, int32_t, num)                 \
    PROP(border_side, BORDER_SIDE, lv_border_side_t, num)          \
    PROP(radius, RADIUS, int32_t, num)                             \
    PROP(clip_corner, CLIP_CORNER, bool, num)                      \
    PROP(text_color, TEXT_COLOR, lv_color_t, color)                \
    PROP(text_opa, TEXT_OPA, lv_opa_t, num)                        \
    PROP(text_font, TEXT_FONT, const lv_font_t*, ptr)              \
    PROP(text_align, TEXT_ALIGN, lv_text_align_t, num)             \
    PROP(text_line_space, TEXT_LINE_SPACE, int32_t, num)           \
    PROP(text_letter_space, TEXT_LETTER_SPACE, int32_t, num)       \
    PROP(pad_top, PAD_TOP, int32_t, num)                           \
    PROP(pad_bottom, PAD_BOTTOM, int32_t, num)                     \
    PROP(pad_left, PAD_LEFT, int32_t, num)                         \
    PROP(pad_right, PAD_RIGHT, int32_t, num)                       \
    PROP(pad_row, PAD_ROW, int32_t, num)                           \
    PROP(pad_column, PAD_COLUMN, int32_t, num)                     \
    PROP(margin_top, MARGIN_TOP, int32_t, num)                     \
    PROP(margin_bottom, MARGIN_BOTTOM, int32_t, num)               \
    PROP(margin_left, MARGIN_LEFT, int32_t, num)                   \
    PROP(margin_right, MARGIN_RIGHT, int32_t, num)                 \
    PROP(width, WIDTH, int32_t, num)                               \
    PROP(height, HEIGHT, int32_t, num)                             \
    PROP(max_width, MAX_WIDTH, int32_t, num)                       \
    PROP(max_height, MAX_HEIGHT, int32_t, num)                     \
    PROP(x, X, int32_t, num)                                       \
    PROP(y, Y, int32_t, num)                                       \
    PROP(align, ALIGN, lv_align_t, num)                            \
    PROP(translate_x, TRANSLATE_X, int32_t, num)                   \
    PROP(translate_y, TRANSLATE_Y, int32_t, num)                   \
    PROP(opa, OPA, lv_opa_t, num)                                  \
    PROP(image_opa, IMAGE_OPA, lv_opa_t, num)                      \
    PROP(image_recolor, IMAGE_RECOLOR, lv_color_t, color)          \
    PROP(image_recolor_opa, IMAGE_RECOLOR_OPA, lv_opa_t, num)      \
    PROP(blend_mode, BLEND_MODE, lv_blend_mode_t, num)             \
    PROP(anim_duration, ANIM_DURATION, uint32_t, num)              \
    PROP(layout, LAYOUT, uint32_t, num)                            \
    PROP(flex_flow, FLEX_FLOW, lv_flex_flow_t, num)                \
    PROP(flex_main_place, FLEX_MAIN_PLACE, lv_flex_align_t, num)   \
    PROP(flex_cross_place, FLEX_CROSS_PLACE, lv_flex_align_t, num) \
    PROP(flex_track_place, FLEX_TRACK_PLACE, lv_flex_align_t, num) \
    PROP(flex_grow, FLEX_GROW, uint8_t, num)

typedef enum {
    LV_STYLE_PROP_INV = 0,
#define LV_STYLE_X_ID(name, NAME, type, member) LV_STYLE_##NAME,
    LV_STYLE_PROPERTIES(LV_STYLE_X_ID)
#undef LV_STYLE_X_ID
        LV_STYLE_PROP_COUNT
} lv_style_prop_t;

typedef struct {
    uint8_t prop;
    lv_style_value_t value;
} lv_style_entry_t;

typedef struct {
    lv_style_entry_t* entries;
    uint16_t count;
    uint16_t capacity;
} lv_style_t;

void lv_style_init(lv_style_t* style);
/* Frees the property storage; the style is empty afterwards. */
void lv_style_reset(lv_style_t* style);
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
/* True and the value when the style sets the property. */
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
bool lv_style_prop_is_inherited(lv_style_prop_t prop);
/* A property that changes only the pixels of the object, not its size or place (no layout pass). */
bool lv_style_prop_is_draw_only(lv_style_prop_t prop);
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);

#define LV_STYLE_X_DECL(name, NAME, type, member) void lv_style_set_##name(lv_style_t* style, type value);
LV_STYLE_PROPERTIES(LV_STYLE_X_DECL)
#undef LV_STYLE_X_DECL

void lv_style_set_pad_all(lv_style_t* style, int32_t value);
void lv_style_set_pad_hor(lv_style_t* style, int32_t value);
void lv_style_set_pad_ver(lv_style_t* style, int32_t value);
void lv_style_set_pad_gap(lv_style_t* style, int32_t value);
void lv_style_set_margin_all(lv_style_t* style, int32_t value);
void lv_style_set_margin_hor(lv_style_t* style, int32_t value);
void lv_style_set_margin_ver(lv_style_t* style, int32_t value);
void lv_style_set_size(lv_style_t* style, int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif
