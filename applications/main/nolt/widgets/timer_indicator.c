/*
 * Builds a stack of up to three child widgets from a preset and rebuilds it whenever the preset
 * changes. Without a transition the children are created at once; with one, only a background is
 * shown while an LVGL animation drives the width, and its completion callback then builds the
 * preset. The preset pointer is the state both paths share, so it is stored before either starts.
 * Progress and pause calls act on whichever children exist at that moment.
 */
#include "timer_indicator.h"

#include <anim_player.h>
#include <image.h>
#include <kelo_check.h>
#include <lottie_animation.h>

#include <math.h>
#include <stdio.h>

#define TIMER_INDICATOR_SLOT_SIZE 73

/* LVGL allocates this struct as the object itself, so base has to stay the first member: the code
   casts between the object and the indicator. The memory starts zeroed, which means no children
   and animations enabled without a constructor. */
struct TimerIndicator {
    Widget base;
    AnimPlayer* bg_anim;
    LottieAnimation* progress_lottie;
    Image* fg_image;
    /* The longest text has 255.00 on one axis and 0.00 on the other: 62 characters plus the
       terminator. */
    char slot_store[TIMER_INDICATOR_SLOT_SIZE];
    /* Borrowed, and read again when a transition completes and at each progress update. */
    const TimerIndicatorPreset* current_preset;
    bool animations_disabled;
};

const lv_obj_class_t timer_indicator_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .name = "widget-timer-indicator",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(TimerIndicator),
};

TimerIndicator* timer_indicator_alloc(Widget* parent) {
    kelo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&timer_indicator_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (TimerIndicator*)obj;
}

/* The background, Lottie and image are children of this object, so LVGL deletes them along with
   it. */
void timer_indicator_free(TimerIndicator* indicator) {
    kelo_check(indicator);
    lv_obj_delete(&indicator->base.base);
}

Widget* timer_indicator_get_base(TimerIndicator* indicator) {
    kelo_check(indicator);
    return &indicator->base;
}

/* Works from any state, since missing children are skipped. Resetting the pointers prevents a
   second free on the next clear, and tells the progress and pause functions that there is nothing
   to act on. */
static void timer_indicator_clear(TimerIndicator* indicator) {
    if(indicator->bg_anim) anim_player_free(indicator->bg_anim);
    if(indicator->progress_lottie) lottie_animation_free(indicator->progress_lottie);
    if(indicator->fg_image) image_free(indicator->fg_image);
    indicator->bg_anim = NULL;
    indicator->progress_lottie = NULL;
    indicator->fg_image = NULL;
    indicator->slot_store[0] = '\0';
}

/* Shared by presets and transitions, so both honour a pause requested before the background
   existed. The caller clears first, because the old pointer is overwritten here. */
static void timer_indicator_add_background(TimerIndicator* indicator, const char* path) {
    indicator->bg_anim = anim_player_alloc(&indicator->base);
    anim_player_set_source(indicator->bg_anim, path);
    if(indicator->animations_disabled) anim_player_pause(indicator->bg_anim);
}

/* Children in drawing order: background, progress, foreground. */
static void timer_indicator_apply(TimerIndicator* indicator) {
    const TimerIndicatorPreset* preset = indicator->current_preset;
    timer_indicator_clear(indicator);
    if(preset->background_config.anim_path) {
        timer_indicator_add_background(indicator, preset->background_config.anim_path);
    }
    if(preset->progress_config.lottie_path) {
        indicator->progress_lottie = lottie_animation_alloc(&indicator->base);
        lottie_animation_set_source(indicator->progress_lottie, preset->progress_config.lottie_path);
    }
    if(preset->foreground_config.image_path) {
        indicator->fg_image = image_alloc(&indicator->base);
        image_set_source(indicator->fg_image, preset->foreground_config.image_path);
    }
}

static void timer_indicator_width_step(void* var, int32_t width) {
    lv_obj_set_width(&((TimerIndicator*)var)->base.base, width);
}

/* Swaps the transition's background for the preset's children, then hands the width back to the
   content; otherwise the indicator would keep the transition's end width. */
static void timer_indicator_transition_completed(lv_anim_t* a) {
    TimerIndicator* indicator = a->var;
    timer_indicator_apply(indicator);
    lv_obj_set_width(&indicator->base.base, LV_SIZE_CONTENT);
}

void timer_indicator_set_preset(TimerIndicator* indicator, const TimerIndicatorPreset* preset,
                                const TimerIndicatorTransition* transition) {
    kelo_check(indicator && preset);
    indicator->current_preset = preset;
    /* lv_anim_delete reports whether a transition was running. If so, the width is stuck at its
       last step, and the direct path below would not restore it. */
    if(lv_anim_delete(indicator, timer_indicator_width_step)) {
        lv_obj_set_width(&indicator->base.base, LV_SIZE_CONTENT);
    }
    if(!transition) {
        timer_indicator_apply(indicator);
        return;
    }
    /* This also removes the old progress Lottie, so progress updates during the transition return
       early instead of pairing it with the new preset's offsets. */
    timer_indicator_clear(indicator);
    timer_indicator_add_background(indicator, transition->anim_path);
    lv_obj_set_width(&indicator->base.base, (int32_t)transition->start_width_px);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, indicator);
    lv_anim_set_exec_cb(&a, timer_indicator_width_step);
    lv_anim_set_values(&a, (int32_t)transition->start_width_px, (int32_t)transition->end_width_px);
    lv_anim_set_duration(&a, transition->duration_ms);
    lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
    /* Control points are in 1/1024 units, about (0.3, 0) and (0.3, 1): the width eases in and out,
       with most of the change in the first half. */
    lv_anim_set_bezier3_param(&a, 307, 0, 307, 1024);
    lv_anim_set_completed_cb(&a, timer_indicator_transition_completed);
    lv_anim_start(&a);
}

void timer_indicator_set_progress(TimerIndicator* indicator, float fraction) {
    kelo_check(indicator);
    if(!indicator->progress_lottie) return;
    const TimerIndicatorProgressConfig* config = &indicator->current_preset->progress_config;
    /* Offsets are bytes, so the text stays well inside the store whatever the caller passes. */
    if(!(fraction > 0.0f)) fraction = 0.0f;
    if(fraction > 1.0f) fraction = 1.0f;
    /* Linear between the two offsets, in either direction: from 10 to 50 a fraction of 0.25 gives
       20, from 50 to 10 it gives 40. */
    float offset =
        (float)config->start_offset_px + ((float)config->end_offset_px - (float)config->start_offset_px) * fraction;
    const char* name;
    float x = 0.0f;
    float y = 0.0f;
    switch(config->direction) {
    case TimerIndicatorProgressDirectionHorizontal:
        name = "hor_offset";
        x = offset;
        break;
    case TimerIndicatorProgressDirectionVertical:
        name = "ver_offset";
        y = offset;
        break;
    default:
        kelo_crash("TimerIndicator: unknown progress direction");
    }
    int length = snprintf(indicator->slot_store, sizeof(indicator->slot_store),
                          "{ \"%s\": {  \"p\": {   \"k\": [     %.2f,     %.2f   ]}}}", name, (double)x, (double)y);
    /* snprintf returns the length it needed, so a result at or above the store size means the JSON
       was cut short. */
    kelo_check(length > 0 && length < (int)sizeof(indicator->slot_store));
    lottie_animation_override_slot(indicator->progress_lottie, indicator->slot_store);
}

void timer_indicator_enable_animations(TimerIndicator* indicator, bool enable) {
    kelo_check(indicator);
    /* Stored even when no background exists, because the next one created reads it. */
    indicator->animations_disabled = !enable;
    if(!indicator->bg_anim) return;
    if(enable) {
        anim_player_start(indicator->bg_anim);
    } else {
        anim_player_pause(indicator->bg_anim);
    }
}
