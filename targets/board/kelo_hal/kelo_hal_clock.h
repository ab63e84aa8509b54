/*
 * The clock tree: 4 MHz from reset in the early stage, 160 MHz from the 16 MHz crystal through PLL1
 * in the late stage.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalClockHwSdMmc12 = 0,
    KeloHalClockHwSAI1 = 1,
} KeloHalClockHW;

/* The core clock in Hz: 4,000,000 after the early stage, 160,000,000 after the late stage. */
extern uint32_t SystemCoreClock;

void kelo_hal_clock_init_early(void);
void kelo_hal_clock_init(void);
void kelo_hal_clock_deinit_early(void);

/* The kernel clock of the SD/MMC controller or of the SAI (160 MHz); the check fails unless the
 * peripheral's clock is PLL1P as the late stage sets it. */
uint32_t kelo_hal_clock_get_freq(KeloHalClockHW hw);

#ifdef __cplusplus
}
#endif
