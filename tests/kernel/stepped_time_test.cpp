// Stepped time: simulated time goes no further than the step limit, and host calls run only where the
// CPU pauses at it.
#include "rtos.h"
#include "rtos_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_log;

void note(const char* what) {
    g_log.push_back(std::string(what) + " at " + std::to_string(rtos_host_time_ns() / 1000000) + " ms");
}

void second_call(void*) {
    note("second call");
    rtos_host_step_limit_set(20000000);
}

void first_call(void*) {
    note("first call");
    rtos_host_step_limit_set(5000000);
    rtos_host_call(second_call, nullptr);  // posted during a pause: it waits for the next one
}

void task_call(void*) { note("task's call"); }

RtosTask g_task;
uint32_t g_stack[256];

void task(void*) {
    rtos_host_call(task_call, nullptr);  // the CPU is busy: the call waits for the pause
    note("task delays");
    rtos_task_delay(10);
    note("task wakes");
    rtos_scheduler_end();
}

TEST(SteppedTime, TimeStopsAtTheLimitAndHostCallsRunOnlyInThePause) {
    g_log.clear();
    rtos_host_set_time_mode(RtosHostTimeStepped);
    rtos_host_call(first_call, nullptr);
    rtos_task_create_static(task, "stepped", 256, nullptr, 10, g_stack, &g_task);
    rtos_scheduler_start();
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    const std::vector<std::string> expected = {
        "task delays at 0 ms", "first call at 0 ms",  "task's call at 0 ms",
        "second call at 5 ms", "task wakes at 10 ms",
    };
    EXPECT_EQ(g_log, expected);
}

}  // namespace

namespace {

void limit_20ms(void*) { rtos_host_step_limit_set(20000000); }

void waiting_call(void*) {
    note("waiting call");
    rtos_host_step_limit_set(40000000);
}

void call_at_once(void*) { note("call at once"); }

void busy_task(void*) {
    rtos_task_delay(1);  // past the first pause: time now runs towards the limit
    rtos_host_call(waiting_call, nullptr);
    rtos_host_call_at_once(call_at_once, nullptr);
    rtos_task_delay(10);
    note("task wakes");
    rtos_task_delay(20);
    note("task wakes again");
    rtos_scheduler_end();
}

TEST(SteppedTime, ACallAtOnceRunsWhileTimeRunsTowardsTheLimit) {
    g_log.clear();
    rtos_host_set_time_mode(RtosHostTimeStepped);
    rtos_host_call(limit_20ms, nullptr);
    rtos_task_create_static(busy_task, "stepped", 256, nullptr, 10, g_stack, &g_task);
    rtos_scheduler_start();
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    const std::vector<std::string> expected = {
        "call at once at 1 ms",
        "task wakes at 11 ms",
        "waiting call at 20 ms",
        "task wakes again at 31 ms",
    };
    EXPECT_EQ(g_log, expected);
}

}  // namespace
