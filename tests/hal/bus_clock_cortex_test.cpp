// Bus clock/reset ownership, the clock tree, cycle-counter delays, reset and jumps.
#include <kelo_hal_bus.h>
#include <kelo_hal_clock.h>
#include <kelo_hal_cortex.h>

#include "hal_fixture.h"

#include <chip_host.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using hal_test::boot_early;

// Calls the bus, clock and core functions on a host model of the chip and reads the modelled
// registers back. boot_early sets the starting point for nearly every test: the core at 4 MHz and
// the APB peripherals held in reset. Calls that end the run go into a child process together with
// their own boot, and the exit status tells a failed check from a reset or a bootloader jump. The
// delay tests run on the host's virtual time.
constexpr int kHalt = RtosHostExitHalt;

TEST(Bus, EarlyStageHoldsEveryApbPeripheralInReset) {
    boot_early();
    EXPECT_EQ(chip_rcc.APB1ENR1, 0u);
    EXPECT_EQ(chip_rcc.APB2RSTR, 0xFFFFFFFFu);
    EXPECT_EQ(chip_rcc.APB3RSTR, 0xFFFFFFFFu);
}

TEST(Bus, EnableDisableEnableAgainOwnsThePeripheralEachTime) {
    boot_early();
    // Enabling turns the peripheral's clock on and lets it out of the reset that the early stage
    // left it in.
    kelo_hal_bus_enable(KeloHalBusUSART1);
    EXPECT_TRUE(chip_rcc.APB2ENR & CHIP_RCC_APB2_USART1);
    EXPECT_FALSE(chip_rcc.APB2RSTR & CHIP_RCC_APB2_USART1);
    // A reset needs the peripheral to be enabled and does not give it up, as the disable that
    // follows is still accepted.
    kelo_hal_bus_reset(KeloHalBusUSART1);
    kelo_hal_bus_disable(KeloHalBusUSART1);
    EXPECT_FALSE(chip_rcc.APB2ENR & CHIP_RCC_APB2_USART1);
    EXPECT_TRUE(chip_rcc.APB2RSTR & CHIP_RCC_APB2_USART1);
    // This passes only because the disable released the peripheral; two enables in a row fail the
    // check.
    kelo_hal_bus_enable(KeloHalBusUSART1);
    EXPECT_TRUE(chip_rcc.APB2ENR & CHIP_RCC_APB2_USART1);
}

TEST(Bus, AhbIdsHaveNoOwnershipRuleAndZeroMasksDoNothing) {
    boot_early(); // the early stage already enabled the GPIO ports
    kelo_hal_bus_enable(KeloHalBusGPIOA);
    uint32_t ahb1 = chip_rcc.AHB1ENR;
    uint32_t ahb2 = chip_rcc.AHB2ENR1;
    // Neither AHB enable register may change through these three calls, whether they enable or
    // disable.
    kelo_hal_bus_enable(KeloHalBusAHB1_GRP1);
    kelo_hal_bus_enable(KeloHalBusPKA);
    kelo_hal_bus_disable(KeloHalBusOTFDEC1);
    EXPECT_EQ(chip_rcc.AHB1ENR, ahb1);
    EXPECT_EQ(chip_rcc.AHB2ENR1, ahb2);
    kelo_hal_bus_enable(KeloHalBusAPB1_GRP1);
    // The group id acts on the whole register at once: every clock bit goes from 0 to 1 and every
    // reset is released.
    EXPECT_EQ(chip_rcc.APB1ENR1, 0xFFFFFFFFu);
    EXPECT_EQ(chip_rcc.APB1RSTR1, 0u);
}

// The name becomes part of the test's name, so it has to be unique and a valid identifier. The
// action is a plain function pointer, which only a lambda without captures converts to.
struct BusMisuse {
    const char* name;
    void (*action)();
};

class BusMisuseTest : public testing::TestWithParam<BusMisuse> {};

// Booting and misuse both happen in the child process, so an action may change globals such as
// SystemCoreClock without affecting other tests.
TEST_P(BusMisuseTest, FailsTheCheck) {
    EXPECT_EXIT(
        {
            boot_early();
            GetParam().action();
        },
        testing::ExitedWithCode(kHalt), "kelo_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    Bus, BusMisuseTest,
    testing::Values(BusMisuse{"DoubleEnable",
                              [] {
                                  // The first enable is legal, which leaves the second as the one
                                  // that fails.
                                  kelo_hal_bus_enable(KeloHalBusUSART1);
                                  kelo_hal_bus_enable(KeloHalBusUSART1);
                              }},
                    BusMisuse{"ResetWhileDisabled", [] { kelo_hal_bus_reset(KeloHalBusUSART2); }},
                    BusMisuse{"DisableWhileDisabled", [] { kelo_hal_bus_disable(KeloHalBusSAI1); }},
                    BusMisuse{"IdOutOfRange", [] { kelo_hal_bus_enable(KeloHalBusMAX); }},
                    BusMisuse{"DelayTooLongFor160MHz",
                              [] {
                                  SystemCoreClock = 160000000;
                                  // At 160 cycles a microsecond the largest 32-bit count,
                                  // 4294967295, divides to 26843545 when truncated. That quotient
                                  // itself is already refused; one less is accepted in the Cortex
                                  // test.
                                  kelo_hal_cortex_delay_us(26843545);
                              }},
                    BusMisuse{"KernelClockNotOnPll1P", [] { kelo_hal_clock_get_freq(KeloHalClockHwSdMmc12); }}),
    [](const testing::TestParamInfo<BusMisuse>& info) { return info.param.name; });

TEST(Clock, LateStageRunsTheCoreAt160MHzFromPll1) {
    boot_early();
    EXPECT_EQ(SystemCoreClock, 4000000u);
    // SysTick counts LOAD + 1 cycles, so 3999 at 4 MHz gives a 1 ms period. After the switch to
    // 160 MHz the reload has to become 159999 to keep it.
    EXPECT_EQ(chip_systick.LOAD, 3999u);
    // 5 sets the enable bit and the processor clock source; bit 1, the tick interrupt, stays off.
    EXPECT_EQ(chip_systick.CTRL, 5u);
    kelo_hal_clock_init();
    EXPECT_EQ(SystemCoreClock, 160000000u);
    EXPECT_EQ(cpu_get_core_clock_hz(), 160000000u);
    EXPECT_EQ(chip_systick.LOAD, 159999u);
    // Reads the status field, which reports the clock in use and not just the one requested.
    EXPECT_EQ(chip_field_get(chip_rcc.CFGR1, CHIP_RCC_CFGR1_SWS), CHIP_RCC_CFGR1_SW_PLL1);
    EXPECT_EQ(chip_flash.ACR & CHIP_FLASH_ACR_LATENCY, 4u);

    // The frequency query halts for SDMMC unless its clock comes from PLL1P, so the selectors are
    // set before asking.
    chip_reg_set_bits(&chip_rcc.CCIPR2, CHIP_RCC_CCIPR2_SDMMCSEL);
    chip_reg_modify(&chip_rcc.CCIPR2, CHIP_RCC_CCIPR2_SAI1SEL,
                    chip_field_make(CHIP_RCC_CCIPR2_SAI1SEL, CHIP_RCC_CCIPR2_SAI1SEL_PLL1P));
    EXPECT_EQ(kelo_hal_clock_get_freq(KeloHalClockHwSdMmc12), 160000000u);
    EXPECT_EQ(kelo_hal_clock_get_freq(KeloHalClockHwSAI1), 160000000u);
    EXPECT_EXIT(kelo_hal_clock_get_freq(static_cast<KeloHalClockHW>(2)), testing::ExitedWithCode(kHalt),
                "Unknown hardware");
}

TEST(Cortex, DelaysAndTimeOutsCountCycles) {
    boot_early();
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    uint64_t start = rtos_host_time_ns();
    // A zero delay has to return almost at once. If it wrapped to a long wait, the upper bound
    // below would fail.
    kelo_hal_cortex_delay_us(0);
    kelo_hal_cortex_delay_us(250);
    uint64_t elapsed = rtos_host_time_ns() - start;
    // 250 us are 250000 ns, the least the delay may take; the upper bound leaves 50000 ns for
    // overhead.
    EXPECT_GE(elapsed, 250000u);
    EXPECT_LT(elapsed, 300000u);

    SystemCoreClock = 160000000;
    (void)kelo_hal_cortex_timer_get(26843544); // the longest time-out that fits
}

TEST(Cortex, TimeOutTakenJustBeforeTheCounterWrapsRunsItsFullLength) {
    boot_early();
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    // This is 256 cycles before the wrap, so a 400-cycle time-out ends 144 cycles after it.
    // Comparing the raw end value with the counter would report it expired at once.
    chip_reg_write(&chip_dwt.CYCCNT, 0xFFFFFF00u);
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(100); // 400 cycles at 4 MHz: across the wrap
    EXPECT_FALSE(kelo_hal_cortex_timer_is_expired(timer));
    // 50 us are 200 cycles, half the time-out. The 60 us that follow bring the total to at least
    // 440, past both the wrap and the end.
    kelo_hal_cortex_delay_us(50);
    EXPECT_FALSE(kelo_hal_cortex_timer_is_expired(timer));
    kelo_hal_cortex_delay_us(60);
    EXPECT_TRUE(kelo_hal_cortex_timer_is_expired(timer));
}

TEST(Cortex, JumpAddresses) {
    EXPECT_EQ(kelo_hal_cortex_resolve_jump_address(KeloHalCortexJumpDFU), 0x0BF90000u);
    EXPECT_EQ(kelo_hal_cortex_resolve_jump_address(KeloHalCortexJumpSRAM), 0x20000000u);
    EXPECT_EQ(kelo_hal_cortex_resolve_jump_address(KeloHalCortexJumpFlash), 0x08000000u);
    EXPECT_EXIT(kelo_hal_cortex_resolve_jump_address(static_cast<KeloHalCortexJumpType>(3)),
                testing::ExitedWithCode(kHalt), "Invalid parameter");
}

TEST(Cortex, ResetAndBootLoaderJumpEndTheRunWithTheirOwnStatus) {
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_cortex_system_reset();
        },
        testing::ExitedWithCode(ChipHostExitReset), "");
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_cortex_jump(KeloHalCortexJumpDFU);
        },
        testing::ExitedWithCode(ChipHostExitBootloader), "");
    // No stage handler is installed here, so the SRAM jump has nowhere to go and ends in a halt.
    EXPECT_EXIT(
        {
            boot_early();
            kelo_hal_cortex_jump(KeloHalCortexJumpSRAM);
        },
        testing::ExitedWithCode(kHalt), "Jump failed");
}

// Laid out like the start of a Cortex-M vector table: the initial stack pointer, then the entry
// address, odd because bit 0 marks Thumb code.
const uint32_t kStageImage[4] = {0x20040000u, 0x20000101u, 1u, 2u};

// Checks the state the next stage starts from: vector table at the SRAM base, interrupts masked,
// SysTick stopped, and no line enabled or pending, which is given as -1. It ends the process
// itself, so status 0 means that the handler ran and every condition held.
void stage_entered(const ChipHostStageEntry* entry, void*) {
    bool as_left = entry->image == CHIP_SRAM && entry->image_size == sizeof(kStageImage) &&
                   entry->address == CHIP_SRAM_BASE && entry->vtor == CHIP_SRAM_BASE && entry->irq_disabled &&
                   !entry->systick_enabled && entry->enabled_line == -1 && entry->pending_line == -1 &&
                   std::memcmp(entry->image, kStageImage, sizeof(kStageImage)) == 0;
    // Goes to stderr because that is the stream EXPECT_EXIT matches its pattern against.
    fprintf(stderr, as_left ? "entry as left\n" : "entry differs\n");
    _exit(as_left ? 0 : 1);
}

void jump_with_a_line_on() {
    boot_early();
    // The image has to be in SRAM before the jump, since the handler compares what it finds there.
    chip_memory_move(CHIP_SRAM, kStageImage, sizeof(kStageImage));
    chip_reg_write(&CHIP_NVIC->ISER[0], 1u << 5);
    chip_host_set_stage_handler(stage_entered, nullptr);
    kelo_hal_cortex_jump(KeloHalCortexJumpSRAM);
}

// The SRAM jump hands the stage model the core as the jump left it and the image the move put there.
TEST(Cortex, SramJumpHandsTheCopiedImageToTheStageModel) {
    EXPECT_EXIT(jump_with_a_line_on(), testing::ExitedWithCode(0), "entry as left");
}

TEST(Cortex, DebugHoldBits) {
    boot_early();
    kelo_hal_debug_enable();
    EXPECT_EQ(chip_dbgmcu.CR & (CHIP_DBGMCU_CR_DBG_STOP | CHIP_DBGMCU_CR_DBG_STANDBY),
              CHIP_DBGMCU_CR_DBG_STOP | CHIP_DBGMCU_CR_DBG_STANDBY);
    kelo_hal_debug_disable();
    EXPECT_EQ(chip_dbgmcu.CR, 0u);
}

} // namespace
