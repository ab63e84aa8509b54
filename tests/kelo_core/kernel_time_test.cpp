// Kernel state, delays and critical sections in each context.
#include <cpu.h>
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <rtos_host.h>

#include "kernel_fixture.h"

// From kelo_hal_cortex.h, whose C-only noreturn spelling does not compile as C++.
extern "C" void kelo_hal_cortex_init_early(void);

namespace {

TEST(KernelState, BeforeTheSchedulerMaskedInterruptsDoNotCount) {
    cpu_irq_disable();
    EXPECT_FALSE(kelo_kernel_is_irq_or_masked());
    EXPECT_FALSE(kelo_kernel_is_running());
    cpu_irq_enable();
    EXPECT_EQ(kelo_kernel_get_tick_frequency(), 1000U);
    EXPECT_EQ(kelo_ms_to_ticks(250), 250U);
}

TEST(KernelState, InATaskMaskedInterruptsCount) {
    bool running = false;
    bool masked = false;
    bool in_interrupt = false;
    kernel_fixture::run([&] {
        running = kelo_kernel_is_running();
        cpu_irq_disable();
        masked = kelo_kernel_is_irq_or_masked();
        cpu_irq_enable();
        kernel_fixture::interrupt([&] { in_interrupt = kelo_kernel_is_irq_or_masked(); });
    });
    EXPECT_TRUE(running);
    EXPECT_TRUE(masked);
    EXPECT_TRUE(in_interrupt);
}

struct DelayCase {
    uint32_t milliseconds;
    uint32_t ticks;
};

class DelayInAThread : public testing::TestWithParam<DelayCase> {};

TEST_P(DelayInAThread, SleepsOneTickMore) {
    uint32_t elapsed = 0;
    kernel_fixture::run([&] {
        uint32_t start = kelo_get_tick();
        kelo_delay_ms(GetParam().milliseconds);
        elapsed = kelo_get_tick() - start;
    });
    EXPECT_EQ(elapsed, GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Durations, DelayInAThread,
                         testing::Values(DelayCase{0, 0}, DelayCase{1, 2}, DelayCase{10, 11}, DelayCase{1500, 1501}));

TEST(Delay, ZeroInAThreadYieldsToAnEqualPriority) {
    bool peer_ran = false;
    kernel_fixture::run([&] {
        kernel_fixture::spawn("Peer", 16, [&] { peer_ran = true; });
        kelo_delay_ms(0);
        EXPECT_TRUE(peer_ran);
    });
}

TEST(Delay, BeforeTheSchedulerSpinWaits) {
    kelo_hal_cortex_init_early(); // the cycle counter runs from here, as at boot
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    uint64_t start = rtos_host_time_ns();
    kelo_delay_ms(0);
    EXPECT_EQ(rtos_host_time_ns(), start);
    kelo_delay_ms(200);
    uint64_t spent = rtos_host_time_ns() - start;
    // The spin counts whole cycles of the 4 MHz start-up clock: it may end up to one cycle (250 ns)
    // before 200 ms of simulated time, depending on where in a cycle it began.
    EXPECT_GE(spent, 200'000'000U - 250U);
    EXPECT_LT(spent, 201'000'000U);
}

TEST(Delay, TickDelayInAnInterruptIsACheckFailure) {
    EXPECT_EXIT(kernel_fixture::run([] { kernel_fixture::interrupt([] { kelo_delay_tick(1); }); }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

struct InterruptState {
    bool primask;
    uint32_t basepri;
    bool operator==(const InterruptState&) const = default;
};

InterruptState interrupt_state() {
    return {cpu_irq_is_disabled(), cpu_basepri_get()};
}

// Enters twice (nested) and checks that the section excluded interrupts and left everything as found.
void expect_critical_section_restores() {
    const InterruptState before = interrupt_state();
    __KeloCriticalInfo outer = __kelo_critical_enter();
    InterruptState inside = interrupt_state();
    EXPECT_TRUE(inside.primask || inside.basepri == 0x50U);
    __KeloCriticalInfo inner = __kelo_critical_enter();
    __kelo_critical_exit(inner);
    EXPECT_EQ(interrupt_state(), inside);
    __kelo_critical_exit(outer);
    EXPECT_EQ(interrupt_state(), before);
}

TEST(CriticalSection, BeforeTheScheduler) {
    expect_critical_section_restores();
    cpu_irq_disable();
    expect_critical_section_restores();
    cpu_irq_enable();
}

TEST(CriticalSection, InATask) {
    kernel_fixture::run([] {
        expect_critical_section_restores();
        cpu_irq_disable();
        expect_critical_section_restores();
        cpu_irq_enable();
    });
}

TEST(CriticalSection, InAnInterrupt) {
    kernel_fixture::run([] { kernel_fixture::interrupt([] { expect_critical_section_restores(); }); });
}

} // namespace
