/*
 * Small helpers of the timer application's scenes: a springy position animation and a callback run
 * once after a delay on the application's event loop.
 */
#pragma once

#include <stdint.h>

#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Under the GUI lock: moves the widget's y from `from` to `to` in time_ms after a 10 ms delay, along a
 * curve that overshoots the target a little before it settles. */
void animate_pos_y(Widget* widget, int32_t from, int32_t to, uint32_t time_ms);

typedef void (*RunLaterCallback)(void* context);

typedef struct {
    KeloEventLoopTimer* timer; /* one-shot */
    RunLaterCallback callback;
    void* callback_context;
} RunLater;

/* On the loop's thread: callback(context) runs once, on that thread, after delay_ms. */
RunLater* run_later(KeloEventLoop* event_loop, RunLaterCallback callback, void* context, uint32_t delay_ms);
/* Stops it when it has not fired yet and frees it. */
void run_later_cancel(RunLater* run_later);

#ifdef __cplusplus
}
#endif
