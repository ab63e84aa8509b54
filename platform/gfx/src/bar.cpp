// Graphics layer: the bar class.
#include "gfx/lv_bar.h"
#include "gfx_private.h"

namespace {

// Draws a horizontal bar whose filled part shows a value within a range. The setters keep the
// value inside the range and request a redraw; the draw event later turns it into a width inside
// border and padding. Range and value sit behind the base object in one block, so the pointers
// passed in must come from lv_bar_create.
struct Bar {
    // Stays the first member, because as_bar turns the object pointer directly into a Bar pointer.
    lv_obj_t obj;
    int32_t min, max, value;
};

Bar* as_bar(const lv_obj_t* obj) { return reinterpret_cast<Bar*>(const_cast<lv_obj_t*>(obj)); }

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Bar* b = as_bar(obj);
    b->min = 0;
    b->max = 100;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

void bar_event(const lv_obj_class_t* cls, lv_event_t* e) {
    if (lv_obj_event_base(cls, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
    auto* obj = static_cast<lv_obj_t*>(lv_event_get_current_target(e));
    Bar* b = as_bar(obj);
    // An empty range would make the division below divide by zero, and a reversed one has no
    // meaningful fill.
    if (b->max <= b->min) return;
    int32_t bw = lv_obj_get_style_border_width(obj, LV_PART_MAIN);
    lv_area_t box{obj->coords.x1 + lv_obj_get_style_pad_left(obj, LV_PART_MAIN) + bw,
                  obj->coords.y1 + lv_obj_get_style_pad_top(obj, LV_PART_MAIN) + bw,
                  obj->coords.x2 - lv_obj_get_style_pad_right(obj, LV_PART_MAIN) - bw,
                  obj->coords.y2 - lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN) - bw};
    int64_t w = lv_area_get_width(&box);
    // With a box 200 pixels wide, range 0 to 100 and value 25, this gives 200 * 25 / 100 = 50
    // pixels.
    int32_t ind_w = static_cast<int32_t>(w * (b->value - b->min) / (static_cast<int64_t>(b->max) - b->min));
    if (ind_w <= 0 || box.y2 < box.y1) return;
    // Areas include their last pixel, so 50 pixels starting at x1 end at x1 + 49.
    lv_area_t ind{box.x1, box.y1, box.x1 + ind_w - 1, box.y2};
    lv_draw_rect_dsc_t dsc;
    gfx::obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &dsc);
    dsc.opa = lv_obj_get_style_opa(obj, LV_PART_INDICATOR);
    lv_draw_rect(lv_event_get_layer(e), &dsc, &ind);
}

}  // namespace

constinit const lv_obj_class_t lv_bar_class =
    gfx::widget_class("bar", &lv_obj_class, bar_constructor, nullptr, bar_event, sizeof(Bar), 0);

lv_obj_t* lv_bar_create(lv_obj_t* parent) { return gfx::obj_create(&lv_bar_class, parent); }

void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    Bar* b = as_bar(obj);
    b->min = min;
    b->max = max;
    // A reversed range parks the value at min, the same choice lv_bar_set_value makes.
    b->value = max >= min ? clamp(b->value, min, max) : min;
    lv_obj_invalidate(obj);
}

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t) {
    Bar* b = as_bar(obj);
    int32_t v = b->max >= b->min ? clamp(value, b->min, b->max) : b->min;
    if (v == b->value) return;
    b->value = v;
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) { return as_bar(obj)->value; }
