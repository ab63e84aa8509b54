/* The streamer's passes, one step of its thread each; for the thread itself and for benchmarks. */
#pragma once

#include "screen_streamer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the display and compresses it when that is shorter. */
void screen_streamer_take_frame(ScreenStreamer* streamer, ScreenStreamerFrame* frame);
/* Decides which outputs get the frame (NULL: none, only the wait is computed), calls the frame
 * callback when any does, and returns the time until the next output is due (KeloWaitForever when
 * none is enabled). */
uint32_t screen_streamer_dispatch(ScreenStreamer* streamer, const ScreenStreamerFrame* frame);

#ifdef __cplusplus
}
#endif
