// The crash report as the console receives it.
#include <cpu.h>
#include <gtest/gtest.h>
#include <kelo_check.h>
#include <rtos.h>
#include <rtos_host.h>

#include <string>

#include "kernel_fixture.h"

namespace {

// Builds the register part of the expected report: r0 to r11 in order, then lr. The values differ
// between runs, so the pattern accepts hex digits of any length. Each line starts with its line
// break and the last one has none after it, so the next part must begin with \r\n.
std::string registers_pattern() {
    std::string pattern;
    for(int index = 0; index < 12; index++) {
        pattern += "\r\n\tr" + std::to_string(index) + " : [0-9a-f]+";
    }
    return pattern + "\r\n\tlr : [0-9a-f]+";
}

// The total is the fixed size of the heap region, while the free size and the watermark depend on
// what ran before and match any number.
const std::string kHeap =
    "\r\n\t     heap total: 2272680\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+\r\n\n";
// Dots and opening brackets are escaped because the text is used as a regular expression.
const std::string kTail = "No additional crash handler defined\\.\r\n\r\nSystem halted\\. Connect debugger for more "
                          "info\r\n\x1b\\[0m\r\n";

// Starts a task whose body fails a check at once. The task runs inside rtos_scheduler_start, so
// the process halts there and this function does not return in the passing case. The name given
// here is the one the report must show in brackets.
void check_in_task_named_storage_service() {
    // Task and stack are static because a statically created task lives in the caller's memory.
    // The depth of 1024 passed below must match the array.
    static RtosTask task;
    static uint32_t stack[1024];
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    rtos_task_create_static([](void*) { kelo_check(1 + 1 == 3); }, "StorageSrv", 1024, nullptr, 16, stack, &task);
    rtos_scheduler_start();
}

TEST(CrashReport, FailedCheckInAThread) {
    // In a thread the stack watermark line stands between the registers and the heap figures.
    const std::string report = "\r\n\x1b\\[0;31m\\[CRASH\\]\\[StorageSrv\\] kelo_check failed" + registers_pattern() +
                               "\r\n\tstack watermark: [0-9]+" + kHeap + kTail;
    // The statement runs in a child process, so the halt ends that process and not the test
    // program. Both the exit code and the child's error output are checked.
    EXPECT_EXIT(check_in_task_named_storage_service(), testing::ExitedWithCode(RtosHostExitHalt), report);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The header is a piece of the regular expression.
struct CrashCase {
    const char* name;
    void (*action)();
    const char* header;
};

// A null message is replaced by the text "Fatal Error".
void crash_without_message() {
    kelo_crash(nullptr);
}

void failed_assertion() {
    kelo_assert(sizeof(int) == 1);
}

void crash_with_text() {
    kelo_crash("Kernel is Dead");
}

class CrashBeforeAnyTask : public testing::TestWithParam<CrashCase> {};

// No task exists yet: "[main] ", and no stack watermark line.
TEST_P(CrashBeforeAnyTask, PrintsMainAndTheMessage) {
    const std::string report =
        std::string("\\[CRASH\\]\\[main\\] ") + GetParam().header + registers_pattern() + kHeap + kTail;
    EXPECT_EXIT(GetParam().action(), testing::ExitedWithCode(RtosHostExitHalt), report);
}

INSTANTIATE_TEST_SUITE_P(Messages, CrashBeforeAnyTask,
                         testing::Values(CrashCase{"NoMessage", crash_without_message, "Fatal Error"},
                                         CrashCase{"Assertion", failed_assertion, "kelo_assert failed"},
                                         CrashCase{"Text", crash_with_text, "Kernel is Dead"}),
                         [](const testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

void check_in_interrupt() {
    kernel_fixture::run([] { kernel_fixture::interrupt([] { kelo_check(false); }); });
}

TEST(CrashReport, FailedCheckInAnInterruptNamesItAndHasNoWatermark) {
    // The interrupt's name is left open; only the ISR prefix and the kind of characters are fixed.
    const std::string report =
        "\\[CRASH\\]\\[ISR [A-Za-z0-9_]+\\] kelo_check failed" + registers_pattern() + kHeap + kTail;
    EXPECT_EXIT(check_in_interrupt(), testing::ExitedWithCode(RtosHostExitHalt), report);
}

// The saved registers are those of the failing code, as they were at the call.
void crash_with_marked_register() {
    // The marker goes into rbx, which the report prints as r1. Clearing edi passes a null message,
    // as the first argument travels in rdi, and shows up as r5 being 0. The call is made from
    // assembly so that the compiler cannot change the registers in between.
    asm volatile("movq $0xC0FFEE12, %%rbx\n\t"
                 "xorl %%edi, %%edi\n\t"
                 "call __kelo_crash_implementation" ::
                     : "rbx", "rdi", "memory");
}

TEST(CrashReport, SavesTheCallersRegisters) {
    // The .* spans the lines of r2 to r4, whose values this test does not set.
    EXPECT_EXIT(crash_with_marked_register(), testing::ExitedWithCode(RtosHostExitHalt),
                "Fatal Error\r\n\tr0 : [0-9a-f]+\r\n\tr1 : c0ffee12\r\n.*\tr5 : 0\r\n");
}

} // namespace
