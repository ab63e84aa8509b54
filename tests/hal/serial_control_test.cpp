// Port ownership and the log console; the raw console path.
#include <kelo_hal_console.h>
#include <kelo_hal_serial_control.h>
#include <kelo_log.h>

#include "hal_fixture.h"

namespace {

using hal_test::boot_early;
using hal_test::console_take;
using hal_test::run_in_thread;

// Built here from the port's id just to read baud rates; ownership goes through the handles that
// acquire returns.
KeloHalSerialHandle g_usart1 = {KeloHalSerialIdUsart1, true};
KeloHalSerialHandle g_usart6 = {KeloHalSerialIdUsart6, true};

// Searches the whole captured text, so colour codes and other lines around the wanted part do not
// matter.
bool shows(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// Follows one log through its states: on its default port, silenced by an owner, back after the
// release, switched off, moved to another rate, and waiting for a port that is taken. Since
// console_take empties the capture, each check sees just the lines logged since the one before.
TEST(SerialControl, LogFollowsTheConsolePortThroughAcquireAndRelease) {
    boot_early();
    run_in_thread([] {
        kelo_hal_serial_control_init();
        // 160000000 / 230400 is 694.4; the divisor 694 gives 230548.
        EXPECT_EQ(kelo_hal_serial_get_baud_rate(&g_usart6), 230548u); // 230400 on the 160 MHz clock
        kelo_log_print_format(KeloLogLevelInfo, "Test", "first");
        EXPECT_TRUE(shows(console_take(), "[I][Test] \x1b[0mfirst\r\n"));

        KeloHalSerialHandle* console = kelo_hal_serial_control_acquire(KeloHalSerialIdUsart6);
        ASSERT_NE(console, nullptr);
        EXPECT_TRUE(kelo_hal_serial_control_is_busy(KeloHalSerialIdUsart6));
        // While somebody owns the console port, log lines are dropped, not kept: none may mix with
        // the owner's data.
        kelo_log_print_format(KeloLogLevelInfo, "Test", "silent");
        EXPECT_FALSE(shows(console_take(), "silent"));
        // A second acquire answers null at once instead of waiting for the owner.
        EXPECT_EQ(kelo_hal_serial_control_acquire(KeloHalSerialIdUsart6), nullptr);
        kelo_hal_serial_control_release(console);
        kelo_log_print_format(KeloLogLevelInfo, "Test", "back");
        EXPECT_TRUE(shows(console_take(), "back"));

        KeloHalSerialHandle* link = kelo_hal_serial_control_acquire(KeloHalSerialIdUsart1);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(kelo_hal_serial_control_acquire(KeloHalSerialIdUsart1), nullptr);

        // The Max id stands for no port at all and is accepted here, although other ids out of
        // range, such as 7 in the cases below, fail the check.
        kelo_hal_serial_control_set_logging_config(KeloHalSerialIdMax, 230400);
        kelo_log_print_format(KeloLogLevelInfo, "Test", "nowhere");
        EXPECT_FALSE(shows(console_take(), "nowhere"));
        kelo_hal_serial_control_set_logging_config(KeloHalSerialIdUsart6, 4000000);
        kelo_log_print_format(KeloLogLevelInfo, "Test", "fast");
        EXPECT_TRUE(shows(console_take(), "fast"));

        // The log set to a taken port waits for its release.
        kelo_hal_serial_control_set_logging_config(KeloHalSerialIdUsart1, 9600);
        kelo_log_print_format(KeloLogLevelInfo, "Test", "held");
        EXPECT_FALSE(shows(console_take(), "held"));
        kelo_hal_serial_control_release(link);
        // The release brings the port up for the waiting log, which is seen from its rate: 9600 is
        // also the lowest that the logging setting takes.
        EXPECT_EQ(kelo_hal_serial_get_baud_rate(&g_usart1), 9600u);
    });
}

// The owner may end after a Stop, so it is a normal thread, not a service thread.
TEST(SerialControl, OwnerIsANormalThreadAtHighestPriority) {
    boot_early();
    run_in_thread([] {
        kelo_hal_serial_control_init();
        // Room for 16 tasks; the loop reads just the entries that the call reports as filled.
        RtosTaskStatus status[16];
        uint32_t count = rtos_task_system_state(status, 16, nullptr);
        // Without this flag the test would pass when no thread bears the name, as the checks in
        // the loop would not run.
        bool found = false;
        for(uint32_t i = 0; i < count; i++) {
            if(std::string(status[i].name) != "SerialControlDriver") continue;
            found = true;
            EXPECT_FALSE(kelo_thread_is_service(status[i].task));
            EXPECT_EQ(status[i].base_priority, static_cast<uint32_t>(KeloThreadPriorityHighest));
        }
        EXPECT_TRUE(found);
    });
}

struct Misuse {
    const char* name;
    void (*action)();
};

class SerialControlMisuse : public testing::TestWithParam<Misuse> {};

// The action runs inside a thread, because these calls belong to a running kernel; the whole boot
// happens in the child process, so no case sees another's state.
TEST_P(SerialControlMisuse, FailsTheCheck) {
    EXPECT_EXIT(
        {
            boot_early();
            run_in_thread(GetParam().action);
        },
        testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

// 9599 lies one below the lowest rate allowed. The remaining cases break the order of use: init
// exactly once, acquire after init, and release after acquire.
INSTANTIATE_TEST_SUITE_P(
    SerialControl, SerialControlMisuse,
    testing::Values(Misuse{"LogRateTooLow",
                           [] { kelo_hal_serial_control_set_logging_config(KeloHalSerialIdUsart6, 9599); }},
                    Misuse{"LogPortOutOfRange",
                           [] { kelo_hal_serial_control_set_logging_config(static_cast<KeloHalSerialId>(7), 230400); }},
                    Misuse{"InitTwice",
                           [] {
                               kelo_hal_serial_control_init();
                               kelo_hal_serial_control_init();
                           }},
                    Misuse{"AcquireBeforeInit", [] { kelo_hal_serial_control_acquire(KeloHalSerialIdUsart1); }},
                    Misuse{"ReleaseOfAFreePort",
                           [] {
                               kelo_hal_serial_control_init();
                               // A handle for a port that exists but that nobody has acquired, so
                               // the release finds no owner to clear.
                               static KeloHalSerialHandle usart2 = {KeloHalSerialIdUsart2, false};
                               kelo_hal_serial_control_release(&usart2);
                           }}),
    [](const testing::TestParamInfo<Misuse>& info) { return info.param.name; });

// Before the serial control is up, the raw write has to bring the port up by itself and put it
// back afterwards. Once it is up, the write shares the port with the log.
TEST(Console, RawWriteGetsOutWhetherThePortIsUpOrNot) {
    boot_early();
    kelo_hal_console_write_raw("early\r\n", 7);
    EXPECT_EQ(console_take(), "early\r\n");
    EXPECT_FALSE(chip_rcc.APB1ENR1 & CHIP_RCC_APB1_1_USART6); // left as it was found

    run_in_thread([] {
        kelo_hal_serial_control_init();
        // Throws away whatever start-up printed, so that the comparison below can ask for exactly
        // the raw bytes.
        console_take();
        // From an interrupt, with the log mutex held by a thread, the raw path still gets through.
        cpu_irq_disable();
        kelo_hal_console_write_raw("raw", 3);
        // Interrupts go back on before the check; the raw write had to finish without them, so it
        // cannot depend on an interrupt or a thread switch.
        cpu_irq_enable();
        EXPECT_EQ(console_take(), "raw");
    });
}

} // namespace
