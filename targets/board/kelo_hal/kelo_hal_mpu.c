#include "kelo_hal_mpu.h"

#include <chip.h>
#include <stdbool.h>

#include "kelo_check.h"
#include "kelo_log.h"

#define TAG "MPU"

#define KELO_HAL_MPU_ALIGN 32U
#define KELO_HAL_MPU_AP_PRIV_RO 2U
#define KELO_HAL_MPU_AP_RO 3U
#define KELO_HAL_MPU_AP_RW 1U
/* Attribute slots: 0 and 1 device memory (nGnRnE), 2 normal memory, non-cacheable. */
#define KELO_HAL_MPU_ATTR_DEVICE 0x00U
#define KELO_HAL_MPU_ATTR_NORMAL_NC 0x44U

static void kelo_hal_mpu_program(KeloHalMpuRegion region, uint32_t address, uint32_t size, uint32_t ap,
                                 bool execute_never, uint32_t attr_index) {
    kelo_check(address % KELO_HAL_MPU_ALIGN == 0);
    kelo_check(size != 0 && size % KELO_HAL_MPU_ALIGN == 0);
    kelo_hal_mpu_disable();
    chip_reg_write(&CHIP_MPU->RNR, region);
    chip_reg_write(&CHIP_MPU->RBAR, (address & CHIP_MPU_RBAR_BASE) | chip_field_make(CHIP_MPU_RBAR_AP, ap) |
                                        (execute_never ? CHIP_MPU_RBAR_XN : 0));
    chip_reg_write(&CHIP_MPU->RLAR, ((address + size - 1U) & CHIP_MPU_RLAR_LIMIT) |
                                        chip_field_make(CHIP_MPU_RLAR_ATTRINDX, attr_index) | CHIP_MPU_RLAR_EN);
    kelo_hal_mpu_enable();
}

void kelo_hal_mpu_init_early(void) {
    chip_reg_write(&CHIP_MPU->MAIR0,
                   KELO_HAL_MPU_ATTR_DEVICE | (KELO_HAL_MPU_ATTR_DEVICE << 8) | (KELO_HAL_MPU_ATTR_NORMAL_NC << 16));
    kelo_hal_mpu_protect_no_access(KeloHalMpuRegionNull, 0x00000000UL, 0x100000UL);
    kelo_hal_mpu_configure_bkpsram(KeloHalMpuRegionBkpSram, 0x40036400UL, 2048U);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Initialization successful");
}

void kelo_hal_mpu_enable(void) {
    chip_reg_write(&CHIP_MPU->CTRL, CHIP_MPU_CTRL_ENABLE | CHIP_MPU_CTRL_PRIVDEFENA);
    chip_dsb();
    chip_isb();
}

void kelo_hal_mpu_disable(void) {
    chip_dmb();
    chip_reg_write(&CHIP_MPU->CTRL, 0);
}

void kelo_hal_mpu_protect_no_access(KeloHalMpuRegion region, uint32_t address, uint32_t size) {
    /* No encoding denies privileged reads: writes and fetches fault, privileged reads do not. */
    kelo_hal_mpu_program(region, address, size, KELO_HAL_MPU_AP_PRIV_RO, true, 0);
}

void kelo_hal_mpu_protect_read_only(KeloHalMpuRegion region, uint32_t address, uint32_t size) {
    kelo_hal_mpu_program(region, address, size, KELO_HAL_MPU_AP_RO, false, 1);
}

void kelo_hal_mpu_configure_bkpsram(KeloHalMpuRegion region, uint32_t address, uint32_t size) {
    kelo_hal_mpu_program(region, address, size, KELO_HAL_MPU_AP_RW, true, 2);
}

void kelo_hal_mpu_set_stack_protection(uint32_t* stack_pointer) {
    uint32_t base = (uint32_t)(uintptr_t)stack_pointer;
    base = (base + KELO_HAL_MPU_ALIGN - 1U) & ~(KELO_HAL_MPU_ALIGN - 1U);
    kelo_hal_mpu_protect_read_only(KeloHalMpuRegionStack, base, KELO_HAL_MPU_ALIGN);
}
