/*
 * The hardware layer's polls on the core's cycle counter (its time-outs and delays).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <cpu_poll.h>

#include "chip.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the cycle counter has moved on by cycles since it read start: one read of CYCCNT. A poll
 * that asks again and again with the same start and length, reading only memory between (no
 * register, no kernel call), costs the host one ask per delivery on its way instead of one per read
 * (cpu_poll.h); what it sees and when is the same. */
static inline bool chip_cycle_count_passed(uint32_t start, uint32_t cycles) {
    if (!(chip_dwt.CTRL & CHIP_DWT_CTRL_CYCCNTENA)) return chip_reg_read(&chip_dwt.CYCCNT) - start >= cycles;
    /* CYCCNT less start is the core's count less (base + start). */
    uint32_t from = chip_quick.cyccnt_base + start;
    return cpu_cycle_count_polled(from, cycles) - from >= cycles;
}

#ifdef __cplusplus
}
#endif
