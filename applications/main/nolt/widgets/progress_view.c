/*
 * Draws an interval run as a row of alternating work and rest segments. Each change of progress
 * deletes the row and builds it anew from the arguments, so the view stores no progress of its
 * own. A segment is coloured as reached, as the next one waiting to start, or as inactive; the
 * current one gets a shrinking cover while running, the next one a blink while waiting. Once the
 * row is complete, a later position in a long run is scrolled into view.
 */
#include "progress_view.h"

#include "nolt_widgets_i.h"

struct ProgressView {
    Widget base;
};

typedef enum {
    ProgressViewKindWork = 0,
    ProgressViewKindRest = 1,
    ProgressViewKindMax = 2,
} ProgressViewKind;

typedef struct {
    uint32_t top;
    uint32_t bottom;
} ProgressViewGradient;

/* Segment widths by min(cycles, 7) - 1, so that the bar fills the 72 px display up to 7 cycles. */
// clang-format off
static const uint8_t progress_view_element_width[7][ProgressViewKindMax] = {
    {72, 0}, {31, 8}, {18, 7}, {12, 6}, {8, 6}, {7, 4}, {6, 3},
};
// Gradients of the reached segments, indexed by kind like the highlight gradients below.
static const ProgressViewGradient progress_view_element_color[ProgressViewKindMax] = {
    {0xFF0002, 0x9B0000}, {0x00E96B, 0x00833D},
};
static const ProgressViewGradient progress_view_element_color_hl[ProgressViewKindMax] = {
    {0xFE567A, 0xE80919}, {0x00FB91, 0x00FB91},
};
// clang-format on

#define PROGRESS_VIEW_HEIGHT 3
// The width table counts on this gap: with 3 cycles, 3 * 18 + 2 * 7 + 4 gaps = 72.
#define PROGRESS_VIEW_GAP 1
/* Segments after the first six scroll the bar. */
#define PROGRESS_VIEW_SCROLL_FROM_IDX 5
// How many segments past the current one are brought into view, so that what comes next can be
// seen.
#define PROGRESS_VIEW_SCROLL_AHEAD 7
#define PROGRESS_VIEW_SCROLL_DELAY_MS 600

/* Segments and their covers: plain objects of their own class, which no theme styles. */
static const lv_obj_class_t progress_view_segment_class = {
    .base_class = &lv_obj_class,
    .name = "progress-view-segment",
    .instance_size = sizeof(lv_obj_t),
};

// The value is a percentage of the segment's width, so one animation suits segments of any width.
static void progress_view_cover_exec(void* var, int32_t value) {
    lv_obj_set_width(var, LV_PCT(value));
}

/* The blink's value mixes the highlight colours of the segment's kind into the inactive grey. */
static void progress_view_blink_exec(lv_anim_t* a, int32_t value) {
    const ProgressViewGradient* hl = lv_anim_get_user_data(a);
    lv_color_t grey = lv_color_hex(NOLT_COLOR_INACTIVE);
    lv_obj_t* segment = a->var;
    lv_obj_set_style_bg_color(segment, lv_color_mix(lv_color_hex(hl->top), grey, (uint8_t)value), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(segment, lv_color_mix(lv_color_hex(hl->bottom), grey, (uint8_t)value), LV_PART_MAIN);
}

/* Eases in and out differently each way. */
static int32_t progress_view_blink_path(const lv_anim_t* a) {
    // The path callback gets a const animation, so the curve for this direction is set on a copy
    // and the running animation is left alone.
    lv_anim_t way = *a;
    if(a->playback_now) {
        lv_anim_set_bezier3_param(&way, 716, 0, 204, 1024);
    } else {
        lv_anim_set_bezier3_param(&way, 204, 0, 716, 1024);
    }
    return lv_anim_path_custom_bezier3(&way);
}

/* The library scrolls only vertically: the view moves its segments sideways itself. */
static void progress_view_scroll_exec(void* var, int32_t value) {
    lv_obj_t* obj = var;
    // The value is an absolute position, while the library call takes a shift: at scroll_x 10 a
    // value of 14 gives -4, which moves the segments 4 pixels left.
    lv_obj_scroll_by(obj, obj->scroll_x - value, 0, LV_ANIM_OFF);
}

static void progress_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, PROGRESS_VIEW_GAP, LV_PART_MAIN);
    lv_obj_set_scroll_dir(obj, LV_DIR_HOR);
}

const lv_obj_class_t progress_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = progress_view_constructor,
    .name = "widget-progress-view",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(ProgressView),
};

ProgressView* progress_view_alloc(Widget* parent) {
    kelo_check(parent);
    return (ProgressView*)nolt_widgets_create(&progress_view_lvgl_class, &parent->base);
}

void progress_view_free(ProgressView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

Widget* progress_view_get_base(ProgressView* view) {
    kelo_check(view);
    return &view->base;
}

static lv_obj_t* progress_view_segment_alloc(lv_obj_t* parent, int32_t width) {
    lv_obj_t* segment = nolt_widgets_create(&progress_view_segment_class, parent);
    lv_obj_remove_flag(segment, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(segment, width, PROGRESS_VIEW_HEIGHT);
    lv_obj_set_style_radius(segment, 1, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(segment, LV_OPA_COVER, LV_PART_MAIN);
    return segment;
}

/* The current segment is covered in grey that draws back to the right, uncovering its colour. */
static void progress_view_add_cover(lv_obj_t* segment) {
    lv_obj_t* cover = nolt_widgets_create(&progress_view_segment_class, segment);
    lv_obj_remove_flag(cover, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(cover, LV_PCT(100), LV_PCT(100));
    lv_obj_set_align(cover, LV_ALIGN_RIGHT_MID);
    lv_obj_set_style_radius(cover, 1, LV_PART_MAIN);
    nolt_widgets_set_gradient(cover, lv_color_hex(0x9FAAAF), lv_color_hex(NOLT_COLOR_INACTIVE), LV_GRAD_DIR_HOR);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, cover);
    lv_anim_set_exec_cb(&a, progress_view_cover_exec);
    lv_anim_set_values(&a, 100, 0);
    lv_anim_set_duration(&a, 333);
    lv_anim_set_delay(&a, 1000);
    lv_anim_start(&a);
}

static void progress_view_add_blink(lv_obj_t* segment, ProgressViewKind kind) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, segment);
    lv_anim_set_custom_exec_cb(&a, progress_view_blink_exec);
    // Points into a constant table, so it stays valid for as long as the endless blink runs.
    lv_anim_set_user_data(&a, (void*)&progress_view_element_color_hl[kind]);
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_duration(&a, 500);
    lv_anim_set_delay(&a, 1000);
    // After the first delay a cycle lasts 3 seconds: 500 ms up, 1500 ms back and a 1000 ms pause.
    lv_anim_set_playback_duration(&a, 1500);
    /* Every blink starts after a grey second. */
    lv_anim_set_repeat_delay(&a, 1000);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_set_path_cb(&a, progress_view_blink_path);
    // Applies the value 0 at once, so the segment is grey during the first delay instead of
    // showing the highlight gradient it was given.
    lv_anim_set_early_apply(&a, true);
    lv_anim_start(&a);
}

/* Scrolls so that the segment is in view at the right edge, or at once without animation. */
static void progress_view_scroll_to(ProgressView* view, lv_obj_t* segment, bool animated) {
    lv_obj_t* obj = &view->base.base;
    // The segments have just been created and have no valid coordinates until the layout is
    // updated.
    lv_obj_update_layout(obj);
    lv_area_t view_area;
    lv_area_t segment_area;
    lv_obj_get_coords(obj, &view_area);
    lv_obj_get_coords(segment, &segment_area);
    /* In the unscrolled row: where the segment ends, past the view's right edge. */
    int32_t end = segment_area.x2 + obj->scroll_x - view_area.x1 + 1;
    // The scroll that puts the segment's end on the view's right edge. In a run of 10 cycles,
    // segment 13 ends at 7 * 6 + 7 * 3 + 13 = 76, so a 72-pixel view scrolls by 4.
    int32_t target = end - lv_area_get_width(&view_area);
    // The segment already fits in the unscrolled view.
    if(target < 0) target = 0;
    lv_anim_delete(obj, progress_view_scroll_exec);
    if(!animated) {
        progress_view_scroll_exec(obj, target);
        return;
    }
    int32_t distance = target > obj->scroll_x ? target - obj->scroll_x : obj->scroll_x - target;
    int32_t duration = distance * 4;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, progress_view_scroll_exec);
    lv_anim_set_values(&a, obj->scroll_x, target);
    // Four milliseconds a pixel, held between 200 and 400: 4 pixels would give 16 and take 200, 81
    // pixels take 324, and from 100 pixels on it is 400.
    lv_anim_set_duration(&a, (uint32_t)(duration < 200 ? 200 : (duration > 400 ? 400 : duration)));
    lv_anim_set_delay(&a, PROGRESS_VIEW_SCROLL_DELAY_MS);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    lv_anim_start(&a);
}

// Intervals are counted over work and rest together, so index 2 is the second work period. An
// index of -1 means nothing has been reached; with wait_next the first segment then blinks.
void progress_view_set_progress(ProgressView* view, int32_t interval_idx, uint32_t cycles_count, bool wait_next) {
    kelo_check(view && cycles_count > 0);
    lv_obj_t* obj = &view->base.base;
    // A scroll left from the last call would go on moving the new row. The position returns to 0
    // before the old segments are deleted, and their own animations go with them.
    lv_anim_delete(obj, progress_view_scroll_exec);
    progress_view_scroll_exec(obj, 0);
    while(lv_obj_get_child_count(obj) > 0) lv_obj_delete(lv_obj_get_child(obj, 0));

    // From 7 cycles on the narrowest widths are used: 8 cycles take 8 * 6 + 7 * 3 + 14 gaps = 83
    // pixels and no longer fit in 72.
    const uint8_t* widths = progress_view_element_width[(cycles_count < 7 ? cycles_count : 7) - 1];
    // No rest follows the last work period: 4 cycles give 7 segments.
    uint32_t count = 2 * cycles_count - 1;
    for(uint32_t i = 0; i < count; i++) {
        ProgressViewKind kind = (i % 2 == 0) ? ProgressViewKindWork : ProgressViewKindRest;
        lv_obj_t* segment = progress_view_segment_alloc(obj, widths[kind]);
        // Signed, so that the comparison holds for an interval index of -1.
        int32_t idx = (int32_t)i;
        if(idx <= interval_idx) {
            lv_color_t top = lv_color_hex(progress_view_element_color[kind].top);
            lv_color_t bottom = lv_color_hex(progress_view_element_color[kind].bottom);
            // While waiting, the finished segments are darkened by about half, so the blinking one
            // stands out.
            if(wait_next) {
                top = lv_color_darken(top, 127);
                bottom = lv_color_darken(bottom, 127);
            }
            nolt_widgets_set_gradient(segment, top, bottom, LV_GRAD_DIR_VER);
            if(!wait_next && idx == interval_idx) progress_view_add_cover(segment);
        } else if(wait_next && idx == interval_idx + 1) {
            // After the last interval no index matches this case, and nothing blinks.
            const ProgressViewGradient* hl = &progress_view_element_color_hl[kind];
            nolt_widgets_set_gradient(segment, lv_color_hex(hl->top), lv_color_hex(hl->bottom), LV_GRAD_DIR_VER);
            progress_view_add_blink(segment, kind);
        } else {
            lv_obj_set_style_bg_color(segment, lv_color_hex(NOLT_COLOR_INACTIVE), LV_PART_MAIN);
        }
    }

    if(interval_idx > PROGRESS_VIEW_SCROLL_FROM_IDX) {
        int32_t last = (int32_t)count - 1;
        int32_t in_view = interval_idx + PROGRESS_VIEW_SCROLL_AHEAD;
        // Near the end of the run there are fewer segments ahead. With 7 cycles, interval 6 would
        // ask for segment 13, but the last is 12, which ends at 72 and needs no scroll.
        if(in_view > last) in_view = last;
        // While running the row glides from the left edge after a delay; while waiting it jumps
        // there directly.
        progress_view_scroll_to(view, lv_obj_get_child(obj, in_view), !wait_next);
    }
}
