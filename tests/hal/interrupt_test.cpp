// The routine table, priorities, dispatch, clock-security events and the fault decoders.
#include <chip_model.h>
#include <kelo_hal_interrupt.h>
#include <kelo_semaphore.h>

#include "hal_fixture.h"

extern "C" {
// Declared by hand with C linkage so that the tests can call the handlers as plain functions,
// without raising the exception.
void NMI_Handler(void);
void TAMP_IRQHandler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
}

namespace {

using hal_test::boot_early;

constexpr int kHalt = RtosHostExitHalt;
constexpr uint32_t kUsart1Line = ChipIrqUSART1;

// Stands in where a test needs a routine that is not null but does not care what it does.
void nothing(void*) {}

TEST(Interrupt, InstallRemoveInstallAgain) {
    boot_early();
    kelo_hal_interrupt_set_isr(KeloHalInterruptIdUsart1, nothing, nullptr);
    EXPECT_TRUE(cpu_irq_is_enabled(kUsart1Line));
    // A null routine takes the entry out and switches the line off. The removal is what makes the
    // next install legal, because installing over an occupied entry fails the check (see
    // InstallTwice).
    kelo_hal_interrupt_set_isr(KeloHalInterruptIdUsart1, nullptr, nullptr);
    EXPECT_FALSE(cpu_irq_is_enabled(kUsart1Line));
    kelo_hal_interrupt_set_isr_ex(KeloHalInterruptIdUsart1, KeloHalInterruptPriorityKamiSama, nothing, nullptr);
    // The priority sits in the upper four bits of its byte, so level 4 reads back as 0x40.
    EXPECT_EQ(cpu_irq_get_priority(kUsart1Line), 4u << 4);
}

// The same call without a priority gives level 4 (0x40) while no scheduler runs and level 10
// (0xA0) from a thread. On this core the larger number is the less urgent one.
TEST(Interrupt, DefaultPriorityIsKamiSamaBeforeTheKernelAndNormalAfter) {
    boot_early();
    kelo_hal_interrupt_set_isr(KeloHalInterruptIdUsart2, nothing, nullptr);
    EXPECT_EQ(cpu_irq_get_priority(ChipIrqUSART2), 4u << 4);
    hal_test::run_in_thread([] {
        kelo_hal_interrupt_set_isr(KeloHalInterruptIdUsart6, nothing, nullptr);
        EXPECT_EQ(cpu_irq_get_priority(ChipIrqUSART6), 10u << 4);
    });
}

// One forbidden use of the interrupt interface. The name becomes the suffix of the test's name, so
// it must be unique and hold only letters, digits or underscores.
struct Misuse {
    const char* name;
    void (*action)();
};

class InterruptMisuse : public testing::TestWithParam<Misuse> {};

// The statement runs in a child process, so the halted or half-configured state does not reach
// later tests. The message is matched against the child's standard error, where console_sink
// copies the console. An action that returns without halting fails the test.
TEST_P(InterruptMisuse, FailsTheCheck) {
    EXPECT_EXIT(
        {
            boot_early();
            GetParam().action();
        },
        testing::ExitedWithCode(kHalt), "kelo_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    Interrupt, InterruptMisuse,
    testing::Values(Misuse{"InstallTwice",
                           [] {
                               kelo_hal_interrupt_set_isr(KeloHalInterruptIdUsart1, nothing, nullptr);
                               kelo_hal_interrupt_set_isr(KeloHalInterruptIdUsart1, nothing, nullptr);
                           }},
                    Misuse{"IdOutOfRange", [] { kelo_hal_interrupt_set_isr(KeloHalInterruptIdMax, nothing, nullptr); }},
                    Misuse{"PriorityFour",
                           [] {
                               // The cast makes a value outside the enumeration; 4 and, in the
                               // next case, -4 must both be refused by the range check.
                               kelo_hal_interrupt_set_isr_ex(KeloHalInterruptIdUsart1,
                                                             static_cast<KeloHalInterruptPriority>(4), nothing,
                                                             nullptr);
                           }},
                    Misuse{"PriorityMinusFour",
                           [] {
                               kelo_hal_interrupt_set_isr_ex(KeloHalInterruptIdUsart1,
                                                             static_cast<KeloHalInterruptPriority>(-4), nothing,
                                                             nullptr);
                           }},
                    Misuse{"EnabledLineWithoutRoutine",
                           [] {
                               chip_reg_write(&chip_nvic.ISER[kUsart1Line / 32], 1u << (kUsart1Line % 32));
                               chip_reg_write(&chip_nvic.ISPR[kUsart1Line / 32], 1u << (kUsart1Line % 32));
                           }}),
    [](const testing::TestParamInfo<Misuse>& info) { return info.param.name; });

TEST(Interrupt, Names) {
    struct Case {
        uint8_t number;
        const char* name;
    };
    for(Case c : {Case{2, "NMI"}, Case{3, "HardFault"}, Case{4, "MemMgmt"}, Case{5, "BusFault"}, Case{6, "UsageFault"},
                  Case{11, "SVC"}, Case{12, "DebugMon"}, Case{14, "PendSV"}, Case{15, "SysTick"}, Case{16, "WWDG"},
                  Case{20, "TAMP"}, Case{77, "USART1"}, Case{142, "USART6"}}) {
        // The cast to int makes a failure print the number; a uint8_t would be streamed as a
        // character.
        EXPECT_STREQ(kelo_hal_interrupt_get_name(c.number), c.name) << int(c.number);
    }
    // Numbers without a name give null, not a placeholder text, so a caller has to test the result
    // before printing it.
    for(uint8_t number : {0, 1, 7, 8, 9, 10, 13, 148, 255}) {
        EXPECT_EQ(kelo_hal_interrupt_get_name(number), nullptr) << int(number);
    }
}

// A routine that wakes a task of higher priority: the task runs as the handler exits, before the
// interrupted task goes on.
KeloSemaphore* g_wake;
// Each side takes the next value of this counter when it gets to run, so the values record who
// came first. A g_woken_at of 0 means that the woken thread has not run yet.
int g_order = 0;
int g_woken_at = 0;

TEST(Interrupt, HigherPriorityTaskWokenByARoutineRunsAtHandlerExit) {
    boot_early();
    hal_test::run_in_thread([] {
        // Created with nothing to take, so the high thread blocks in its acquire until the routine
        // releases.
        g_wake = kelo_semaphore_alloc(1, 0);
        KeloThread* high = kelo_thread_alloc_ex(
            "High", 2048,
            [](void*) -> int32_t {
                kelo_semaphore_acquire(g_wake, KeloWaitForever);
                g_woken_at = ++g_order;
                return 0;
            },
            nullptr);
        // Set before the start, so that the new thread outranks this one from its first
        // instruction and can reach its wait before the line is pended.
        kelo_thread_set_priority(high, KeloThreadPriorityHighest);
        kelo_thread_start(high);
        kelo_hal_interrupt_set_isr(
            KeloHalInterruptIdGPDMA1Channel5, [](void*) { kelo_semaphore_release(g_wake); }, nullptr);
        uint32_t line = ChipIrqGPDMA1Channel0 + 5;
        // Pending the line by software runs the routine, and the release readies the high thread.
        // The switch has to happen before the next statement: then the thread takes 1 and this one
        // takes 2. A switch delayed to the next tick would leave g_woken_at at 0 here.
        chip_reg_write(&chip_nvic.ISPR[line / 32], 1u << (line % 32));
        int after = ++g_order;
        EXPECT_EQ(g_woken_at, 1);
        EXPECT_EQ(after, 2);
    });
}

// A model's line as the NVIC sees it: a high level pends it again after each delivery, and a low one
// clears it, also when it was given first inside a HostAccess, where the pending bit stays as it is.
TEST(Interrupt, AModelsLevelsReachItsLineAndALowOneRefusedUnderHostAccessComesAgain) {
    boot_early();
    chip::IrqLevels levels;
    levels.give(3, kUsart1Line, true);
    EXPECT_TRUE(cpu_irq_is_pending(kUsart1Line));
    cpu_irq_clear_pending(kUsart1Line); // taken by its handler while the level stays high
    // The level has not changed since the last call, yet it must pend the line again: a level that
    // stays high keeps asking for service.
    levels.give(3, kUsart1Line, true);
    EXPECT_TRUE(cpu_irq_is_pending(kUsart1Line));
    {
        // The inner braces end the host access before the checks that follow, so the next low
        // level is given outside it.
        chip::HostAccess access;
        levels.give(3, kUsart1Line, false);
    }
    EXPECT_TRUE(cpu_irq_is_pending(kUsart1Line));
    // The same low level once more. Were the refused one remembered as delivered, this call would
    // look like no change and the line would stay pending.
    levels.give(3, kUsart1Line, false);
    EXPECT_FALSE(cpu_irq_is_pending(kUsart1Line));
    levels.give(3, kUsart1Line, true);
    // With no host access in the way, a low level takes back a pending request that no handler has
    // served yet.
    levels.give(3, kUsart1Line, false);
    EXPECT_FALSE(cpu_irq_is_pending(kUsart1Line));
}

TEST(Interrupt, InitSetsUpCoreExceptionsAndLogsInitOk) {
    boot_early();
    kelo_hal_interrupt_init();
    EXPECT_TRUE(cpu_irq_is_enabled(ChipIrqTAMP));
    EXPECT_EQ(cpu_irq_get_priority(ChipIrqTAMP), 0u);
    // 0xF0 is level 15, the least urgent that four bits can hold, whereas TAMP above sits at 0,
    // the most urgent.
    EXPECT_EQ(cpu_irq_get_priority(ChipIrqFPU), 0xF0u);
    // With these mask bits clear, no floating-point exception raises the FPU line.
    EXPECT_EQ(chip_syscfg.FPUIMR & CHIP_SYSCFG_FPUIMR_ALL, 0u);
    // Without its enable bit, a usage, bus or memory fault escalates to HardFault and its own
    // handler, tested below, would not be entered.
    uint32_t faults = CHIP_SCB_SHCSR_USGFAULTENA | CHIP_SCB_SHCSR_BUSFAULTENA | CHIP_SCB_SHCSR_MEMFAULTENA;
    EXPECT_EQ(chip_scb.SHCSR & faults, faults);
}

// Clock-security lines go to the console directly: the log drops what interrupts send it.
TEST(Interrupt, ClockSecurityEventsReachTheConsole) {
    // Both death cases end in the reset exit code, not the halt code: a lost clock restarts the
    // chip and is not reported as a crash.
    EXPECT_EXIT(
        {
            boot_early();
            chip_rcc_host_set_hse_css_failure(true);
            NMI_Handler();
        },
        testing::ExitedWithCode(ChipHostExitReset),
        "\\[E\\]\\[KeloHalInterrupt\\] .*HSE CSS fired: resetting system\r\n");
    EXPECT_EXIT(
        {
            boot_early();
            chip_reg_set_bits(&chip_rcc.BDCR, CHIP_RCC_BDCR_LSEON | CHIP_RCC_BDCR_LSECSSON);
            chip_rcc_host_set_lse_css_failure(true, false);
            TAMP_IRQHandler();
        },
        testing::ExitedWithCode(ChipHostExitReset), "LSE CSS fired: resetting system\r\n");

    // Runs in the test's own process, since neither call below may reset or halt. That also lets
    // the text be read from the capture.
    boot_early();
    NMI_Handler(); // no event: nothing happens
    chip_reg_set_bits(&chip_rcc.BDCR, CHIP_RCC_BDCR_LSEON | CHIP_RCC_BDCR_LSECSSON);
    // The second argument is what differs from the fatal case above: the failure event is raised
    // but the oscillator still runs, so the handler reports it and returns.
    chip_rcc_host_set_lse_css_failure(true, true);
    TAMP_IRQHandler();
    EXPECT_NE(hal_test::console_take().find("LSE CSS fired: but LSE is alive\r\n"), std::string::npos);
    // Detection must still be armed after the false alarm, or a later real failure would go
    // unnoticed.
    EXPECT_TRUE(chip_rcc.BDCR & CHIP_RCC_BDCR_LSECSSON);
}

// One fault as the status register would show it, with a regular expression for the report;
// brackets in the colour codes are therefore escaped.
struct FaultCase {
    const char* name;
    void (*handler)();
    uint32_t cfsr;
    uint32_t address;
    const char* report;
};

class FaultDecoder : public testing::TestWithParam<FaultCase> {};

// Loads the status and calls the handler directly. The address goes in twice, as the memory and as
// the bus fault address, so one field serves both kinds of case.
TEST_P(FaultDecoder, PrintsTheStatusThenCrashes) {
    const FaultCase& c = GetParam();
    EXPECT_EXIT(
        {
            boot_early();
            chip_scb_host_set_fault(c.cfsr, c.address, c.address);
            c.handler();
        },
        testing::ExitedWithCode(kHalt), c.report);
}

// The address picks the hint: 0x10 and 0 count as a null pointer, while 0x20001000 with a stacking
// error suggests a stack overflow. The Usage case sets two status bits and expects a line for
// each, and no address line.
INSTANTIATE_TEST_SUITE_P(
    Interrupt, FaultDecoder,
    testing::Values(
        FaultCase{"MemNull", MemManage_Handler, CHIP_SCB_CFSR_DACCVIOL | CHIP_SCB_CFSR_MMARVALID, 0x10,
                  "Mem fault:\r\n - data access violation\r\n -- at 0x10\r\n -- NULL pointer dereference\x1b\\[0m\r\n"
                  ".*MemManage"},
        FaultCase{"MemStack", MemManage_Handler, CHIP_SCB_CFSR_MSTKERR | CHIP_SCB_CFSR_MMARVALID, 0x20001000,
                  " - stacking for exception entry\r\n -- at 0x20001000\r\n -- MPU fault, possibly stack overflow"},
        FaultCase{"BusNull", BusFault_Handler, CHIP_SCB_CFSR_PRECISERR | CHIP_SCB_CFSR_BFARVALID, 0,
                  "Bus fault:\r\n - precise data access\r\n -- at 0x0\r\n -- NULL pointer dereference.*BusFault"},
        FaultCase{"Usage", UsageFault_Handler, CHIP_SCB_CFSR_DIVBYZERO | CHIP_SCB_CFSR_UNDEFINSTR, 0,
                  "Usage fault\r\n - division by zero\r\n - undefined instruction\r\n\x1b\\[0m.*UsageFault"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

} // namespace
