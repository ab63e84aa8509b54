/*
 * Polls on the cycle counter: a time-out or a delay that reads the counter again and again and, between
 * its looks, reads nothing but memory that only interrupt handlers write (no register of a model, no
 * kernel call). Each look is cpu_cycle_count's, with the same count and the same step of time.
 *
 * A look that follows the poll's previous one with nothing between is the poll's next round: the
 * rounds after it would see the same memory and the same "not yet", so the core takes their looks at
 * once, 100 ns each, up to the first look that ends the wait or meets the end of the quiet time (an
 * interrupt, a SysTick boundary, an alarm, a step limit: a full look there delivers it), and answers
 * that look. Every simulated time stays what the spin's would have been.
 */
#pragma once

#include <stdint.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The poll's last look: the busy-wait steps (CpuQuick's spins) plus one as it left them, and the wait
 * it asked for. Every delivery point sets mark to 0, and every switch, spin and other look moves the
 * steps on, so a mark that still matches means the poll did nothing between. Only the simulated CPU
 * touches it. */
typedef struct CpuPollMark {
    uint64_t mark;
    uint32_t from;
    uint32_t cycles;
} CpuPollMark;

extern CpuPollMark cpu_poll_mark;

/* A poll's look that takes the rounds after it at once (above). */
uint32_t cpu_cycle_count_poll_on(uint32_t from, uint32_t cycles);

/* A look at the cycle counter by a poll that waits until the count less from (in 32 bits) reaches
 * cycles. */
static inline uint32_t cpu_cycle_count_polled(uint32_t from, uint32_t cycles) {
    CpuPollMark* poll = &cpu_poll_mark;
    uint32_t count;
    if (poll->mark == cpu_quick->spins + 1 && poll->from == from && poll->cycles == cycles) {
        count = cpu_cycle_count_poll_on(from, cycles);
    } else if (!cpu_cycle_count_quick(&count)) {
        count = cpu_cycle_count();
    }
    poll->mark = cpu_quick->spins + 1; /* the look may have made the kernel: cpu_quick is read again */
    poll->from = from;
    poll->cycles = cycles;
    return count;
}

#ifdef __cplusplus
}
#endif
