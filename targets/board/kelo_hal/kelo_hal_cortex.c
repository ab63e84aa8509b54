/*
 * Measures time with the core's cycle counter, resets the chip and hands control to another image.
 * Delays and time-outs turn microseconds into cycles through SystemCoreClock, so they need the
 * counter started by the early stage and a clock variable that matches the hardware. A jump shuts
 * down interrupts, tick and cache before it loads the new image's stack and entry point.
 */
#include "kelo_hal_cortex.h"

#include <chip.h>
#include <chip_cycles.h>

#include "kelo_check.h"
#include "kelo_hal_clock.h"

#define KELO_HAL_CORTEX_ADDRESS_DFU 0x0BF90000UL
#define KELO_HAL_CORTEX_ADDRESS_SRAM CHIP_SRAM_BASE
#define KELO_HAL_CORTEX_ADDRESS_FLASH 0x08000000UL

void kelo_hal_cortex_init_early(void) {
    /* TRCENA comes first: the cycle counter's block does not work without it. */
    chip_reg_set_bits(&CHIP_DCB->DEMCR, CHIP_DCB_DEMCR_TRCENA | CHIP_DCB_DEMCR_MON_EN);
    chip_reg_set_bits(&CHIP_DWT->CTRL, CHIP_DWT_CTRL_CYCCNTENA);
    chip_reg_write(&CHIP_DWT->CYCCNT, 0);
    chip_reg_set_bits(&CHIP_FLASH->ACR, CHIP_FLASH_ACR_PRFTEN);
    /* One-way (direct mapped) mode, then on. */
    chip_reg_clear_bits(&CHIP_ICACHE->CR, CHIP_ICACHE_CR_WAYSEL);
    /* The way setting can be changed only while the cache is off, so enabling comes last. */
    chip_reg_set_bits(&CHIP_ICACHE->CR, CHIP_ICACHE_CR_EN);
}

uint32_t kelo_hal_cortex_instructions_per_microsecond(void) {
    return SystemCoreClock / 1000000UL;
}

/* A length the 32-bit cycle counter can measure without wrapping twice: microseconds below
 * 0xFFFFFFFF / ticks_per_us, tested by a multiplication (polled drivers ask once per byte, and the
 * division was most of their time-out clock's cost). */
static uint32_t kelo_hal_cortex_us_to_cycles(uint32_t microseconds) {
    uint32_t ticks_per_us = kelo_hal_cortex_instructions_per_microsecond();
    /* At 160 cycles per microsecond the longest accepted time is 26,843,544 us, about 26.8 s. The
       64-bit product keeps the test itself from overflowing. */
    kelo_check(ticks_per_us && ((uint64_t)microseconds + 1U) * ticks_per_us <= 0xFFFFFFFFULL);
    return microseconds * ticks_per_us;
}

void kelo_hal_cortex_delay_us(uint32_t microseconds) {
    uint32_t cycles = kelo_hal_cortex_us_to_cycles(microseconds);
    uint32_t start = chip_reg_read(&CHIP_DWT->CYCCNT);
    while(!chip_cycle_count_passed(start, cycles)) {
    }
}

/* The length is fixed in cycles at the current clock. 1000 us taken at 4 MHz is 4000 cycles, which
   last just 25 us once the core runs at 160 MHz. */
KeloHalCortexTimer kelo_hal_cortex_timer_get(uint32_t timeout_us) {
    uint32_t cycles = kelo_hal_cortex_us_to_cycles(timeout_us);
    KeloHalCortexTimer timer = {.start = chip_reg_read(&CHIP_DWT->CYCCNT), .value = cycles};
    return timer;
}

/* Nothing records counter wraps, so poll more often than one full turn of the counter, about 26.8
   s at 160 MHz. */
bool kelo_hal_cortex_timer_is_expired(KeloHalCortexTimer timer) {
    return chip_cycle_count_passed(timer.start, timer.value);
}

void kelo_hal_cortex_system_reset(void) {
    chip_dsb();
    /* AIRCR ignores writes without the key, and a write replaces the priority grouping too, so the
       grouping is read and put back. */
    uint32_t grouping = chip_reg_read(&CHIP_SCB->AIRCR) & CHIP_SCB_AIRCR_PRIGROUP;
    chip_reg_write(&CHIP_SCB->AIRCR, CHIP_SCB_AIRCR_VECTKEY | grouping | CHIP_SCB_AIRCR_SYSRESETREQ);
    chip_dsb();
    /* The reset may take a few cycles to arrive; the core must not run on into other code. */
    for(;;) {
        chip_wfi();
    }
}

uint32_t kelo_hal_cortex_resolve_jump_address(KeloHalCortexJumpType type) {
    switch(type) {
    case KeloHalCortexJumpDFU:
        return KELO_HAL_CORTEX_ADDRESS_DFU;
    case KeloHalCortexJumpSRAM:
        return KELO_HAL_CORTEX_ADDRESS_SRAM;
    case KeloHalCortexJumpFlash:
        return KELO_HAL_CORTEX_ADDRESS_FLASH;
    default:
        kelo_crash("Invalid parameter");
    }
}

void kelo_hal_cortex_jump(KeloHalCortexJumpType type) {
    uint32_t address = kelo_hal_cortex_resolve_jump_address(type);
    chip_core_irq_disable();
    chip_reg_write(&CHIP_SYSTICK->CTRL, 0);
    /* Five registers of 32 lines each cover 160 interrupts. Each group is disabled before its
       pending flags are cleared, so none is left over for the next image. */
    for(size_t i = 0; i < 5; i++) {
        chip_reg_write(&CHIP_NVIC->ICER[i], 0xFFFFFFFFUL);
        chip_reg_write(&CHIP_NVIC->ICPR[i], 0xFFFFFFFFUL);
    }
    /* The next image starts with the USB-C dead-battery pull-downs on, as after power-up. */
    chip_reg_clear_bits(&CHIP_PWR->UCPDR, CHIP_PWR_UCPDR_UCPD_DBDIS);
    chip_reg_set_bits(&CHIP_ICACHE->CR, CHIP_ICACHE_CR_CACHEINV);
    chip_reg_clear_bits(&CHIP_ICACHE->CR, CHIP_ICACHE_CR_EN);
    /* Exceptions in the next image must go through its own vector table. */
    chip_reg_write(&CHIP_SCB->VTOR, address);
    /* SRAM through the chip's pointer to it; the other images sit where their address says. */
    const void* image = type == KeloHalCortexJumpSRAM ? (const void*)CHIP_SRAM : (const void*)(uintptr_t)address;
    kelo_hal_cortex_switch(image, address);
    kelo_crash("Jump failed");
}

void kelo_hal_cortex_switch(const void* image, uint32_t address) {
    /* Clears the priority mask, then selects privileged mode and the main stack, as after a reset;
       the barrier makes this take effect before the branch. */
    chip_core_set_basepri(0);
    chip_core_set_control(0);
    chip_isb();
    chip_core_branch_to_image(image, address);
}

void kelo_hal_debug_enable(void) {
    chip_reg_set_bits(&CHIP_DBGMCU->CR, CHIP_DBGMCU_CR_DBG_STOP | CHIP_DBGMCU_CR_DBG_STANDBY);
}

void kelo_hal_debug_disable(void) {
    chip_reg_clear_bits(&CHIP_DBGMCU->CR, CHIP_DBGMCU_CR_DBG_STOP | CHIP_DBGMCU_CR_DBG_STANDBY);
}
