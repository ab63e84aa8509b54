// Simulated time begins at 0 whatever wall time the process spent before it: a run's ticks, time-outs
// and alarms come out the same on an idle and on a busy machine.
#include "rtos.h"
#include "rtos_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_seen;

void seen(const char* what) {
    g_seen.push_back(std::string(what) + " at " + std::to_string(rtos_host_time_ns()) + " ns, tick " +
                     std::to_string(rtos_tick_count_from_isr()));
}

void alarm_fired(void*) { seen("alarm"); }

RtosTask g_task;
uint32_t g_stack[256];

void task(void*) {
    seen("task starts");
    rtos_task_delay(10);
    seen("task wakes");
    rtos_scheduler_end();
}

TEST(TimeStart, SimulatedTimeStartsAtZeroAfterTheHostSpentTime) {
    for (RtosHostTimeMode mode : {RtosHostTimeVirtual, RtosHostTimeStepped}) {
        SCOPED_TRACE(mode == RtosHostTimeVirtual ? "virtual" : "stepped");
        rtos_host_set_time_mode(RtosHostTimeReal);  // as a process starts
        g_seen.clear();
        // The process clock runs, and the host is busy for a while before the device's clock starts
        // (loading models, on a loaded machine).
        (void)rtos_host_time_ns();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        rtos_host_set_time_mode(mode);
        EXPECT_EQ(rtos_host_time_ns(), 0u);
        rtos_host_alarm_add(5000000, alarm_fired, nullptr);
        if (mode == RtosHostTimeStepped) rtos_host_step_limit_set(20000000);
        rtos_task_create_static(task, "timed", 256, nullptr, 10, g_stack, &g_task);
        rtos_scheduler_start();
        const std::vector<std::string> expected = {
            "task starts at 0 ns, tick 0",
            "alarm at 5000000 ns, tick 5",
            "task wakes at 10000000 ns, tick 10",
        };
        EXPECT_EQ(g_seen, expected);
    }
}

}  // namespace
