/*
 * Kernel state, critical sections and time.
 *
 * Critical sections work in any context: from an interrupt or with interrupts masked they raise the
 * interrupt-priority threshold to the kernel's system-call level; in a thread with the scheduler
 * running they use the kernel's nested critical section; before the scheduler they disable
 * interrupts. Keep the token of each enter in a local (by convention `__kelo_critical_info`) and give
 * it to the matching exit. Sections must stay short and must not block.
 *
 * Time: one tick is one millisecond; the tick count is 32 bits and wraps.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t isrm;       /* threshold in force before, valid only when from_isr */
    bool from_isr;       /* entered from an interrupt or with interrupts masked */
    bool kernel_running; /* the scheduler was running */
} __KeloCriticalInfo;

__KeloCriticalInfo __kelo_critical_enter(void);
void __kelo_critical_exit(__KeloCriticalInfo info);

/* True in an interrupt handler, or with the scheduler started and interrupts masked. Before the
 * scheduler starts, masked interrupts alone do not count. */
bool kelo_kernel_is_irq_or_masked(void);
/* True while the scheduler runs (not before its start, not while suspended). */
bool kelo_kernel_is_running(void);
uint32_t kelo_kernel_get_tick_frequency(void);

uint32_t kelo_get_tick(void);
uint32_t kelo_ms_to_ticks(uint32_t milliseconds);

/* Sleeps the calling thread; 0 yields to threads of the same priority. A check failure in an
 * interrupt, with interrupts masked and in the kernel's idle task. */
void kelo_delay_tick(uint32_t ticks);
/* In a thread with the scheduler running: sleeps at least the given time (one tick more, so a partial
 * tick never shortens it); 0 yields. Elsewhere: spin-waits; 0 returns at once. */
void kelo_delay_ms(uint32_t milliseconds);
/* Spin-waits on the core's cycle counter. */
void kelo_delay_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif
