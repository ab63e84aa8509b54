/*
 * Graphics layer: the bar class. MAIN is drawn as an object; INDICATOR is a rectangle from the content
 * box's left edge, (value - min) / (max - min) of its width and its full height, with the INDICATOR
 * part's styles (background, radius, opacity). max == min gives an empty indicator.
 */
#pragma once

#include "gfx/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const lv_obj_class_t lv_bar_class;

lv_obj_t* lv_bar_create(lv_obj_t* parent);
/* The value is clamped into the new range. */
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
/* Clamped to the range; the bar does not animate (anim is accepted and ignored). */
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
int32_t lv_bar_get_value(const lv_obj_t* obj);

#ifdef __cplusplus
}
#endif
