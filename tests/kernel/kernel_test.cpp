// Scheduling, inheritance, deletion, interrupts, timers, virtual time and deadlock detection of the
// host kernel, without the firmware above it.
#include "cpu.h"
#include "rtos.h"
#include "rtos_host.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <xmmintrin.h>

#if defined(__SANITIZE_ADDRESS__)
#define KERNEL_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNEL_TEST_LSAN 1
#endif
#endif
#ifdef KERNEL_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The idle task's passes: how often the CPU went idle, whatever the host's speed.
uint64_t idle_hook_passes = 0;
extern "C" void rtos_idle_hook(void) { idle_hook_passes++; }

namespace {

struct TaskSlot {
    RtosTask tcb;
    uint32_t stack[256];
    std::function<void()> body;
};

void trampoline(void* arg) {
    auto* slot = static_cast<TaskSlot*>(arg);
    slot->body();
    rtos_task_suspend(nullptr);
}

RtosTask* spawn(TaskSlot& slot, const char* name, uint32_t priority, std::function<void()> body) {
    slot.body = std::move(body);
    return rtos_task_create_static(trampoline, name, 256, &slot, priority, slot.stack, &slot.tcb);
}

// Runs `body` in a task of priority 10 on a fresh scheduler in virtual time and returns after it ended.
void run_kernel(std::function<void()> body) {
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    static TaskSlot main_slot;
    spawn(main_slot, "main", 10, [&] {
        body();
        rtos_scheduler_end();
    });
    rtos_scheduler_start();
}

class Kernel : public ::testing::Test {};

TEST_F(Kernel, PreemptsOnlyForHigherPriority) {
    struct Case {
        uint32_t other_priority;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {11, {"other", "creator"}},  // higher: runs at once
        {10, {"creator", "other"}},  // equal: waits for the creator to block
        {9, {"creator", "other"}},   // lower: waits too
    };
    for (const Case& c : cases) {
        std::vector<std::string> order;
        static TaskSlot other;
        run_kernel([&] {
            spawn(other, "other", c.other_priority, [&] { order.push_back("other"); });
            order.push_back("creator");
            rtos_task_delay(1);
        });
        EXPECT_EQ(order, c.expected) << "other priority " << c.other_priority;
    }
}

TEST_F(Kernel, EqualPrioritiesTakeTurnsOnYield) {
    std::vector<int> order;
    static TaskSlot a, b;
    run_kernel([&] {
        spawn(a, "a", 5, [&] {
            for (int i = 0; i < 3; i++) {
                order.push_back(1);
                rtos_yield();
            }
        });
        spawn(b, "b", 5, [&] {
            for (int i = 0; i < 3; i++) {
                order.push_back(2);
                rtos_yield();
            }
        });
        rtos_task_delay(10);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 1, 2}));
}

TEST_F(Kernel, PriorityInheritanceRaisesAndDropsTheHolder) {
    static RtosMutex mutex_storage;
    static TaskSlot low, high;
    struct Case {
        const char* name;
        uint32_t high_timeout;
        bool high_gets_it;
    };
    const Case cases[] = {{"dropped on give", RTOS_WAIT_FOREVER, true}, {"dropped on waiter time-out", 5, false}};
    for (const Case& c : cases) {
        uint32_t raised = 0, after = 0;
        bool high_got = false;
        run_kernel([&] {
            RtosMutex* m = rtos_mutex_create_static(false, &mutex_storage);
            RtosTask* low_task = spawn(low, "low", 3, [&] {
                rtos_mutex_take(m, RTOS_WAIT_FOREVER);
                rtos_task_delay(2);  // the high task blocks on the mutex meanwhile
                raised = rtos_task_priority_get(nullptr);
                rtos_task_delay(10);  // past the high task's time-out in the second case
                rtos_mutex_give(m);
                after = rtos_task_priority_get(nullptr);
            });
            rtos_task_delay(1);
            spawn(high, "high", 8, [&] { high_got = rtos_mutex_take(m, c.high_timeout); });
            rtos_task_delay(30);
            (void)low_task;
            rtos_mutex_delete(m);
        });
        EXPECT_EQ(raised, 8u) << c.name;
        EXPECT_EQ(after, 3u) << c.name;
        EXPECT_EQ(high_got, c.high_gets_it) << c.name;
    }
}

TEST_F(Kernel, InheritedPriorityDropsWhenTheWaiterGivesUp) {
    static RtosMutex mutex_storage;
    static TaskSlot low, high;
    uint32_t during = 0, after_timeout = 0;
    run_kernel([&] {
        RtosMutex* m = rtos_mutex_create_static(false, &mutex_storage);
        spawn(low, "low", 3, [&] {
            rtos_mutex_take(m, RTOS_WAIT_FOREVER);
            rtos_task_delay(2);
            during = rtos_task_priority_get(nullptr);
            rtos_task_delay(10);
            after_timeout = rtos_task_priority_get(nullptr);
            rtos_mutex_give(m);
        });
        rtos_task_delay(1);
        spawn(high, "high", 8, [&] { EXPECT_FALSE(rtos_mutex_take(m, 5)); });
        rtos_task_delay(30);
        rtos_mutex_delete(m);
    });
    EXPECT_EQ(during, 8u);
    EXPECT_EQ(after_timeout, 3u);
}

TEST_F(Kernel, PriorityInheritancePassesAlongAChain) {
    // H waits on m1 held by M, M waits on m2 held by L; a busy task between them must not starve H.
    static RtosMutex m1_storage, m2_storage;
    static TaskSlot low, mid, high, busy;
    uint32_t low_raised = 0, low_after = 0, mid_after = 0;
    uint32_t high_got_at = 0;
    run_kernel([&] {
        RtosMutex* m1 = rtos_mutex_create_static(false, &m1_storage);
        RtosMutex* m2 = rtos_mutex_create_static(false, &m2_storage);
        uint32_t start = rtos_tick_count();
        spawn(low, "low", 3, [&] {
            rtos_mutex_take(m2, RTOS_WAIT_FOREVER);
            rtos_task_delay(5);
            low_raised = rtos_task_priority_get(nullptr);
            rtos_mutex_give(m2);
            low_after = rtos_task_priority_get(nullptr);
        });
        rtos_task_delay(1);
        spawn(mid, "mid", 5, [&] {
            rtos_mutex_take(m1, RTOS_WAIT_FOREVER);
            rtos_mutex_take(m2, RTOS_WAIT_FOREVER);
            rtos_mutex_give(m2);
            rtos_mutex_give(m1);
            mid_after = rtos_task_priority_get(nullptr);
        });
        rtos_task_delay(1);
        spawn(high, "high", 8, [&] {
            rtos_mutex_take(m1, RTOS_WAIT_FOREVER);
            high_got_at = rtos_tick_count() - start;
            rtos_mutex_give(m1);
        });
        spawn(busy, "busy", 6, [] {
            for (int i = 0; i < 500; i++) cpu_spin(100000);  // 50 ms without blocking
        });
        rtos_task_delay(100);
        rtos_mutex_delete(m1);
        rtos_mutex_delete(m2);
    });
    EXPECT_EQ(low_raised, 8u);
    EXPECT_EQ(low_after, 3u);
    EXPECT_EQ(mid_after, 5u);
    EXPECT_GT(high_got_at, 0u);
    EXPECT_LT(high_got_at, 10u) << "the busy task ran before the chain's end gave the mutex";
}

TEST_F(Kernel, InheritedPriorityDropsWhenTheWaiterLeaves) {
    static RtosMutex m1_storage, m2_storage;
    static TaskSlot low, mid, high;
    struct Case {
        const char* name;
        void (*leave)(RtosTask*);
    };
    const Case cases[] = {
        {"waiter deleted", [](RtosTask* t) { rtos_task_delete(t); }},
        {"waiter suspended", [](RtosTask* t) { rtos_task_suspend(t); }},
    };
    for (const Case& c : cases) {
        uint32_t low_raised = 0, mid_raised = 0, low_after = 0, mid_after = 0;
        run_kernel([&] {
            RtosMutex* m1 = rtos_mutex_create_static(false, &m1_storage);
            RtosMutex* m2 = rtos_mutex_create_static(false, &m2_storage);
            RtosTask* low_task = spawn(low, "low", 3, [&] {
                rtos_mutex_take(m2, RTOS_WAIT_FOREVER);
                rtos_task_delay(20);
                rtos_mutex_give(m2);
            });
            rtos_task_delay(1);
            RtosTask* mid_task = spawn(mid, "mid", 5, [&] {
                rtos_mutex_take(m1, RTOS_WAIT_FOREVER);
                rtos_mutex_take(m2, RTOS_WAIT_FOREVER);
                rtos_mutex_give(m2);
                rtos_mutex_give(m1);
            });
            rtos_task_delay(1);
            RtosTask* high_task = spawn(high, "high", 8, [&] { rtos_mutex_take(m1, RTOS_WAIT_FOREVER); });
            rtos_task_delay(1);
            low_raised = rtos_task_priority_get(low_task);
            mid_raised = rtos_task_priority_get(mid_task);
            c.leave(high_task);
            low_after = rtos_task_priority_get(low_task);
            mid_after = rtos_task_priority_get(mid_task);
            rtos_task_delay(30);
            rtos_mutex_delete(m1);
            rtos_mutex_delete(m2);
        });
        EXPECT_EQ(low_raised, 8u) << c.name;
        EXPECT_EQ(mid_raised, 8u) << c.name;
        EXPECT_EQ(low_after, 5u) << c.name;  // still raised by the middle task, which keeps waiting
        EXPECT_EQ(mid_after, 5u) << c.name;
    }
}

TEST_F(Kernel, SchedulerResumeReportsTheSwitch) {
    static TaskSlot other;
    struct Case {
        const char* name;
        uint32_t other_priority;
        bool switched;
    };
    const Case cases[] = {{"higher task readied", 12, true}, {"lower task readied", 5, false}};
    for (const Case& c : cases) {
        bool resumed = !c.switched;
        std::vector<std::string> order;
        run_kernel([&] {
            rtos_scheduler_suspend();
            spawn(other, "other", c.other_priority, [&] { order.push_back("other"); });
            order.push_back("suspended");
            resumed = rtos_scheduler_resume();
            order.push_back("resumed");
            rtos_task_delay(1);
        });
        EXPECT_EQ(resumed, c.switched) << c.name;
        EXPECT_EQ(order.front(), "suspended") << c.name;
    }
}

TEST_F(Kernel, DeletesTasksInAnyState) {
    static TaskSlot victim;
    static RtosSemaphore sem_storage;
    struct Case {
        const char* state;
        std::function<void(RtosSemaphore*)> body;
        RtosTaskState expected_before;
    };
    const Case cases[] = {
        {"ready", [](RtosSemaphore*) {}, RtosTaskStateReady},
        {"blocked", [](RtosSemaphore* s) { rtos_semaphore_take(s, RTOS_WAIT_FOREVER); }, RtosTaskStateBlocked},
        {"suspended", [](RtosSemaphore*) { rtos_task_suspend(nullptr); }, RtosTaskStateSuspended},
    };
    for (const Case& c : cases) {
        bool ran_after = false;
        RtosTaskState before = RtosTaskStateInvalid, gone = RtosTaskStateInvalid;
        run_kernel([&] {
            RtosSemaphore* sem = rtos_semaphore_create_static(1, 0, &sem_storage);
            // Ready: created at a lower priority, so it never ran.
            uint32_t prio = c.expected_before == RtosTaskStateReady ? 5 : 12;
            RtosTask* t = spawn(victim, "victim", prio, [&, sem] {
                c.body(sem);
                ran_after = true;
            });
            before = rtos_task_state(t);
            rtos_task_delete(t);
            gone = rtos_task_state(t);
            rtos_semaphore_give(sem);
            rtos_task_delay(5);
            rtos_semaphore_delete(sem);
        });
        EXPECT_EQ(before, c.expected_before) << c.state;
        EXPECT_EQ(gone, RtosTaskStateDeleted) << c.state;
        EXPECT_FALSE(ran_after) << c.state;
    }
}

RtosSemaphore* g_irq_sem;
void irq_handler() {
    bool woken = false;
    rtos_semaphore_give_from_isr(g_irq_sem, &woken);
    rtos_yield_from_isr(woken);
}

TEST_F(Kernel, InterruptWakesHigherTaskAtHandlerExit) {
    static RtosSemaphore sem_storage;
    static TaskSlot waiter;
    std::vector<std::string> order;
    run_kernel([&] {
        g_irq_sem = rtos_semaphore_create_static(1, 0, &sem_storage);
        spawn(waiter, "waiter", 12, [&] {
            rtos_semaphore_take(g_irq_sem, RTOS_WAIT_FOREVER);
            order.push_back("woken task");
        });
        cpu_irq_set_handler(40, irq_handler);
        cpu_irq_set_priority(40, 0x60);
        cpu_irq_set_enabled(40, true);
        cpu_irq_pend(40);
        order.push_back("before poll");
        cpu_poll();  // delivery point: the handler runs, then the woken task before we continue
        order.push_back("interrupted task");
        rtos_semaphore_delete(g_irq_sem);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"before poll", "woken task", "interrupted task"}));
}

TEST_F(Kernel, MaskedInterruptWaitsUntilUnmasked) {
    int count = 0;
    static int* counter;
    counter = &count;
    run_kernel([&] {
        cpu_irq_set_handler(41, [] { (*counter)++; });
        cpu_irq_set_priority(41, 0x60);
        cpu_irq_set_enabled(41, true);
        rtos_critical_enter();  // BASEPRI 0x50 holds off priority 0x60
        cpu_irq_pend(41);
        cpu_poll();
        EXPECT_EQ(count, 0);
        rtos_critical_exit();
        EXPECT_EQ(count, 1);
    });
}

TEST_F(Kernel, TimerCallbacksRunOnlyWhenHigherTasksBlock) {
    static RtosTimer timer_storage;
    static std::vector<std::string>* log;
    std::vector<std::string> order;
    log = &order;
    run_kernel([&] {
        RtosTimer* t = rtos_timer_create_static(
            "t", 1, false, nullptr, [](RtosTimer*) { log->push_back("callback"); }, &timer_storage);
        rtos_timer_start(t, RTOS_WAIT_FOREVER);
        // Time passes while this task spins, but the timer task may not run until it blocks.
        for (int i = 0; i < 100; i++) cpu_spin(100000);
        order.push_back("spun 10 ms");
        rtos_task_delay(5);  // the timer task takes the start now; the callback is due 1 tick later
        order.push_back("after block");
        rtos_timer_delete(t, RTOS_WAIT_FOREVER);
        rtos_task_delay(1);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"spun 10 ms", "callback", "after block"}));
}

TEST_F(Kernel, VirtualTimeJumpsLongDelays) {
    uint32_t ticks_before = 0, ticks_after = 0;
    uint64_t idle_passes = 0;
    run_kernel([&] {
        ticks_before = rtos_tick_count();
        uint64_t passes_before = idle_hook_passes;
        rtos_task_delay(25 * 60 * 1000);
        idle_passes = idle_hook_passes - passes_before;
        ticks_after = rtos_tick_count();
    });
    EXPECT_EQ(ticks_after - ticks_before, 25u * 60 * 1000);
    // One jump to the deadline, not an idle pass for each of the 1.5 million ticks.
    EXPECT_LT(idle_passes, 100u);
}

// The kernel keeps the earliest time-out of the blocked tasks: however the earliest wait ends (its own
// time-out, a signal, a deletion, a suspension), the later ones still fall due at their own ticks, and
// so does a shorter one that starts after the earliest was known.
TEST_F(Kernel, TimeOutsFallDueAtTheirTicksWhateverEndsTheEarlierWait) {
    static TaskSlot early, late, later_start;
    static RtosSemaphore early_sem_storage, late_sem_storage;
    enum class End { TimeOut, Signal, Delete, Suspend };
    for (End end : {End::TimeOut, End::Signal, End::Delete, End::Suspend}) {
        uint32_t late_woke = 0, later_start_woke = 0;
        bool late_timed_out = false;
        run_kernel([&] {
            RtosSemaphore* early_sem = rtos_semaphore_create_static(1, 0, &early_sem_storage);
            RtosSemaphore* late_sem = rtos_semaphore_create_static(1, 0, &late_sem_storage);
            const uint32_t start = rtos_tick_count();
            RtosTask* e = spawn(early, "early", 12, [=] { rtos_semaphore_take(early_sem, 10); });
            spawn(late, "late", 12, [&, late_sem] {
                late_timed_out = !rtos_semaphore_take(late_sem, 30);
                late_woke = rtos_tick_count() - start;
            });
            rtos_task_delay(2);
            if (end == End::Signal) rtos_semaphore_give(early_sem);
            if (end == End::Delete) rtos_task_delete(e);
            if (end == End::Suspend) rtos_task_suspend(e);
            spawn(later_start, "later start", 12, [&] {
                rtos_task_delay(5);
                later_start_woke = rtos_tick_count() - start;
            });
            rtos_task_delay(40);
            rtos_semaphore_delete(early_sem);
            rtos_semaphore_delete(late_sem);
        });
        EXPECT_TRUE(late_timed_out) << static_cast<int>(end);
        EXPECT_EQ(late_woke, 30u) << static_cast<int>(end);
        EXPECT_EQ(later_start_woke, 7u) << static_cast<int>(end);
    }
}

// As on the chip, a call pended before the scheduler starts (a host call at the first pause, say) waits in
// the timer task's queue and runs once that task does.
TEST_F(Kernel, ACallPendedBeforeTheSchedulerStartsRunsInTheTimerTask) {
    static std::string ran_in;
    ran_in.clear();
    ASSERT_TRUE(rtos_timer_pend_call_from_isr(
        [](void*, uint32_t value) { ran_in = std::string(rtos_task_name(nullptr)) + " " + std::to_string(value); },
        nullptr, 7, nullptr));
    run_kernel([&] { rtos_task_delay(1); });
    EXPECT_EQ(ran_in, "Tmr Svc 7");
}

TEST_F(Kernel, DeadlockIsReportedWithEachTask) {
    EXPECT_EXIT(
        {
            static RtosQueue q;
            static uint8_t buf[4];
            run_kernel([&] {
                rtos_queue_create_static(1, 4, buf, &q);
                rtos_host_name_object(&q, "input queue");
                uint8_t item[4];
                rtos_queue_receive(&q, item, RTOS_WAIT_FOREVER);
            });
        },
        testing::ExitedWithCode(RtosHostExitDeadlock), "deadlock.*\n.*main: blocked on queue receive \"input queue\"");
}

// A handler that ends the run never returns into the idle task, whose stack is gone afterwards: nothing
// of the report may be left behind on it.
TEST_F(Kernel, DeadlockHandlerThatEndsTheRunLeaksNothing) {
#ifndef KERNEL_TEST_LSAN
    GTEST_SKIP() << "needs the sanitize build's leak checker";
#else
    EXPECT_EXIT(
        {
            static std::string seen;
            rtos_host_set_deadlock_handler(
                [](const char* report, void*) {
                    seen = report;
                    rtos_scheduler_end();
                },
                nullptr);
            static RtosSemaphore never;
            run_kernel([&] {
                rtos_semaphore_create_static(1, 0, &never);
                rtos_semaphore_take(&never, RTOS_WAIT_FOREVER);
            });
            rtos_host_set_deadlock_handler(nullptr, nullptr);
            if (seen.find("main: blocked on") == std::string::npos) _exit(2);
            _exit(__lsan_do_recoverable_leak_check() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
#endif
}

TEST_F(Kernel, HostAlarmsFireInDeadlineOrderWhileTasksSleep) {
    static std::vector<std::string>* log;
    std::vector<std::string> order;
    log = &order;
    auto note = [](void* text) { log->push_back(static_cast<const char*>(text)); };
    run_kernel([&] {
        uint64_t now = rtos_host_time_ns();
        rtos_host_alarm_add(now + 3000000, note, const_cast<char*>("3 ms"));
        rtos_host_alarm_add(now + 1500000, note, const_cast<char*>("1.5 ms"));
        uint32_t cancelled = rtos_host_alarm_add(now + 2000000, note, const_cast<char*>("cancelled"));
        rtos_host_alarm_cancel(cancelled);
        rtos_task_delay(10);
        order.push_back("task");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"1.5 ms", "3 ms", "task"}));
}

// Fills `bytes` of the stack below this frame with non-zero bytes, the way deep calls would.
__attribute__((noinline)) void use_stack(size_t bytes) {
    volatile uint8_t* area = static_cast<volatile uint8_t*>(__builtin_alloca(bytes));
    for (size_t i = 0; i < bytes; i++) area[i] = 0x5a;
}

// Every task runs on the thread that started the scheduler, the CPU's; a host thread beside it is not
// the CPU, and once the scheduler has ended any thread is.
TEST_F(Kernel, TasksRunOnTheThreadThatStartedTheScheduler) {
    static TaskSlot other;
    pthread_t starter{};
    bool on_starter = true, cpu_in_tasks = true, cpu_beside = true;
    auto look = [&] {
        on_starter = on_starter && pthread_equal(pthread_self(), starter);
        cpu_in_tasks = cpu_in_tasks && cpu_is_current_thread();
    };
    std::thread cpu([&] {
        starter = pthread_self();
        run_kernel([&] {
            spawn(other, "other", 11, look);  // runs at once, then suspends
            look();
            std::thread beside([&] {
                cpu_beside = cpu_is_current_thread();
                rtos_host_no_switch_enter();  // beside the CPU: holds nothing off
            });
            beside.join();
            rtos_task_delay(1);
            look();
        });
    });
    cpu.join();
    EXPECT_TRUE(on_starter);
    EXPECT_TRUE(cpu_in_tasks);
    EXPECT_FALSE(cpu_beside);
    EXPECT_TRUE(cpu_is_current_thread());
}

// Kilobytes of address space the process has mapped.
long mapped_kib() {
    FILE* f = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f && fgets(line, sizeof(line), f)) {
        if (sscanf(line, "VmSize: %ld kB", &kib) == 1) break;
    }
    if (f) fclose(f);
    return kib;
}

// Blocks for ever a few frames deep, with locals of its own (the sanitizers' red zones stay behind on a
// stack whose frames never return).
__attribute__((noinline)) void wait_deep(RtosSemaphore* sem, int depth) {
    volatile char local[512];
    local[0] = static_cast<char>(depth);
    if (depth > 0) {
        wait_deep(sem, depth - 1);
    } else {
        rtos_semaphore_take(sem, RTOS_WAIT_FOREVER);
    }
    (void)local[0];
}

// A task that deletes itself and a blocked task deleted by another never run again, and the stacks of
// deleted tasks go back to the host: many rounds map no more than a few stacks' worth.
TEST_F(Kernel, DeletedTasksNeverRunAgainAndGiveTheirStacksBack) {
    static TaskSlot self_deleting, blocked;
    static RtosSemaphore sem_storage;
    constexpr int kRounds = 300;
    int self_ran_on = 0, blocked_ran_on = 0, rounds = 0;
    long kib_before = 0, kib_after = 0;
    uint32_t tasks_before = 0, tasks_after = 0;
    run_kernel([&] {
        RtosSemaphore* sem = rtos_semaphore_create_static(1, 0, &sem_storage);
        tasks_before = rtos_task_count();
        for (int round = 0; round < kRounds; round++) {
            if (round == 1) kib_before = mapped_kib();  // after the first round's mappings
            spawn(self_deleting, "self", 11, [&] {
                use_stack(64 * 1024);
                rtos_task_delete(nullptr);
                self_ran_on++;
            });
            RtosTask* b = spawn(blocked, "blocked", 11, [&, sem] {
                wait_deep(sem, 8);
                blocked_ran_on++;
            });
            EXPECT_EQ(rtos_task_state(b), RtosTaskStateBlocked);
            rtos_task_delete(b);
            rtos_semaphore_give(sem);  // nobody waits any more: the count stays
            EXPECT_TRUE(rtos_semaphore_take(sem, 0));
            rtos_task_delay(1);
            rounds++;
        }
        kib_after = mapped_kib();
        tasks_after = rtos_task_count();
        rtos_semaphore_delete(sem);
    });
    EXPECT_EQ(rounds, kRounds);
    EXPECT_EQ(self_ran_on, 0);
    EXPECT_EQ(blocked_ran_on, 0);
    EXPECT_EQ(tasks_after, tasks_before);
    EXPECT_LT(kib_after - kib_before, 32 * 1024) << "stacks of deleted tasks stay mapped";
}

// A task's errno and floating-point modes (rounding: MXCSR and the x87 control word) are its own, as
// on a host thread of its own.
TEST_F(Kernel, EachTaskKeepsItsErrnoAndRoundingMode) {
    static TaskSlot a, b;
    struct Seen {
        int errno_value;
        int rounding;      // the x87 unit's
        int sse_rounding;  // MXCSR's, in the x87 control word's encoding
    };
    std::vector<Seen> seen_a, seen_b;
    auto body = [](int my_errno, int my_rounding, std::vector<Seen>* seen) {
        errno = my_errno;
        fesetround(my_rounding);
        for (int i = 0; i < 3; i++) {
            rtos_yield();
            seen->push_back({errno, fegetround(), static_cast<int>((_mm_getcsr() >> 13) & 3) << 10});
        }
        fesetround(FE_TONEAREST);
    };
    run_kernel([&] {
        spawn(a, "a", 5, [&] { body(EINTR, FE_UPWARD, &seen_a); });
        spawn(b, "b", 5, [&] { body(ENOENT, FE_TOWARDZERO, &seen_b); });
        errno = EBADF;
        rtos_task_delay(10);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(fegetround(), FE_TONEAREST);
    });
    ASSERT_EQ(seen_a.size(), 3u);
    ASSERT_EQ(seen_b.size(), 3u);
    for (const Seen& s : seen_a) {
        EXPECT_EQ(s.errno_value, EINTR);
        EXPECT_EQ(s.rounding, FE_UPWARD);
        EXPECT_EQ(s.sse_rounding, FE_UPWARD);
    }
    for (const Seen& s : seen_b) {
        EXPECT_EQ(s.errno_value, ENOENT);
        EXPECT_EQ(s.rounding, FE_TOWARDZERO);
        EXPECT_EQ(s.sse_rounding, FE_TOWARDZERO);
    }
}

void returning_task(void*) {}

TEST_F(Kernel, ATaskFunctionThatReturnsFailsTheKernelAssertion) {
    static RtosTask tcb;
    static uint32_t stack[256];
    EXPECT_DEATH(run_kernel([] {
                     rtos_task_create_static(returning_task, "returns", 256, nullptr, 11, stack, &tcb);
                     rtos_task_delay(1);
                 }),
                 "kernel assertion at .*scheduler.cpp");
}

// Host code that holds a lock the other tasks take too cannot let the CPU switch tasks meanwhile: with
// every task on one host thread, the next one would enter the lock as its owner.
TEST_F(Kernel, ASwitchWhileHostCodeHoldsSwitchesOffAborts) {
    EXPECT_DEATH(run_kernel([] {
                     rtos_host_no_switch_enter();
                     rtos_task_delay(1);
                 }),
                 "kernel: a switch to .* inside host code that holds off task switches");
    bool ran = false;
    run_kernel([&] {
        rtos_host_no_switch_enter();
        rtos_host_no_switch_enter();
        rtos_host_no_switch_exit();
        rtos_host_no_switch_exit();
        rtos_task_delay(1);
        ran = true;
    });
    EXPECT_TRUE(ran);
}

RtosTask* spawn_sized(TaskSlot& slot, const char* name, uint32_t* stack, uint32_t words, std::function<void()> body) {
    slot.body = std::move(body);
    return rtos_task_create_static(trampoline, name, words, &slot, 11, stack, &slot.tcb);
}

// A task's least free stack is its size less the deepest its own frames went: 64 KiB into 128 KiB
// leaves at most 64 KiB, a task that only asks nearly all of it, a task started after deeper ones ended
// (its host stack may be theirs, reused) as much as a fresh one, and one that went past its size none.
// An interrupt handler's frames are on the main stack: they count for no task.
TEST_F(Kernel, StackHighWaterIsTheTasksOwnDeepestUse) {
    constexpr uint32_t kWords = 32 * 1024;
    static constexpr size_t kDeep = 64 * 1024;
    constexpr uint32_t kOwnFrames = 4096 / 4;  // words of the tasks' own frames above the deep area, at most
    static uint32_t stacks[4][kWords];
    static TaskSlot shallow, deep, after, interrupted, small;
    uint32_t shallow_free = 0, deep_free = 0, after_free = 0, interrupted_free = 0, small_free = 1;
    run_kernel([&] {
        for (int round = 0; round < 2; round++) {  // the second round's threads may get used stacks
            spawn_sized(shallow, "shallow", stacks[0], kWords, [&] { shallow_free = rtos_task_stack_high_water(nullptr); });
            spawn_sized(deep, "deep", stacks[1], kWords, [&] {
                use_stack(kDeep);
                deep_free = rtos_task_stack_high_water(nullptr);
            });
            rtos_task_delay(1);
            rtos_task_delete(&shallow.tcb);
            rtos_task_delete(&deep.tcb);
            rtos_task_delay(1);
        }
        spawn_sized(after, "after", stacks[2], kWords, [&] { after_free = rtos_task_stack_high_water(nullptr); });
        spawn_sized(interrupted, "interrupted", stacks[3], kWords, [&] {
            cpu_irq_set_handler(42, [] { use_stack(kDeep); });
            cpu_irq_set_priority(42, 0x60);
            cpu_irq_set_enabled(42, true);
            cpu_irq_pend(42);
            rtos_task_delay(1);  // taken by now
            interrupted_free = rtos_task_stack_high_water(nullptr);
        });
        spawn(small, "small", 11, [&] {
            use_stack(4 * sizeof(small.stack));
            small_free = rtos_task_stack_high_water(nullptr);
        });
        rtos_task_delay(2);
        for (RtosTask* t : {&after.tcb, &interrupted.tcb, &small.tcb}) rtos_task_delete(t);
        cpu_irq_set_enabled(42, false);
    });
    EXPECT_LT(shallow_free, kWords);
    EXPECT_GT(shallow_free, kWords - kOwnFrames);
    EXPECT_LE(deep_free, kWords - kDeep / 4);
    EXPECT_GT(deep_free, kWords - kDeep / 4 - kOwnFrames);
    EXPECT_NEAR(static_cast<double>(after_free), static_cast<double>(shallow_free), kOwnFrames);
    EXPECT_NEAR(static_cast<double>(interrupted_free), static_cast<double>(shallow_free), kOwnFrames);
    EXPECT_EQ(small_free, 0u);
}

TEST_F(Kernel, SchedulerRestartsCleanly) {
    for (int run = 0; run < 20; run++) {
        int n = 0;
        run_kernel([&] {
            n = run;
            rtos_task_delay(1);
        });
        EXPECT_EQ(n, run);
    }
}

}  // namespace
