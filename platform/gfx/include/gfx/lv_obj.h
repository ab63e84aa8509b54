/*
 * Graphics layer: objects, classes, events, geometry, layout, scrolling, focus groups and themes.
 *
 * - An object belongs to a class; a class names its base, and constructors run from the base down,
 *   destructors from the class up. A class record embeds lv_obj_t first, so a derived record is also
 *   the object. Memory of a new object is zero-filled.
 * - Creation: lv_obj_class_create_obj allocates and links; lv_obj_class_init_obj applies the display's
 *   theme (base classes first where the class inherits its base's theme), runs the constructors and
 *   tells the parent (LV_EVENT_CHILD_CREATED).
 * - Events go to the class's event function first (which passes them to its base with
 *   lv_obj_event_base), then to the callbacks added to the object, in the order added.
 * - Geometry is kept in styles (size, position, alignment) and resolved by the layout pass, which runs
 *   before each refresh and in lv_obj_update_layout. A percentage refers to the parent's content area;
 *   a percent-sized child does not count towards a content-sized parent in that direction.
 * - A flex parent places its children in one line (no wrap), skipping hidden, floating and
 *   ignore-layout ones.
 * - Scrolling moves the children (not floating ones) by the scroll offset; the vertical scrollbar is
 *   drawn on the right edge from the SCROLLBAR part (bg colour and opa, width, radius, pads). Only
 *   objects with LV_OBJ_FLAG_SCROLLABLE and the direction in their scroll_dir scroll, also through the
 *   helpers and focus. An animated scroll takes 4 ms a pixel, 200 to 400 ms, ease-out; a SCROLL_BEGIN
 *   handler may change its duration and delay (0 ms: at once).
 */
#pragma once

#include "gfx/lv_anim.h"
#include "gfx/lv_style.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- flags ---- */
typedef uint32_t lv_obj_flag_t;
enum {
    LV_OBJ_FLAG_HIDDEN = 1u << 0,
    LV_OBJ_FLAG_SCROLLABLE = 1u << 4,
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = 1u << 10,
    LV_OBJ_FLAG_IGNORE_LAYOUT = 1u << 17,
    LV_OBJ_FLAG_FLOATING = 1u << 18,
};

typedef enum {
    LV_SCROLLBAR_MODE_OFF = 0,
    LV_SCROLLBAR_MODE_ON = 1,
    LV_SCROLLBAR_MODE_ACTIVE = 2, /* while scrolling and LV_SCROLLBAR_ACTIVE_HOLD ms after a scroll change */
    LV_SCROLLBAR_MODE_AUTO = 3,   /* when the content is larger than the object */
} lv_scrollbar_mode_t;

typedef enum {
    LV_SCROLL_SNAP_NONE = 0,
    LV_SCROLL_SNAP_CENTER = 3,
} lv_scroll_snap_t;

/* ---- events ---- */
typedef enum {
    LV_EVENT_ALL = 0,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_SCROLL_BEGIN, /* param: the lv_anim_t of the scroll; its duration and delay may change */
    LV_EVENT_SCROLL_END,
    LV_EVENT_DRAW_MAIN, /* lv_event_get_layer: draw the object's own content */
    LV_EVENT_DRAW_POST, /* after the children */
    LV_EVENT_SIZE_CHANGED,
    LV_EVENT_CHILD_CREATED, /* to the parent; param: the new child */
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE, /* param: lv_point_t* to raise to the size of the object's own content */
    LV_EVENT_DELETE,
    LV_EVENT_REFR_READY, /* to a display, after a refresh */
    LV_EVENT_LAST
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

struct lv_event_t {
    void* current_target;
    void* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
    lv_layer_t* layer;
    uint8_t deleted : 1;
};

typedef struct {
    lv_event_cb_t cb;
    void* user_data;
    lv_event_code_t filter;
} lv_event_dsc_t;

typedef struct {
    lv_event_dsc_t* dsc;
    uint32_t count;
} lv_event_list_t;

lv_event_code_t lv_event_get_code(const lv_event_t* e);
void* lv_event_get_target(const lv_event_t* e);
void* lv_event_get_current_target(const lv_event_t* e);
void* lv_event_get_user_data(const lv_event_t* e);
void* lv_event_get_param(const lv_event_t* e);
lv_layer_t* lv_event_get_layer(const lv_event_t* e);
lv_obj_t* lv_event_get_target_obj(const lv_event_t* e);

/* ---- classes ---- */
typedef enum {
    LV_OBJ_CLASS_EDITABLE_INHERIT = 0,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT = 0,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

typedef enum {
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE = 0,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

struct lv_obj_class_t {
    const lv_obj_class_t* base_class;
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    void* user_data;
    const char* name;
    int32_t width_def; /* 0: the base class's */
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    uint32_t instance_size : 16;
    uint32_t theme_inheritable : 1;
};

extern const lv_obj_class_t lv_obj_class;

/* ---- objects ---- */
typedef struct {
    const lv_style_t* style;
    lv_style_selector_t selector;
    bool is_local; /* owned by the object */
} lv_obj_style_t;

struct lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    lv_obj_t** children;
    uint32_t child_cnt;
    lv_display_t* display; /* of a screen (no parent) */
    void* user_data;
    lv_area_t coords; /* absolute, translation included */
    lv_obj_style_t* styles;
    uint32_t style_cnt;
    lv_event_list_t events;
    lv_group_t* group;
    lv_obj_flag_t flags;
    lv_state_t state;
    int32_t scroll_x; /* how far the content is scrolled, 0 at the top/left */
    int32_t scroll_y;
    uint8_t scrollbar_mode;
    uint8_t scroll_dir;
    uint8_t scroll_snap_y;
    uint8_t w_layout : 1; /* width set by the parent's layout (flex grow) */
    uint8_t h_layout : 1;
    uint8_t being_deleted : 1;
};

lv_obj_t* lv_obj_create(lv_obj_t* parent);
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
void lv_obj_delete(lv_obj_t* obj);

bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p); /* exactly that class */
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);  /* or a derived one */
const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);

void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(lv_obj_t* obj);

/* Tree. A negative index counts from the end (-1 is the last child). */
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx);
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj); /* -1 for a screen */

/* Flags and states. */
void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);

/* Events. */
lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data);
/* Removes the first callback with that function; true when one was. */
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
/* Removes every callback with that function and user data; returns how many. */
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data);
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);
/* Called by a class's event function to run its base class's. */
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);

/* Styles. */
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector);
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);

#define LV_OBJ_X_DECL(name, NAME, type, member)                                            \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector); \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part);
LV_STYLE_PROPERTIES(LV_OBJ_X_DECL)
#undef LV_OBJ_X_DECL

void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_size(lv_obj_t* obj, int32_t width, int32_t height, lv_style_selector_t selector);

/* Geometry. Setters write local styles of the main part; getters read the last layout pass. */
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
/* Places obj against base now (base need not be the parent); the position is kept as x/y. */
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
int32_t lv_obj_get_x(const lv_obj_t* obj); /* relative to the parent's content area */
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
bool lv_obj_is_layout_positioned(const lv_obj_t* obj);
void lv_obj_update_layout(const lv_obj_t* obj);
void lv_obj_invalidate(const lv_obj_t* obj);

/* Flex. */
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow); /* also makes the layout flex */
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place);
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);

/* Scrolling. */
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir);
lv_dir_t lv_obj_get_scroll_dir(const lv_obj_t* obj);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_top(const lv_obj_t* obj);    /* room scrolled past at the top */
int32_t lv_obj_get_scroll_bottom(const lv_obj_t* obj); /* content still below the bottom */
/* Moves the content by dx, dy (positive dy moves it down). */
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
/* As lv_obj_scroll_by, stopping at the ends of the content. */
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en);
/* Scrolls the parent so that obj is in view (centred when the parent snaps to the centre). */
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en);

/* ---- focus groups ---- */
lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
/* The first object added gets the focus. */
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_set_wrap(lv_group_t* group, bool en);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
void lv_group_focus_obj(lv_obj_t* obj);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
uint32_t lv_group_get_obj_count(const lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(const lv_group_t* group, uint32_t index);

/* ---- themes ---- */
typedef void (*lv_theme_apply_cb_t)(lv_theme_t* theme, lv_obj_t* obj);

struct lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    lv_theme_t* parent; /* applied first */
    void* user_data;
    lv_display_t* disp;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
    uint32_t flags;
};

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
/* The theme's fonts for the object's display; the built-in font without a theme. */
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);

#ifdef __cplusplus
}
#endif
