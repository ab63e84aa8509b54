/*
 * Timer label: the remaining time in the right 40 columns of the front display ("59:59" below an
 * hour; "1:00" with the seconds as a superscript from an hour on; a condensed font from 10 hours on),
 * with "LEFT" below it, countdown colours in the last seconds and a darkening background gradient that
 * slides in and out with the text. Under the GUI lock; every function crashes on a NULL label.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <color.h>
#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIMER_LABEL_FONT_REGULAR "/ext/shared/fonts/nolt_regular_7.font"
#define TIMER_LABEL_FONT_CONDENSED "/ext/shared/fonts/nolt_condensed_7.font"
#define TIMER_LABEL_FONT_SMALL_NUM "/ext/shared/fonts/nolt_superscript_7.font"

typedef struct TimerLabel TimerLabel;

typedef struct {
    Color base;  /* the texts fade to it at 4 s left */
    Color blink; /* each of the last seconds blinks from base to it and back */
} TimerLabelCountdownColors;

typedef struct {
    TimerLabelCountdownColors countdown_colors;
} TimerLabelPreset;

TimerLabel* timer_label_alloc(Widget* parent);
void timer_label_free(TimerLabel* label);
/* The widget, for alignment and visibility. */
Widget* timer_label_get_base(TimerLabel* label);

/* Shows the remaining seconds and plays the countdown colours: a fade at exactly 4 s, a blink at each
 * call from 3 s down to 0 s, white above 4 s. */
void timer_label_set_time(TimerLabel* label, uint32_t seconds);
/* Copies the countdown colours (used from the next time set). */
void timer_label_set_preset(TimerLabel* label, const TimerLabelPreset* preset);
void timer_label_enable_background(TimerLabel* label, bool enable);
/* Slide and fade in or out (or at once without animation); nothing when already in that state. */
void timer_label_show(TimerLabel* label, bool animated);
void timer_label_hide(TimerLabel* label, bool animated);

#ifdef __cplusplus
}
#endif
