/*
 * Shows the finished count as a window one number high over a column of two, the new number above
 * the old, followed by the total. Setting the values writes the texts, fits the window to one
 * number, jumps to the old number and then starts an animated scroll to the new one. The scroll's
 * delay is added by an event handler, because the scroll call itself takes none.
 */
#include "progress_counter.h"

#include "nolt_widgets_i.h"

#include <label.h>

struct ProgressCounter {
    Widget base;
    Widget* roller;
    Label* done_label;
    Label* prev_label;
    Label* total_label;
};

/* The roll to the new number waits half a second, so the old one is seen first. */
#define PROGRESS_COUNTER_ROLL_DELAY_MS 500

/* The library sends this event before it starts the scroll animation and passes that animation as
   the parameter, so the delay still takes effect. The jump without animation passes NULL. */
static void progress_counter_roller_event(lv_event_t* e) {
    lv_anim_t* a = lv_event_get_param(e);
    if(a) lv_anim_set_delay(a, PROGRESS_COUNTER_ROLL_DELAY_MS);
}

static void progress_counter_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    ProgressCounter* counter = (ProgressCounter*)obj;
    const Color white = {.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF};
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    counter->roller = widget_alloc(&counter->base);
    lv_obj_t* roller = &counter->roller->base;
    lv_obj_set_size(roller, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(roller, LV_FLEX_FLOW_COLUMN);
    /* Aligned to the right, so that in a roll from 9 to 10 the last digits line up next to the
       slash. */
    lv_obj_set_flex_align(roller, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    /* Scrolled only by the counter itself, without a bar. */
    lv_obj_set_scroll_dir(roller, LV_DIR_VER);
    lv_obj_add_event_cb(roller, progress_counter_roller_event, LV_EVENT_SCROLL_BEGIN, NULL);

    /* Creation order is the order in the column: the new number lies above the old one and rolls
       in from the top. */
    counter->done_label = label_alloc(counter->roller);
    counter->prev_label = label_alloc(counter->roller);
    counter->total_label = label_alloc(&counter->base);
    label_set_text_color(counter->done_label, white);
    label_set_text_color(counter->prev_label, white);
    label_set_text_color(counter->total_label, white);
}

const lv_obj_class_t progress_counter_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = progress_counter_constructor,
    .name = "widget-progress-counter",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(ProgressCounter),
};

ProgressCounter* progress_counter_alloc(Widget* parent) {
    kelo_check(parent);
    return (ProgressCounter*)nolt_widgets_create(&progress_counter_lvgl_class, &parent->base);
}

void progress_counter_free(ProgressCounter* counter) {
    kelo_check(counter);
    lv_obj_delete(&counter->base.base);
}

Widget* progress_counter_get_base(ProgressCounter* counter) {
    kelo_check(counter);
    return &counter->base;
}

void progress_counter_set_values(ProgressCounter* counter, uint32_t done, uint32_t total) {
    /* With done at 0, done - 1 would wrap round to 4294967295. */
    kelo_check(counter && done >= 1);
    label_set_text_fmt(counter->done_label, "%lu", (unsigned long)done);
    label_set_text_fmt(counter->prev_label, "%lu", (unsigned long)(done - 1));
    label_set_text_fmt(counter->total_label, "/%lu", (unsigned long)total);

    lv_obj_t* roller = &counter->roller->base;
    /* Replaces the fixed height of an earlier call; the layout update then gives the label its
       current height, which the window takes over. */
    lv_obj_set_height(roller, LV_SIZE_CONTENT);
    lv_obj_update_layout(roller);
    lv_obj_set_height(roller, widget_get_height(label_get_base(counter->done_label)));
    /* The order matters: the old number is put in view at once, so that the animated scroll has
       somewhere to start from. */
    lv_obj_scroll_to_view(&label_get_base(counter->prev_label)->base, LV_ANIM_OFF);
    lv_obj_scroll_to_view(&label_get_base(counter->done_label)->base, LV_ANIM_ON);
}
