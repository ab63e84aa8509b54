/*
 * Lays out two columns, a title over a value, and runs a single highlight on each that takes its
 * text from dim grey to full colour and back. The constructor builds the labels and starts the
 * highlights, so they run from creation and not from the moment the values are set. Setting the
 * intervals rewrites the value texts and leaves the colours to the animations. Those animations
 * point into the label's own memory, so the destructor has to remove them.
 */
#include "overview_label.h"

#include "nolt_widgets_i.h"

#include <label.h>

#define OVERVIEW_LABEL_TOP_MARGIN (-2)

/* Serves as the animation's variable too: the callback receives just this record, so it holds both
   labels and the title's full colour. */
typedef struct {
    Widget* column;
    Label* top_label;
    Label* bottom_label;
    lv_color_t top_color;
} OverviewLabelColumn;

struct OverviewLabel {
    /* Must stay first, because the class callbacks cast the library's object pointer to
       OverviewLabel. */
    Widget base;
    OverviewLabelColumn columns[OverviewLabelColumnIdxMax];
};

/* This array and the two below are indexed by OverviewLabelColumnIdx; a new column needs an entry
   in all three. */
static const char* const overview_label_titles[OverviewLabelColumnIdxMax] = {"WORK", "REST"};
static const uint32_t overview_label_top_colors[OverviewLabelColumnIdxMax] = {0xFF0000, 0x13F562};
/* The rest column lights up after the work column. */
static const uint32_t overview_label_highlight_delays[OverviewLabelColumnIdxMax] = {0, 1000};

/* The value is the weight of the full colour: at 0 both texts are the dim grey, at 255 the title
   has its own colour and the value is white. */
static void overview_label_highlight_exec(void* var, int32_t value) {
    OverviewLabelColumn* column = var;
    lv_color_t dim = lv_color_hex(NOLT_COLOR_DIM);
    label_set_text_color(column->top_label, nolt_widgets_color(lv_color_mix(column->top_color, dim, (uint8_t)value)));
    label_set_text_color(column->bottom_label, nolt_widgets_color(lv_color_mix(lv_color_white(), dim, (uint8_t)value)));
}

static void overview_label_column_init(OverviewLabel* label, OverviewLabelColumnIdx idx) {
    OverviewLabelColumn* column = &label->columns[idx];
    column->column = widget_alloc(&label->base);
    lv_obj_t* obj = &column->column->base;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_row(obj, 1, LV_PART_MAIN);
    /* Equal growth splits the row's width evenly, whatever the length of the texts. */
    lv_obj_set_flex_grow(obj, 1);
    lv_obj_set_height(obj, LV_SIZE_CONTENT);

    column->top_label = label_alloc(column->column);
    label_set_text(column->top_label, overview_label_titles[idx]);
    /* Its own height, less the small font's two blank rows above the capitals: a 5-pixel box cut the
     * capitals' lower rows off. */
    widget_set_margin(label_get_base(column->top_label), 0, 0, OVERVIEW_LABEL_TOP_MARGIN, 0);
    column->bottom_label = label_alloc(column->column);
    lv_obj_set_style_text_font(&label_get_base(column->bottom_label)->base, lv_theme_get_font_large(obj), LV_PART_MAIN);
    /* Has to be set, like both labels, before the animation starts: early apply runs the callback
       from within lv_anim_start. */
    column->top_color = lv_color_hex(overview_label_top_colors[idx]);

    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, column);
    lv_anim_set_exec_cb(&a, overview_label_highlight_exec);
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_duration(&a, 250);
    /* The work column brightens from 0 to 250 ms, holds for 750 ms and is dim again at 1250 ms.
       The rest column starts at 1000 ms, just as the work column begins to fade, so the two cross
       over. */
    lv_anim_set_delay(&a, overview_label_highlight_delays[idx]);
    lv_anim_set_playback_delay(&a, 750);
    lv_anim_set_playback_duration(&a, 250);
    /* Dim until its turn comes. */
    lv_anim_set_early_apply(&a, true);
    lv_anim_start(&a);
}

static void overview_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    OverviewLabel* label = (OverviewLabel*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    for(int idx = 0; idx < OverviewLabelColumnIdxMax; idx++) {
        overview_label_column_init(label, (OverviewLabelColumnIdx)idx);
    }
}

static void overview_label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    OverviewLabel* label = (OverviewLabel*)obj;
    /* The highlights run on the columns' records inside this one. */
    for(int idx = 0; idx < OverviewLabelColumnIdxMax; idx++) {
        /* The key is the record's address, as given to lv_anim_set_var. It is not an object, so
           the library's removal of a deleted object's animations would not find it. NULL matches
           any callback. */
        lv_anim_delete(&label->columns[idx], NULL);
    }
}

const lv_obj_class_t overview_label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = overview_label_constructor,
    .destructor_cb = overview_label_destructor,
    .name = "widget-overview-label",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(OverviewLabel),
};

OverviewLabel* overview_label_alloc(Widget* parent) {
    kelo_check(parent);
    return (OverviewLabel*)nolt_widgets_create(&overview_label_lvgl_class, &parent->base);
}

void overview_label_free(OverviewLabel* label) {
    kelo_check(label);
    /* Deletes the child labels as well and runs the destructor above. */
    lv_obj_delete(&label->base.base);
}

Widget* overview_label_get_base(OverviewLabel* label) {
    kelo_check(label);
    return &label->base;
}

/* 0 gives "0m", 45 "45m", 120 "2h" and 90 "1:30". The padding to two digits makes 65 "1:05" and
   not "1:5". */
static void overview_label_set_value(Label* label, uint32_t minutes) {
    uint32_t hours = minutes / 60;
    uint32_t rest = minutes % 60;
    if(hours == 0) {
        label_set_text_fmt(label, "%lum", (unsigned long)minutes);
    } else if(rest == 0) {
        label_set_text_fmt(label, "%luh", (unsigned long)hours);
    } else {
        label_set_text_fmt(label, "%lu:%02lu", (unsigned long)hours, (unsigned long)rest);
    }
}

void overview_label_set_intervals(OverviewLabel* label, uint32_t work_min, uint32_t rest_min) {
    kelo_check(label);
    overview_label_set_value(label->columns[OverviewLabelColumnIdxWork].bottom_label, work_min);
    overview_label_set_value(label->columns[OverviewLabelColumnIdxRest].bottom_label, rest_min);
}
