// CPU load per task between two enumerations, and tasks that vanish between them.
#include "firmware_fixture.h"

#include <kelo_kernel.h>
#include <kelo_thread.h>
#include <kelo_thread_list.h>

#include <gtest/gtest.h>

#include <cpu.h>
#include <string>

namespace {

bool has_task(KeloThreadList* list, const std::string& name) {
    for (size_t i = 0; i < kelo_thread_list_size(list); i++) {
        if (name == kelo_thread_list_get_at(list, i)->name) return true;
    }
    return false;
}

TEST(ThreadList, LoadsAddUpAndEndedThreadsDisappear) {
    firmware_fixture::run([] {
        KeloThreadList* list = kelo_thread_list_alloc();
        kelo_delay_ms(2);  // the idle task has run: its counter is not 0 at the first enumeration
        KeloThread* worker = kelo_thread_alloc_ex(
            "Worker", 2048,
            [](void*) -> int32_t {
                for (int i = 0; i < 50; i++) cpu_spin(100000);  // 5 ms of work
                return 0;
            },
            nullptr);
        kelo_thread_start(worker);  // higher than nothing: runs when the test thread sleeps
        kelo_thread_set_current_priority(KeloThreadPriorityHigh);
        kelo_thread_enumerate(list);
        EXPECT_TRUE(has_task(list, "Worker"));
        EXPECT_TRUE(has_task(list, "IDLE"));
        for (size_t i = 0; i < kelo_thread_list_size(list); i++) {
            EXPECT_EQ(kelo_thread_list_get_at(list, i)->cpu, 0.0f) << kelo_thread_list_get_at(list, i)->name;
        }
        kelo_delay_ms(20);  // the worker runs 5 ms, ends and is removed; the idle task has the rest
        kelo_thread_enumerate(list);
        EXPECT_FALSE(has_task(list, "Worker"));
        float total = 0;
        for (size_t i = 0; i < kelo_thread_list_size(list); i++) total += kelo_thread_list_get_at(list, i)->cpu;
        EXPECT_GT(total, 60.0f);  // the worker's share left with it
        EXPECT_LE(total, 100.5f);
        EXPECT_EQ(kelo_thread_list_get_isr_time(list), 0.0f);
        kelo_delay_ms(20);  // an interval in which every task stays: the loads add up to the whole
        kelo_thread_enumerate(list);
        total = 0;
        for (size_t i = 0; i < kelo_thread_list_size(list); i++) total += kelo_thread_list_get_at(list, i)->cpu;
        EXPECT_NEAR(total, 100.0f, 1.0f);
        kelo_thread_join(worker);
        kelo_thread_free(worker);
        kelo_thread_list_free(list);
    });
}

TEST(ThreadList, StateNames) {
    const char* expected[] = {"Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid", "?"};
    for (uint32_t s = 0; s < 7; s++) EXPECT_STREQ(kelo_thread_state_name(s), expected[s]);
}

}  // namespace
