/*
 * Kernel software timers. Callbacks run in the kernel's timer task (priority 2, below every service),
 * so they run only when every higher thread is blocked and must not block for long. All operations
 * are thread only, with interrupts unmasked.
 */
#pragma once

#include "kelo_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloTimerTypeOnce = 0,
    KeloTimerTypePeriodic = 1,
} KeloTimerType;

typedef void (*KeloTimerCallback)(void* context);

typedef struct KeloTimer KeloTimer;

/* A dormant timer. KeloTimerTypeOnce makes a one-shot timer, any other type a periodic one. */
KeloTimer* kelo_timer_alloc(KeloTimerCallback callback, KeloTimerType type, void* context);
/* Deletes the timer and waits until the timer task has dropped it: after the return the callback is
 * not running and will not run again. Never from a timer callback. */
void kelo_timer_free(KeloTimer* timer);

/* (Re)starts with a period of ticks (not 0, not KeloWaitForever), counted from when the timer task
 * takes the command. ErrorResource when the command was not posted. */
KeloStatus kelo_timer_start(KeloTimer* timer, uint32_t ticks);
KeloStatus kelo_timer_stop(KeloTimer* timer);

/* Returns once the timer task has carried out every command queued before the call. */
void kelo_timer_flush(void);

#ifdef __cplusplus
}
#endif
