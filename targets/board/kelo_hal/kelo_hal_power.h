/*
 * Power helpers: system reset, the network co-processor's reset, and the sleep-forbidding counter.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t insomnia; /* holders that currently forbid sleep */
} KeloHalPower;

__attribute__((noreturn)) void kelo_hal_power_reset(void);

/* Resets the co-processor; with to_dfu it starts its boot loader. Blocks about 20 ms (170 ms). */
void kelo_hal_power_reset_917(bool to_dfu);

/* Enter fails the check at 255 holders, exit at 0. */
void kelo_hal_power_insomnia_enter(void);
void kelo_hal_power_insomnia_exit(void);
bool kelo_hal_power_sleep_available(void);

#ifdef __cplusplus
}
#endif
