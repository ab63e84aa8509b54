/*
 * Event-loop timers and the loop's tick: callbacks run in the loop's owner thread, inside its pass.
 *
 * Start, restart, stop and free are queued as requests and applied by the loop at the start of a
 * later pass, so any timer (the one whose callback runs included) may be changed or freed from any
 * callback of the loop. Only the last request of a timer counts. Times are kernel ticks.
 *
 * Owner thread only, except the three queries.
 */
#pragma once

#include "kelo_event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloEventLoopTimerTypeOnce = 0,
    KeloEventLoopTimerTypePeriodic = 1,
} KeloEventLoopTimerType;

typedef void (*KeloEventLoopTimerCallback)(void* context);
typedef void (*KeloEventLoopTickCallback)(void* context);

typedef struct KeloEventLoopTimer KeloEventLoopTimer;

KeloEventLoopTimer* kelo_event_loop_timer_alloc(KeloEventLoop* loop, KeloEventLoopTimerCallback callback,
                                                KeloEventLoopTimerType type, void* context);
/* Queues the release; the timer must not be used afterwards. */
void kelo_event_loop_timer_free(KeloEventLoopTimer* timer);

/* (Re)starts with interval, counted from when the request is applied. A periodic timer needs an
 * interval above 0. */
void kelo_event_loop_timer_start(KeloEventLoopTimer* timer, uint32_t interval);
/* Starts again with the interval in effect. */
void kelo_event_loop_timer_restart(KeloEventLoopTimer* timer);
void kelo_event_loop_timer_stop(KeloEventLoopTimer* timer);

/* Queries; from another thread they may be stale. Requests not yet applied are not seen. */
uint32_t kelo_event_loop_timer_get_remaining_time(const KeloEventLoopTimer* timer);
uint32_t kelo_event_loop_timer_get_interval(const KeloEventLoopTimer* timer);
bool kelo_event_loop_timer_is_running(const KeloEventLoopTimer* timer);

/* Sets or replaces the loop's periodic tick (NULL callback clears it); the first tick comes one
 * interval after the call. Missed ticks are delivered one per pass until the tick has caught up. */
void kelo_event_loop_tick_set(KeloEventLoop* loop, uint32_t interval, KeloEventLoopTickCallback callback,
                              void* context);

#ifdef __cplusplus
}
#endif
