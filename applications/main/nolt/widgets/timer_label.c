/*
 * Lays out three text labels over a gradient and drives them with LVGL animations. Setting the
 * time formats the text, picks the font and chooses between white, a fade and a blink; the colours
 * of the last two come from the preset, which therefore has to be set before the countdown gets
 * that far. Showing and hiding is a separate track that moves the gradient and fades the text
 * layout, while a hidden flag on the gradient decides whether it is drawn at all. Fonts come from
 * a registry record held from construction to destruction.
 */
#include "timer_label.h"

#include <flex_box.h>
#include <font_registry.h>
#include <kelo_check.h>
#include <kelo_record.h>
#include <label.h>

/* Also the distance the gradient travels to leave the widget when the label is hidden. */
#define TIMER_LABEL_WIDTH 40
#define TIMER_LABEL_LAYOUT_X 10
#define TIMER_LABEL_FADE_AT_S 4
#define TIMER_LABEL_BLINK_FROM_S 3
#define TIMER_LABEL_HOUR_S 3600
/* Ten hours, the point where the hour takes a second digit: 35999 s shows 9:59, 36000 s shows
   10:00. */
#define TIMER_LABEL_CONDENSED_FROM_S 36000

/* LVGL allocates this struct as the object, so base stays first for the casts to hold, and the
   memory starts zeroed. */
struct TimerLabel {
    Widget base;
    lv_obj_t* bg_gradient;
    FlexBox* main_layout;
    FlexBox* top_layout;
    Label* main_label;
    Label* seconds_label;
    Label* bottom_label;
    /* Both colours are zero, which is black, until a preset is set. */
    lv_color_t countdown_base_color;
    lv_color_t countdown_blink_color;
    FontRegistry* font_registry;
    const lv_font_t* font_regular;
    const lv_font_t* font_condensed;
    const lv_font_t* font_small_num;
    const lv_font_t* main_font; /* the one of the two the main label shows */
    /* Starts false, so a new label counts as shown and the first show call changes nothing. */
    bool is_hidden;
    /* The two ends of the colour animation that runs (fade or blink). */
    lv_color_t color_from;
    lv_color_t color_to;
};

static lv_color_t timer_label_lv_color(Color color) {
    return lv_color_make(color.r, color.g, color.b);
}

/* The seconds label is coloured even while hidden, so it already matches when the time reaches an
   hour. */
static void timer_label_set_texts_color(TimerLabel* label, lv_color_t color) {
    Color text = {color.blue, color.green, color.red, 0xFF};
    label_set_text_color(label->main_label, text);
    label_set_text_color(label->seconds_label, text);
    label_set_text_color(label->bottom_label, text);
}

/* Runs inside lv_obj_class_init_obj, after the base classes' constructors, so the object can
   already take children. */
static void timer_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    TimerLabel* label = (TimerLabel*)obj;
    /* The hidden gradient lies beyond the right edge, and a scrollable parent would treat that as
       content to scroll to. */
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->font_registry = kelo_record_open(RECORD_FONT_REGISTRY);
    label->font_regular = font_registry_load_font(label->font_registry, TIMER_LABEL_FONT_REGULAR);
    label->font_condensed = font_registry_load_font(label->font_registry, TIMER_LABEL_FONT_CONDENSED);
    label->font_small_num = font_registry_load_font(label->font_registry, TIMER_LABEL_FONT_SMALL_NUM);

    /* Multiplied over what lies below: keeps the left edge, blackens the rest behind the text. */
    lv_obj_t* gradient = lv_obj_create(obj);
    lv_obj_set_size(gradient, LV_PCT(100), LV_PCT(100));
    lv_obj_set_style_bg_color(gradient, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_color(gradient, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(gradient, LV_GRAD_DIR_HOR, LV_PART_MAIN);
    /* Stops run from 0 to 255, so black is reached at 63/255 of 40 columns, just under column 10,
       where the text layout begins. */
    lv_obj_set_style_bg_grad_stop(gradient, 63, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(gradient, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_blend_mode(gradient, LV_BLEND_MODE_MULTIPLY, LV_PART_MAIN);
    /* Stays hidden until the background is enabled; sliding it in does not clear this flag. */
    lv_obj_add_flag(gradient, LV_OBJ_FLAG_HIDDEN);
    label->bg_gradient = gradient;

    /* Created after the gradient and so drawn over it; below it, the multiply blend would blacken
       the texts too. */
    label->main_layout = flex_box_alloc(&label->base);
    flex_box_set_flow(label->main_layout, FlexBoxFlowColumn);
    widget_set_pos(flex_box_get_base(label->main_layout), TIMER_LABEL_LAYOUT_X, 0);

    label->top_layout = flex_box_alloc(flex_box_get_base(label->main_layout));
    flex_box_set_flow(label->top_layout, FlexBoxFlowRow);
    flex_box_set_spacing(label->top_layout, 1);
    /* No negative margins to pull the rows together: the card's 7-pixel fonts have no blank row above
     * their digits, so a top margin of -1 would cut the digits' top row and a bottom margin of -2
     * would lay "LEFT" over them. The font's own descent row already separates the two lines. */

    /* The labels take their own references; the ones held here keep the fonts cached, so switching
     * to the condensed font and back never reads the card again. */
    label->main_label = label_alloc(flex_box_get_base(label->top_layout));
    label_set_font(label->main_label, TIMER_LABEL_FONT_REGULAR);
    /* Has to follow each font change of the main label, because setting the time compares against
       it to decide whether to switch. */
    label->main_font = label->font_regular;
    label->seconds_label = label_alloc(flex_box_get_base(label->top_layout));
    label_set_font(label->seconds_label, TIMER_LABEL_FONT_SMALL_NUM);
    widget_set_visible(label_get_base(label->seconds_label), false);

    label->bottom_label = label_alloc(flex_box_get_base(label->main_layout));
    label_set_text(label->bottom_label, "LEFT");

    timer_label_set_texts_color(label, lv_color_white());
}

/* LVGL deletes the child labels before this runs, so only the references taken in the constructor
   remain. The record closes last because unloading still needs the registry. */
static void timer_label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    TimerLabel* label = (TimerLabel*)obj;
    font_registry_unload_font(label->font_registry, label->font_regular);
    font_registry_unload_font(label->font_registry, label->font_condensed);
    font_registry_unload_font(label->font_registry, label->font_small_num);
    kelo_record_close(RECORD_FONT_REGISTRY);
}

const lv_obj_class_t timer_label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = timer_label_constructor,
    .destructor_cb = timer_label_destructor,
    .name = "widget-timer-label",
    .width_def = TIMER_LABEL_WIDTH,
    .height_def = LV_PCT(100),
    .instance_size = sizeof(TimerLabel),
};

/* The first LVGL call allocates the object and the second runs the constructor, so the label is
   usable only after both. */
TimerLabel* timer_label_alloc(Widget* parent) {
    kelo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&timer_label_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (TimerLabel*)obj;
}

void timer_label_free(TimerLabel* label) {
    kelo_check(label);
    lv_obj_delete(&label->base.base);
}

Widget* timer_label_get_base(TimerLabel* label) {
    kelo_check(label);
    return &label->base;
}

static void timer_label_color_step(void* var, int32_t mix) {
    TimerLabel* label = var;
    /* lv_color_mix weighs its first colour by mix: 0 is the start colour, 255 the end one. */
    timer_label_set_texts_color(label, lv_color_mix(label->color_to, label->color_from, (uint8_t)mix));
}

/* The end colours are kept in the label because the step callback receives only the label and a
   number. With back_ms at 0 the texts stay on the end colour; otherwise they return to the start
   colour. */
static void timer_label_animate_color(TimerLabel* label, lv_color_t from, lv_color_t to, uint32_t duration_ms,
                                      uint32_t back_ms) {
    label->color_from = from;
    label->color_to = to;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, label);
    lv_anim_set_exec_cb(&a, timer_label_color_step);
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_duration(&a, duration_ms);
    lv_anim_set_playback_duration(&a, back_ms);
    /* Applies the first colour on start rather than at the next animation tick. */
    lv_anim_set_early_apply(&a, true);
    lv_anim_start(&a);
}

/* For example, 3725 s gives 1 hour, 2 minutes and 5 seconds: "1:02" in the main label and "05" in
   the small one. At 3599 s the main label reads "59:59" and the small one is hidden. */
void timer_label_set_time(TimerLabel* label, uint32_t seconds) {
    kelo_check(label);
    unsigned long minutes = (seconds / 60) % 60;
    unsigned long secs = seconds % 60;
    Widget* seconds_widget = label_get_base(label->seconds_label);
    if(seconds < TIMER_LABEL_HOUR_S) {
        label_set_text_fmt(label->main_label, "%02lu:%02lu", minutes, secs);
        widget_set_visible(seconds_widget, false);
    } else {
        label_set_text_fmt(label->main_label, "%lu:%02lu", (unsigned long)(seconds / TIMER_LABEL_HOUR_S), minutes);
        label_set_text_fmt(label->seconds_label, "%02lu", secs);
        widget_set_visible(seconds_widget, true);
    }
    bool condensed = seconds >= TIMER_LABEL_CONDENSED_FROM_S;
    const lv_font_t* font = condensed ? label->font_condensed : label->font_regular;
    /* Setting a font goes through its path, so it is done only when the ten-hour limit is crossed,
       in either direction. */
    if(font != label->main_font) {
        label_set_font(label->main_label, condensed ? TIMER_LABEL_FONT_CONDENSED : TIMER_LABEL_FONT_REGULAR);
        label->main_font = font;
    }

    /* Needs exactly this value: a jump from 5 to 3 skips the fade and the blink starts straight
       from the base colour. A repeated call with 4 starts the fade again from white. */
    if(seconds == TIMER_LABEL_FADE_AT_S) {
        timer_label_animate_color(label, lv_color_white(), label->countdown_base_color, 1000, 0);
    } else if(seconds <= TIMER_LABEL_BLINK_FROM_S) {
        /* 333 ms out and 667 ms back make one second, so with one call per second each blink is
           back at the base colour when the next begins. */
        timer_label_animate_color(label, label->countdown_base_color, label->countdown_blink_color, 333, 667);
    } else {
        /* The animation has to go first: if the time is raised from 3 to 60 in mid-blink, its next
           step would overwrite the white. */
        lv_anim_delete(label, timer_label_color_step);
        timer_label_set_texts_color(label, lv_color_white());
    }
}

/* A fade or blink already running keeps its own end colours, so new ones do not disturb it. */
void timer_label_set_preset(TimerLabel* label, const TimerLabelPreset* preset) {
    kelo_check(label && preset);
    label->countdown_base_color = timer_label_lv_color(preset->countdown_colors.base);
    label->countdown_blink_color = timer_label_lv_color(preset->countdown_colors.blink);
}

void timer_label_enable_background(TimerLabel* label, bool enable) {
    kelo_check(label);
    if(enable) {
        lv_obj_remove_flag(label->bg_gradient, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_add_flag(label->bg_gradient, LV_OBJ_FLAG_HIDDEN);
    }
}

/* Here and in the opacity step, var is the animated object itself, not the label, so the two
   animations can be deleted separately. */
static void timer_label_gradient_step(void* var, int32_t x) {
    lv_obj_set_x(var, x);
}

static void timer_label_opacity_step(void* var, int32_t opa) {
    lv_obj_set_style_opa(var, (lv_opa_t)opa, LV_PART_MAIN);
}

static void timer_label_animate(void* var, lv_anim_exec_xcb_t step, int32_t from, int32_t to, uint32_t delay_ms,
                                uint32_t duration_ms, const int16_t* bezier) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, var);
    lv_anim_set_exec_cb(&a, step);
    lv_anim_set_values(&a, from, to);
    lv_anim_set_delay(&a, delay_ms);
    lv_anim_set_duration(&a, duration_ms);
    /* Without a curve the linear path set by lv_anim_init stays. The four values are copied into
       the animation. */
    if(bezier) {
        lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
        lv_anim_set_bezier3_param(&a, bezier[0], bezier[1], bezier[2], bezier[3]);
    }
    lv_anim_start(&a);
}

/* Show and hide share this path. The state flips at once, before any animation ends, so a repeated
   call in mid-slide is ignored while an opposite one reverses the movement. */
static void timer_label_set_shown(TimerLabel* label, bool show, bool animated) {
    if(label->is_hidden == !show) return;
    label->is_hidden = !show;
    lv_obj_t* layout = &flex_box_get_base(label->main_layout)->base;
    int32_t gradient_x = show ? 0 : TIMER_LABEL_WIDTH;
    lv_opa_t opa = show ? LV_OPA_COVER : LV_OPA_TRANSP;
    /* Both are stopped before either path goes on; in the immediate case a leftover animation
       would otherwise move the gradient or opacity away from the values just set. */
    lv_anim_delete(label->bg_gradient, timer_label_gradient_step);
    lv_anim_delete(layout, timer_label_opacity_step);
    if(!animated) {
        lv_obj_set_x(label->bg_gradient, gradient_x);
        lv_obj_set_style_opa(layout, opa, LV_PART_MAIN);
        return;
    }
    static const int16_t slide_in[4] = {102, 512, 358, 1024};
    /* Starting from the current values avoids a jump: if a hide is interrupted at x 20, the show
       slides from 20 to 0, still over the full 667 ms. */
    int32_t x = lv_obj_get_style_x(label->bg_gradient, LV_PART_MAIN);
    int32_t layout_opa = lv_obj_get_style_opa(layout, LV_PART_MAIN);
    if(show) {
        timer_label_animate(label->bg_gradient, timer_label_gradient_step, x, gradient_x, 0, 667, slide_in);
        /* The text waits until the gradient has partly arrived, and is fully opaque at 250 + 333 =
           583 ms, before the slide ends at 667 ms. */
        timer_label_animate(layout, timer_label_opacity_step, layout_opa, opa, 250, 333, NULL);
    } else {
        /* On hiding, both run together with no delay and finish at 333 ms. */
        timer_label_animate(label->bg_gradient, timer_label_gradient_step, x, gradient_x, 0, 333, NULL);
        timer_label_animate(layout, timer_label_opacity_step, layout_opa, opa, 0, 333, NULL);
    }
}

void timer_label_show(TimerLabel* label, bool animated) {
    kelo_check(label);
    timer_label_set_shown(label, true, animated);
}

void timer_label_hide(TimerLabel* label, bool animated) {
    kelo_check(label);
    timer_label_set_shown(label, false, animated);
}
