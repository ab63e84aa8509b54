/*
 * Memory protection: the NULL guard, the guard at the bottom of the running thread's stack and the
 * backup SRAM region.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalMpuRegionNull = 0,
    KeloHalMpuRegionStack = 1,
    KeloHalMpuRegionBkpSram = 2,
} KeloHalMpuRegion;

void kelo_hal_mpu_init_early(void);
void kelo_hal_mpu_enable(void);
void kelo_hal_mpu_disable(void);

/* Address and size must be multiples of 32, size not 0 (check failures). */
void kelo_hal_mpu_protect_no_access(KeloHalMpuRegion region, uint32_t address, uint32_t size);
void kelo_hal_mpu_protect_read_only(KeloHalMpuRegion region, uint32_t address, uint32_t size);
void kelo_hal_mpu_configure_bkpsram(KeloHalMpuRegion region, uint32_t address, uint32_t size);

/* The 32 bytes from the lowest address of the thread's stack (raised to a multiple of 32) become
 * read-only. Called by the kernel on every switch to a thread. */
void kelo_hal_mpu_set_stack_protection(uint32_t* stack_pointer);

#ifdef __cplusplus
}
#endif
