/*
 * Core helpers: cycle-counter delays and time-outs, system reset, jumps into other images, debug hold.
 *
 * The delay and time-out calls only read the cycle counter: safe anywhere, including with interrupts
 * off and before the scheduler starts.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A time-out by value: the cycle counter when it was taken and its length in cycles. */
typedef struct {
    uint32_t start;
    uint32_t value;
} KeloHalCortexTimer;

typedef enum {
    KeloHalCortexJumpDFU = 0,   /* the chip's system boot loader */
    KeloHalCortexJumpSRAM = 1,  /* a stage copied to the start of RAM */
    KeloHalCortexJumpFlash = 2, /* the start of flash */
} KeloHalCortexJumpType;

/* Early stage: trace block, cycle counter from 0, flash prefetch, instruction cache. */
void kelo_hal_cortex_init_early(void);

/* Core clock / 1,000,000. */
uint32_t kelo_hal_cortex_instructions_per_microsecond(void);

/* Spins on the cycle counter; the check fails for a delay the 32-bit counter cannot hold. */
void kelo_hal_cortex_delay_us(uint32_t microseconds);

/* The same bound check as the delay. */
KeloHalCortexTimer kelo_hal_cortex_timer_get(uint32_t timeout_us);
bool kelo_hal_cortex_timer_is_expired(KeloHalCortexTimer timer);

__attribute__((noreturn)) void kelo_hal_cortex_system_reset(void);

/* DFU 0x0BF90000, SRAM 0x20000000, Flash 0x08000000; any other value crashes. */
uint32_t kelo_hal_cortex_resolve_jump_address(KeloHalCortexJumpType type);
__attribute__((noreturn)) void kelo_hal_cortex_jump(KeloHalCortexJumpType type);
/* The final step of a jump: stack pointer and reset vector from the vector table at image, which the
 * core sees at address. */
void kelo_hal_cortex_switch(const void* image, uint32_t address);

/* Keep a debugger connected in stop and standby modes, or not. */
void kelo_hal_debug_enable(void);
void kelo_hal_debug_disable(void);

#ifdef __cplusplus
}
#endif
