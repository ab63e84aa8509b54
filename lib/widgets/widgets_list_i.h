/* The set-up shared by the focus lists (menu, submenu, var item list): not part of their interfaces. */
#pragma once

#include "widgets_i.h"

static inline void widgets_set_state(lv_obj_t* obj, lv_state_t state, bool on) {
    if(on) {
        lv_obj_add_state(obj, state);
    } else {
        lv_obj_remove_state(obj, state);
    }
}

/* Scrolling to a focused item jumps instead of animating. */
static inline void widgets_list_scroll_begin(lv_event_t* e) {
    lv_anim_t* a = lv_event_get_param(e);
    if(a) lv_anim_set_duration(a, 0);
}

/* A list's items in a column, and the focus group that walks them without wrapping (the list's
 * destructor deletes it). */
static inline lv_group_t* widgets_list_setup(lv_obj_t* list) {
    lv_group_t* group = lv_group_create();
    lv_group_set_wrap(group, false);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(list, widgets_list_scroll_begin, LV_EVENT_SCROLL_BEGIN, NULL);
    return group;
}

/* An item: a row that does not scroll itself and is scrolled into view when focused. */
static inline void widgets_list_item_setup(lv_obj_t* item) {
    lv_obj_set_flex_flow(item, LV_FLEX_FLOW_ROW);
    lv_obj_remove_flag(item, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(item, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
}

/* An item row with a ">" cursor of cursor_class and a clipped label that takes the rest of the row. */
static inline void widgets_list_cursor_item_setup(lv_obj_t* item, const lv_obj_class_t* cursor_class, lv_obj_t** cursor,
                                                  lv_obj_t** label) {
    widgets_list_item_setup(item);
    *cursor = widgets_create(cursor_class, item);
    lv_label_set_text(*cursor, ">");
    *label = lv_label_create(item);
    lv_label_set_long_mode(*label, LV_LABEL_LONG_CLIP);
    lv_obj_set_flex_grow(*label, 1);
}
