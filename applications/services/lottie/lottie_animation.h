/*
 * Lottie widget (class "widget-lottie-animation"): shows a Lottie file rendered by the Lottie service.
 * Each finished frame is copied into the widget's own buffer in the Lottie thread, under the GUI lock
 * taken with a 16 ms time-out: when another thread holds the lock for longer, that frame is dropped.
 *
 * Calls from the GUI thread or with the GUI lock held. A NULL widget, parent or text is a broken
 * contract (crash).
 */
#pragma once

#include <stdbool.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LottieAnimation LottieAnimation;

LottieAnimation* lottie_animation_alloc(Widget* parent);
void lottie_animation_free(LottieAnimation* animation);
Widget* lottie_animation_get_base(LottieAnimation* animation);
/* Loads the file, sizes the widget to its picture and starts it; false (nothing shown) on any failure. */
bool lottie_animation_set_source(LottieAnimation* animation, const char* path);
bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot_str);

#ifdef __cplusplus
}
#endif
