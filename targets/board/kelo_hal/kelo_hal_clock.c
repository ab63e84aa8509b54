/*
 * Brings the core from its 4 MHz reset clock to 160 MHz and reports the kernel clock of two
 * peripherals. The early stage just records the reset rate and starts SysTick without its
 * interrupt. The late stage prepares flash and core voltage, starts the crystals and PLL1,
 * switches over, and then restarts the tick at the new rate. SystemCoreClock is shared with the
 * delay and console code, so it must change together with the hardware.
 */
#include "kelo_hal_clock.h"

#include <chip.h>

#include "kelo_check.h"
#include "kelo_hal_bus.h"
#include "kelo_log.h"

#define TAG "KeloHalClock"

#define KELO_HAL_CLOCK_RESET_HZ 4000000UL
#define KELO_HAL_CLOCK_SYSTEM_HZ 160000000UL
#define KELO_HAL_CLOCK_TICK_HZ 1000UL
#define KELO_HAL_CLOCK_FLASH_LATENCY 4UL
#define KELO_HAL_CLOCK_SWITCH_SETTLE_COUNT 80
/* 16 MHz / M 1 * N 10 / R 1 gives 160 MHz, and P gives the same. KELO_HAL_CLOCK_SYSTEM_HZ is a
   separate constant, so a change to these dividers has to be carried over to it by hand. */
#define KELO_HAL_CLOCK_PLL1_M 1UL
#define KELO_HAL_CLOCK_PLL1_N 10UL
#define KELO_HAL_CLOCK_PLL1_P 1UL
#define KELO_HAL_CLOCK_PLL1_R 1UL

uint32_t SystemCoreClock = KELO_HAL_CLOCK_RESET_HZ;

/* Has no time-out: an oscillator or PLL that never becomes ready stops the boot here. */
static void kelo_hal_clock_wait_set(const volatile uint32_t* reg, uint32_t mask) {
    while(!chip_reg_is_set(reg, mask)) {
    }
}

static void kelo_hal_clock_systick_start(bool interrupt) {
    /* The counter runs from the reload value down through 0, hence the minus 1: 3999 at 4 MHz,
       159999 at 160 MHz, both for a 1 ms period. */
    chip_reg_write(&CHIP_SYSTICK->LOAD, SystemCoreClock / KELO_HAL_CLOCK_TICK_HZ - 1);
    /* Any write clears the count, so the first period is a full one. */
    chip_reg_write(&CHIP_SYSTICK->VAL, 0);
    chip_reg_write(&CHIP_SYSTICK->CTRL, CHIP_SYSTICK_CTRL_CLKSOURCE | CHIP_SYSTICK_CTRL_ENABLE |
                                            (interrupt ? CHIP_SYSTICK_CTRL_TICKINT : 0));
}

void kelo_hal_clock_init_early(void) {
    SystemCoreClock = KELO_HAL_CLOCK_RESET_HZ;
    kelo_hal_clock_systick_start(false);
}

void kelo_hal_clock_init(void) {
    /* No tick interrupt while the clock changes under the counter; the restart further down turns
       it back on. */
    chip_reg_clear_bits(&CHIP_SYSTICK->CTRL, CHIP_SYSTICK_CTRL_TICKINT);

    kelo_hal_bus_enable(KeloHalBusSYSCFG);
    chip_reg_set_bits(&CHIP_PWR->SVMCR, CHIP_PWR_SVMCR_IO2SV);

    /* The extra wait states must be in force before the clock rises, or flash reads would come too
       early for the data. The loop reads the field back until it holds the new value. */
    chip_reg_modify(&CHIP_FLASH->ACR, CHIP_FLASH_ACR_LATENCY, KELO_HAL_CLOCK_FLASH_LATENCY);
    while(chip_field_get(chip_reg_read(&CHIP_FLASH->ACR), CHIP_FLASH_ACR_LATENCY) != KELO_HAL_CLOCK_FLASH_LATENCY) {
    }

    /* The higher core voltage also has to be ready before the faster clock. */
    chip_reg_modify(&CHIP_PWR->VOSR, CHIP_PWR_VOSR_VOS, chip_field_make(CHIP_PWR_VOSR_VOS, CHIP_PWR_VOSR_VOS_RANGE1));
    kelo_hal_clock_wait_set(&CHIP_PWR->VOSR, CHIP_PWR_VOSR_VOSRDY);

    chip_reg_set_bits(&CHIP_RCC->CR, CHIP_RCC_CR_HSEON);
    kelo_hal_clock_wait_set(&CHIP_RCC->CR, CHIP_RCC_CR_HSERDY);

    /* Lowest drive strength, system-clock output for the RTC and the clock-security detector. */
    chip_reg_modify(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_LSEDRV, CHIP_RCC_BDCR_LSEON | CHIP_RCC_BDCR_LSESYSEN);
    kelo_hal_clock_wait_set(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_LSERDY | CHIP_RCC_BDCR_LSESYSRDY);

    /* Written while PLL1 is still off, since its source and dividers must not change while it
       runs. The register fields hold each divider minus 1, so N = 10 is stored as 9. */
    chip_reg_write(&CHIP_RCC->PLL1CFGR, chip_field_make(CHIP_RCC_PLL1CFGR_PLL1SRC, CHIP_RCC_PLL1CFGR_PLL1SRC_HSE) |
                                            chip_field_make(CHIP_RCC_PLL1CFGR_PLL1RGE, CHIP_RCC_PLL1CFGR_PLL1RGE_8_16) |
                                            chip_field_make(CHIP_RCC_PLL1CFGR_PLL1M, KELO_HAL_CLOCK_PLL1_M - 1) |
                                            CHIP_RCC_PLL1CFGR_PLL1PEN | CHIP_RCC_PLL1CFGR_PLL1REN);
    chip_reg_write(&CHIP_RCC->PLL1DIVR, chip_field_make(CHIP_RCC_PLL1DIVR_PLL1N, KELO_HAL_CLOCK_PLL1_N - 1) |
                                            chip_field_make(CHIP_RCC_PLL1DIVR_PLL1P, KELO_HAL_CLOCK_PLL1_P - 1) |
                                            chip_field_make(CHIP_RCC_PLL1DIVR_PLL1R, KELO_HAL_CLOCK_PLL1_R - 1));
    chip_reg_set_bits(&CHIP_RCC->CR, CHIP_RCC_CR_PLL1ON);
    kelo_hal_clock_wait_set(&CHIP_RCC->CR, CHIP_RCC_CR_PLL1RDY);

    /* Through /2 on the bus so the step to the full clock is gentle. */
    chip_reg_modify(&CHIP_RCC->CFGR2, CHIP_RCC_CFGR2_HPRE,
                    chip_field_make(CHIP_RCC_CFGR2_HPRE, CHIP_RCC_CFGR2_HPRE_DIV2));
    /* With the bus divider at 2, the core first runs at 80 MHz. The old clock stays in use until
       the status field shows PLL1, so the loop waits for that. */
    chip_reg_modify(&CHIP_RCC->CFGR1, CHIP_RCC_CFGR1_SW, chip_field_make(CHIP_RCC_CFGR1_SW, CHIP_RCC_CFGR1_SW_PLL1));
    while(chip_field_get(chip_reg_read(&CHIP_RCC->CFGR1), CHIP_RCC_CFGR1_SWS) != CHIP_RCC_CFGR1_SW_PLL1) {
    }
    /* The volatile counter keeps the compiler from dropping this short pause. */
    for(volatile int i = 0; i < KELO_HAL_CLOCK_SWITCH_SETTLE_COUNT; i = i + 1) {
    }
    /* The mask also covers PPRE1 and PPRE2, which become 0, meaning undivided. The console's baud
       rate calculation uses SystemCoreClock directly and depends on this. */
    chip_reg_modify(&CHIP_RCC->CFGR2, CHIP_RCC_CFGR2_HPRE | CHIP_RCC_CFGR2_PPRE1 | CHIP_RCC_CFGR2_PPRE2,
                    CHIP_RCC_CFGR2_HPRE_DIV1);
    chip_reg_clear_bits(&CHIP_RCC->CFGR3, CHIP_RCC_CFGR3_PPRE3);

    /* Set before the tick restarts, because the reload value is computed from it. */
    SystemCoreClock = KELO_HAL_CLOCK_SYSTEM_HZ;
    kelo_hal_clock_systick_start(true);

    chip_reg_set_bits(&CHIP_RCC->CR, CHIP_RCC_CR_HSION);
    kelo_hal_clock_wait_set(&CHIP_RCC->CR, CHIP_RCC_CR_HSIRDY);
    /* MSIKRANGE in this register counts only once MSIRGSEL is set. */
    chip_reg_set_bits(&CHIP_RCC->ICSCR1, CHIP_RCC_ICSCR1_MSIRGSEL);
    chip_reg_modify(&CHIP_RCC->ICSCR2, CHIP_RCC_ICSCR2_MSITRIM0, chip_field_make(CHIP_RCC_ICSCR2_MSITRIM0, 16));
    chip_reg_modify(&CHIP_RCC->ICSCR1, CHIP_RCC_ICSCR1_MSIKRANGE, chip_field_make(CHIP_RCC_ICSCR1_MSIKRANGE, 15));
    chip_reg_set_bits(&CHIP_RCC->CR, CHIP_RCC_CR_MSIKON);
    kelo_hal_clock_wait_set(&CHIP_RCC->CR, CHIP_RCC_CR_MSIKRDY);

    kelo_log_print_format(KeloLogLevelInfo, TAG, "Init OK");
}

/* Undoes nothing: the next image inherits the oscillators, PLL1 and bus dividers as they stand. */
void kelo_hal_clock_deinit_early(void) {}

/* PLL1 as the late stage sets it: HSE, M = 1, N = 10, P = 1. */
static void kelo_hal_clock_check_pll1p(void) {
    uint32_t cfgr = chip_reg_read(&CHIP_RCC->PLL1CFGR);
    uint32_t divr = chip_reg_read(&CHIP_RCC->PLL1DIVR);
    kelo_check(chip_field_get(cfgr, CHIP_RCC_PLL1CFGR_PLL1SRC) == CHIP_RCC_PLL1CFGR_PLL1SRC_HSE);
    kelo_check(chip_field_get(cfgr, CHIP_RCC_PLL1CFGR_PLL1M) == KELO_HAL_CLOCK_PLL1_M - 1);
    kelo_check(chip_field_get(divr, CHIP_RCC_PLL1DIVR_PLL1N) == KELO_HAL_CLOCK_PLL1_N - 1);
    kelo_check(chip_field_get(divr, CHIP_RCC_PLL1DIVR_PLL1P) == KELO_HAL_CLOCK_PLL1_P - 1);
}

/* Returns a constant, not a measurement, so it first checks that the peripheral's selector and the
   PLL1 source and dividers match it. Nothing here writes CCIPR2; the selector must be set before
   the call. */
uint32_t kelo_hal_clock_get_freq(KeloHalClockHW hw) {
    uint32_t ccipr2 = chip_reg_read(&CHIP_RCC->CCIPR2);
    switch(hw) {
    case KeloHalClockHwSdMmc12:
        kelo_check(ccipr2 & CHIP_RCC_CCIPR2_SDMMCSEL);
        break;
    case KeloHalClockHwSAI1:
        kelo_check(chip_field_get(ccipr2, CHIP_RCC_CCIPR2_SAI1SEL) == CHIP_RCC_CCIPR2_SAI1SEL_PLL1P);
        break;
    default:
        kelo_crash("Unknown hardware");
    }
    kelo_hal_clock_check_pll1p();
    return KELO_HAL_CLOCK_SYSTEM_HZ;
}
