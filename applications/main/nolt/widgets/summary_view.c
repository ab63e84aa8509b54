/*
 * Builds a row of red elements and reveals them through one sequence animation whose value is the
 * highest element index due. summary_view_set_cycles_count replaces the elements and starts the
 * sequence; a step then shows the elements still missing up to that value, each with two fades of
 * its own. shown_count carries the progress between steps. The completed callback should be set
 * before the count, since the sequence can reach its end inside that call.
 */
#include "summary_view.h"

#include "nolt_widgets_i.h"

struct SummaryView {
    Widget base;
    /* Only the first elements_count entries are valid; the objects are children of the view and
       are deleted with it. */
    lv_obj_t* elements[SUMMARY_VIEW_ELEMENTS_MAX];
    uint32_t elements_count;
    /* Elements shown so far by the sequence. */
    uint32_t shown_count;
    SummaryViewCompletedCallback completed_callback;
    void* callback_context;
};

#define SUMMARY_VIEW_ROW_WIDTH 70
#define SUMMARY_VIEW_ELEMENT_HEIGHT 7

/* Elements and their flashes: plain objects of their own class, which no theme styles. */
static const lv_obj_class_t summary_view_element_class = {
    .base_class = &lv_obj_class,
    .name = "summary-view-element",
    .instance_size = sizeof(lv_obj_t),
};

static void summary_view_bg_opa_exec(void* var, int32_t value) {
    lv_obj_set_style_bg_opa(var, (lv_opa_t)value, LV_PART_MAIN);
}

static void summary_view_fade_in(lv_obj_t* obj, uint32_t duration, uint32_t playback) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, summary_view_bg_opa_exec);
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_duration(&a, duration);
    /* A playback of 0 leaves the background opaque at the end; otherwise it returns to transparent
       over that time. */
    lv_anim_set_playback_duration(&a, playback);
    lv_anim_start(&a);
}

static void summary_view_show_element(SummaryView* view, uint32_t index) {
    kelo_check(index < SUMMARY_VIEW_ELEMENTS_MAX);
    lv_obj_t* element = view->elements[index];
    /* The red fades in over 500 ms while the white flash, the element's child, rises for 250 ms
       and falls for 250 ms, so both end together. Background opacity does not pass to children;
       object opacity would dim the flash along with its element. */
    summary_view_fade_in(element, 500, 0);
    summary_view_fade_in(lv_obj_get_child(element, 0), 250, 250);
}

static void summary_view_sequence_exec(void* var, int32_t value) {
    SummaryView* view = var;
    /* Each index reached shows its element, also when a step passed over one. */
    while(view->shown_count <= (uint32_t)value && view->shown_count < view->elements_count) {
        summary_view_show_element(view, view->shown_count++);
        /* Runs as the last element starts its fade, not when the fade ends. The view is not read
           again here after the callback. */
        if(view->shown_count == view->elements_count && view->completed_callback) {
            view->completed_callback(view->callback_context);
            return;
        }
    }
}

static void summary_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    nolt_widgets_set_gradient(obj, lv_color_hex(0x4F4B4B), lv_color_hex(0x3B3939), LV_GRAD_DIR_VER);
    lv_obj_set_style_radius(obj, 2, LV_PART_MAIN);
    lv_obj_set_style_clip_corner(obj, true, LV_PART_MAIN);
}

const lv_obj_class_t summary_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = summary_view_constructor,
    .name = "widget-summary-view",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(SummaryView),
};

SummaryView* summary_view_alloc(Widget* parent) {
    kelo_check(parent);
    return (SummaryView*)nolt_widgets_create(&summary_view_lvgl_class, &parent->base);
}

void summary_view_free(SummaryView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

Widget* summary_view_get_base(SummaryView* view) {
    kelo_check(view);
    return &view->base;
}

static lv_obj_t* summary_view_element_alloc(lv_obj_t* parent) {
    lv_obj_t* obj = nolt_widgets_create(&summary_view_element_class, parent);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_bg_opa(obj, LV_OPA_TRANSP, LV_PART_MAIN);
    return obj;
}

void summary_view_set_cycles_count(SummaryView* view, uint32_t n) {
    /* The element width is 70 / n. */
    kelo_check(view && n > 0);
    lv_obj_t* obj = &view->base.base;
    /* The old sequence stops first, or it would go on over the new elements. */
    lv_anim_delete(view, summary_view_sequence_exec);
    for(uint32_t i = 0; i < view->elements_count; i++) lv_obj_delete(view->elements[i]);

    view->elements_count = n < SUMMARY_VIEW_ELEMENTS_MAX ? n : SUMMARY_VIEW_ELEMENTS_MAX;
    view->shown_count = 0;
    /* Integer division: 4 elements get 17 px each and fill 68 px; 25 cycles are cut to 10 elements
       of 7 px. */
    int32_t width = SUMMARY_VIEW_ROW_WIDTH / (int32_t)view->elements_count;
    for(uint32_t i = 0; i < view->elements_count; i++) {
        lv_obj_t* element = summary_view_element_alloc(obj);
        lv_obj_set_size(element, width, SUMMARY_VIEW_ELEMENT_HEIGHT);
        lv_obj_set_style_bg_color(element, lv_color_hex(0xFF001D), LV_PART_MAIN);
        lv_obj_set_style_bg_grad_color(element, lv_color_hex(0x680000), LV_PART_MAIN);
        lv_obj_set_style_bg_grad_dir(element, LV_GRAD_DIR_VER, LV_PART_MAIN);
        lv_obj_t* flash = summary_view_element_alloc(element);
        lv_obj_set_size(flash, LV_PCT(100), LV_PCT(100));
        lv_obj_set_style_bg_color(flash, lv_color_white(), LV_PART_MAIN);
        view->elements[i] = element;
    }

    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, view);
    lv_anim_set_exec_cb(&a, summary_view_sequence_exec);
    /* The values are element indexes: 0 to 3 for 4 elements, 0 to 0 for one. By default LVGL
       applies the start value inside lv_anim_start, before the delay, so the array and the
       counters must be complete by then; with one element the callback also runs before this
       function returns. */
    lv_anim_set_values(&a, 0, (int32_t)view->elements_count - 1);
    lv_anim_set_duration(&a, 1000);
    lv_anim_set_delay(&a, 500);
    /* Ease-in starts slowly, so the later elements follow each other faster. */
    lv_anim_set_path_cb(&a, lv_anim_path_ease_in);
    lv_anim_start(&a);
}

void summary_view_set_completed_callback(SummaryView* view, SummaryViewCompletedCallback callback, void* context) {
    kelo_check(view);
    view->completed_callback = callback;
    view->callback_context = context;
}
