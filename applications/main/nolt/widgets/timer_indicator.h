/*
 * Timer indicator: the left part of the running timer on the front display. A background animation,
 * a Lottie progress animation moved by the elapsed fraction through a slot override, and a foreground
 * image, each only when its preset names a path; a preset change may first play a transition that
 * grows or shrinks the indicator. Under the GUI lock; every function crashes on a NULL indicator.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimerIndicator TimerIndicator;

typedef enum {
    TimerIndicatorProgressDirectionHorizontal = 0,
    TimerIndicatorProgressDirectionVertical = 1,
} TimerIndicatorProgressDirection;

/* Any path may be NULL: that part is left out. */
typedef struct {
    const char* anim_path;
} TimerIndicatorBackgroundConfig;

typedef struct {
    const char* lottie_path;
    TimerIndicatorProgressDirection direction;
    uint8_t start_offset_px;
    uint8_t end_offset_px;
} TimerIndicatorProgressConfig;

typedef struct {
    const char* image_path;
} TimerIndicatorForegroundConfig;

typedef struct {
    TimerIndicatorBackgroundConfig background_config;
    TimerIndicatorProgressConfig progress_config;
    TimerIndicatorForegroundConfig foreground_config;
} TimerIndicatorPreset;

typedef struct {
    const char* anim_path;
    uint32_t duration_ms;
    uint32_t start_width_px;
    uint32_t end_width_px;
} TimerIndicatorTransition;

TimerIndicator* timer_indicator_alloc(Widget* parent);
void timer_indicator_free(TimerIndicator* indicator);
Widget* timer_indicator_get_base(TimerIndicator* indicator);

/*
 * Remembers the preset (by pointer: it must outlive its use, as the preset tables and the scene's own
 * preset do) and shows it: at once without a transition; with one, the transition's animation plays
 * while the width moves from its start to its end, then the preset is shown at content width. A new
 * preset during a transition cancels it. A NULL preset is a broken contract.
 */
void timer_indicator_set_preset(TimerIndicator* indicator, const TimerIndicatorPreset* preset,
                                const TimerIndicatorTransition* transition);

/* Moves the progress Lottie to the fraction (0 to 1; outside that range, and NaN as 0, it is clamped).
 * Nothing happens while no progress Lottie is shown. */
void timer_indicator_set_progress(TimerIndicator* indicator, float fraction);

/* Pauses (false) or resumes (true) the background animation, also for backgrounds shown later: while
 * the timer is paused the pause overlay covers the indicator. */
void timer_indicator_enable_animations(TimerIndicator* indicator, bool enable);

#ifdef __cplusplus
}
#endif
