/*
 * Lottie player (debug application "Lottie Player"): plays one Lottie file on the front, its path on
 * the back; Short Up / Down move its slot "wave_offset" by 0.2, a short Back ends it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument: the file's path (none: the bundled wave). */
int32_t lottie_player_app(void* arg);

#ifdef __cplusplus
}
#endif
