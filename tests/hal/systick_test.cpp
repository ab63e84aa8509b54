// The tick comes the device's way: the core's SysTick exception, the board's SysTick vector and the
// kernel's tick handler, with virtual time still jumping over idle periods.
#include <kelo_hal_clock.h>
#include <kelo_hal_os.h>
#include <kelo_hal_power.h>
#include <kelo_kernel.h>

#include "hal_fixture.h"

extern "C" void KeloSysTick_Handler(void);

namespace {

int g_exceptions = 0;

void counting_vector() {
    g_exceptions++;
    KeloSysTick_Handler();
}

TEST(SysTick, EachExceptionRunsTheKernelTickThroughTheBoardVector) {
    struct Case {
        const char* name;
        bool insomnia;
        uint32_t delay_ms;
        int min_exceptions;
        int max_exceptions;
    };
    const Case cases[] = {
        // An idle CPU sleeps through to the task's time-out: one exception counts all the ticks.
        {"idle jumps", false, 1000, 1, 2},
        // Insomnia: the idle thread waits for each interrupt, so every tick comes on its own.
        {"insomnia held", true, 50, 45, 52},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t ticks = 0;
        hal_test::boot_early();
        hal_test::run_in_thread([&] {
            kelo_hal_clock_init();
            chip_core_set_systick_vector(counting_vector);
            if(c.insomnia) kelo_hal_power_insomnia_enter();
            uint32_t before = kelo_get_tick();
            g_exceptions = 0;
            kelo_delay_ms(c.delay_ms);
            ticks = kelo_get_tick() - before;
            if(c.insomnia) kelo_hal_power_insomnia_exit();
        });
        EXPECT_GE(ticks, c.delay_ms);
        EXPECT_LE(ticks, c.delay_ms + 2);
        EXPECT_GE(g_exceptions, c.min_exceptions);
        EXPECT_LE(g_exceptions, c.max_exceptions);
    }
}

uint32_t g_ticks_at_alarm = 0;

void alarm_restores_the_tick(void*) {
    g_ticks_at_alarm = rtos_tick_count_from_isr();
    chip_reg_set_bits(&CHIP_SYSTICK->CTRL, CHIP_SYSTICK_CTRL_TICKINT);
}

TEST(SysTick, WithoutItsInterruptNoTimeOutEnds) {
    hal_test::boot_early();
    uint32_t before = 0, after = 0;
    uint64_t waited_ns = 0;
    hal_test::run_in_thread([&] {
        kelo_hal_clock_init();
        before = kelo_get_tick();
        uint64_t start = rtos_host_time_ns();
        chip_reg_clear_bits(&CHIP_SYSTICK->CTRL, CHIP_SYSTICK_CTRL_TICKINT);
        rtos_host_alarm_add(start + 20000000, alarm_restores_the_tick, nullptr);
        kelo_delay_ms(5); // ends only once the alarm has switched the tick back on
        after = kelo_get_tick();
        waited_ns = rtos_host_time_ns() - start;
    });
    EXPECT_EQ(g_ticks_at_alarm, before);
    EXPECT_GE(waited_ns, 20000000u);
    EXPECT_GE(after - before, 20u);
}

TEST(SysTick, BeforeTheSchedulerTheTickReachesNoKernel) {
    hal_test::boot_early();
    kelo_hal_os_tick(); // the early 1 kHz SysTick: harmless
    EXPECT_EQ(rtos_scheduler_state(), RtosSchedulerNotStarted);
}

} // namespace
