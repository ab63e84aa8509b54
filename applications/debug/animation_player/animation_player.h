/*
 * Animation player (debug application "AnimationPlayer"): plays one ".anim" file looped on one
 * display, a label on the other. A short Back ends it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument: the path, or "back:PATH" to play on the back display (any other "PREFIX:PATH" and a
 * bare path play on the front). */
int32_t animation_player_app(void* arg);

#ifdef __cplusplus
}
#endif
