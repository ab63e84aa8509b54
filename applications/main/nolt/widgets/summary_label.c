/*
 * Keeps two centred, overlapping children, the message and the tick with the count, and shows one
 * or the other through their opacity. show_target and hide_target name them by their part in the
 * next switch, not by what is visible now. A switch drives both from one animation value and swaps
 * the two pointers on completion, so repeated calls alternate. The count has to be set before the
 * first switch, as only then is hide_target the visible child.
 */
#include "summary_label.h"

#include "nolt_widgets_i.h"

#include <flex_box.h>
#include <image.h>
#include <label.h>

#define SUMMARY_LABEL_TICK_PATH "/ext/apps_assets/nolt/images/tick_red_6x5.image"
#define SUMMARY_LABEL_SWITCH_MS 250

struct SummaryLabel {
    Widget base;
    FlexBox* cycles_layout;
    Image* tick;
    Label* cycles_label;
    Label* message_label;
    lv_obj_t* show_target;
    lv_obj_t* hide_target;
};

static void summary_label_switch_exec(void* var, int32_t value) {
    SummaryLabel* label = var;
    /* Over 0 to 255 the incoming child slides down from -7 px to 0 while the outgoing one slides
       up from 0 to -7 px. At 128 the opacities are 128 and 127, the offsets -127 / 32 = -3 and
       -128 / 32 = -4. */
    lv_obj_set_style_opa(label->show_target, (lv_opa_t)value, LV_PART_MAIN);
    lv_obj_set_style_translate_y(label->show_target, (value - 255) / 32, LV_PART_MAIN);
    lv_obj_set_style_opa(label->hide_target, (lv_opa_t)(255 - value), LV_PART_MAIN);
    lv_obj_set_style_translate_y(label->hide_target, -value / 32, LV_PART_MAIN);
}

/* The next switch fades the other way. */
static void summary_label_switch_completed(lv_anim_t* a) {
    SummaryLabel* label = a->var;
    lv_obj_t* shown = label->show_target;
    /* The child just hidden rests at -7 px and opacity 0, which is where value 0 of the next
       switch puts it, so that fade starts without a jump. */
    label->show_target = label->hide_target;
    label->hide_target = shown;
}

static void summary_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    SummaryLabel* label = (SummaryLabel*)obj;
    const Color white = {.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF};
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);

    /* Opacity set on the layout also applies to its children, so the tick and the count fade as
       one. */
    label->cycles_layout = flex_box_alloc(&label->base);
    flex_box_set_flow(label->cycles_layout, FlexBoxFlowRow);
    flex_box_set_align(label->cycles_layout, FlexBoxAlignCenter, FlexBoxAlignCenter);
    flex_box_set_spacing(label->cycles_layout, 2);
    widget_set_align(flex_box_get_base(label->cycles_layout), AlignCenter);
    label->tick = image_alloc(flex_box_get_base(label->cycles_layout));
    image_set_source(label->tick, SUMMARY_LABEL_TICK_PATH);
    label->cycles_label = label_alloc(flex_box_get_base(label->cycles_layout));
    label_set_text_color(label->cycles_label, white);

    label->message_label = label_alloc(&label->base);
    label_set_text(label->message_label, SUMMARY_LABEL_MESSAGE);
    label_set_text_color(label->message_label, white);
    widget_set_align(label_get_base(label->message_label), AlignCenter);

    label->show_target = &label_get_base(label->message_label)->base;
    label->hide_target = &flex_box_get_base(label->cycles_layout)->base;
    lv_obj_set_style_opa(label->hide_target, LV_OPA_TRANSP, LV_PART_MAIN);
}

const lv_obj_class_t summary_label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = summary_label_constructor,
    .name = "widget-summary-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(SummaryLabel),
};

SummaryLabel* summary_label_alloc(Widget* parent) {
    kelo_check(parent);
    return (SummaryLabel*)nolt_widgets_create(&summary_label_lvgl_class, &parent->base);
}

void summary_label_free(SummaryLabel* label) {
    kelo_check(label);
    lv_obj_delete(&label->base.base);
}

Widget* summary_label_get_base(SummaryLabel* label) {
    kelo_check(label);
    return &label->base;
}

void summary_label_set_cycles_count(SummaryLabel* label, uint32_t n) {
    kelo_check(label);
    label_set_text_fmt(label->cycles_label, "%lu/%lu", (unsigned long)n, (unsigned long)n);
    /* Only the visibility changes here; the targets stay as they are, so the first switch brings
       the message back. */
    lv_obj_set_style_opa(&flex_box_get_base(label->cycles_layout)->base, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_opa(&label_get_base(label->message_label)->base, LV_OPA_TRANSP, LV_PART_MAIN);
}

void summary_label_switch_display(SummaryLabel* label) {
    kelo_check(label);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, label);
    lv_anim_set_exec_cb(&a, summary_label_switch_exec);
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_duration(&a, SUMMARY_LABEL_SWITCH_MS);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_in_out);
    lv_anim_set_completed_cb(&a, summary_label_switch_completed);
    /* A call during a running fade replaces that animation, whose completion then does not run:
       the targets are not swapped and the same fade starts again from 0. */
    lv_anim_start(&a);
}
