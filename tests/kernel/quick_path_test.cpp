// The core's quick path (cpu.h), which the chip layer's inline register access takes once per polled
// byte: the cycle count it gives, and the deadlines, interrupts, host calls and step limits that end
// its quiet time exactly where the kernel's own spin and delivery point would have stopped.
#include "cpu.h"
#include "cpu_poll.h"
#include "rtos.h"
#include "rtos_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

RtosTask g_task;
uint32_t g_stack[256];
std::function<void()> g_body;

// Runs body in a task on a fresh scheduler in the time mode given, and returns after it ended.
void run_task(RtosHostTimeMode mode, std::function<void()> body) {
    rtos_host_set_time_mode(mode);
    g_body = std::move(body);
    rtos_task_create_static(
        [](void*) {
            g_body();
            rtos_scheduler_end();
        },
        "quick", 256, nullptr, 10, g_stack, &g_task);
    rtos_scheduler_start();
    rtos_host_set_time_mode(RtosHostTimeVirtual);
}

// A busy-wait step as the chip layer makes it.
void spin(uint32_t ns) {
    if (!cpu_spin_quick(ns)) cpu_spin(ns);
}

uint32_t look(bool quick, int* quick_looks) {
    uint32_t count;
    if (quick && cpu_cycle_count_quick(&count)) {
        (*quick_looks)++;
        return count;
    }
    return cpu_cycle_count();
}

TEST(QuickPath, CycleCountIsTheWholeCyclesSinceTheClockWasSet) {
    const uint32_t clocks[] = {1, 3, 4000000, 16000000, 48000001, 159999999, 160000000, 4294967295u};
    run_task(RtosHostTimeVirtual, [&] {
        const uint32_t saved_hz = cpu_get_core_clock_hz();
        std::mt19937_64 random(31);
        for (uint32_t hz : clocks) {
            SCOPED_TRACE("core clock " + std::to_string(hz) + " Hz");
            // The clock is set where the last look counted, and counts on from there.
            const uint32_t start_count = cpu_cycle_count();
            cpu_set_core_clock_hz(hz);
            const uint64_t start_ns = rtos_host_time_ns();
            int quick_looks = 0;
            for (int i = 0; i < 3000; i++) {
                // Mostly one byte time over and over or another short one, now and then a long wait,
                // rarely seconds of sleep (more than 2^32 ns since the last look: the count is worked
                // out again from the clock's base).
                uint64_t kind = random() % 100;
                uint32_t ns = kind < 50   ? 400
                              : kind < 90 ? static_cast<uint32_t>(random() % 2000)
                              : kind < 99 ? static_cast<uint32_t>(random() % 3000000)
                                          : static_cast<uint32_t>(random());
                if (kind == 99) rtos_task_delay(static_cast<uint32_t>(random() % 9000));
                if (random() % 2) {
                    spin(ns);
                } else {
                    cpu_spin(ns);
                }
                uint32_t count = look(random() % 4 != 0, &quick_looks);
                const unsigned __int128 cycles =
                    static_cast<unsigned __int128>(rtos_host_time_ns() - start_ns) * hz / 1000000000u;
                ASSERT_EQ(count, static_cast<uint32_t>(start_count + cycles)) << "look " << i;
            }
            EXPECT_GT(quick_looks, 1000) << "the quick path was hardly taken";
        }
        cpu_set_core_clock_hz(saved_hz);
    });
}

// A polled driver's time-out clock: every look at the cycle counter, quick or full, is a step of time.
TEST(QuickPath, EachLookAtTheCycleCounterTakesItsStep) {
    run_task(RtosHostTimeVirtual, [] {
        int quick_looks = 0;
        const uint64_t start_ns = rtos_host_time_ns();
        for (int i = 0; i < 1000; i++) look(i % 3 != 0, &quick_looks);
        EXPECT_EQ(rtos_host_time_ns() - start_ns, 1000u * CPU_LOOK_NS);
        EXPECT_GT(quick_looks, 500);
    });
}

std::vector<std::string> g_seen;

void seen(const char* what) { g_seen.push_back(std::string(what) + " at " + std::to_string(rtos_host_time_ns())); }

// Quick steps until the quiet time is known: the first spin's delivery point sets it.
void become_quiet() {
    cpu_spin(10);
    ASSERT_TRUE(cpu_spin_quick(10)) << "the core is not quiet";
}

TEST(QuickPath, AnAlarmRunsAtTheFirstLookOrSpinAtItsDeadline) {
    g_seen.clear();
    uint64_t polling = 0, added = 0;
    run_task(RtosHostTimeVirtual, [&] {
        become_quiet();
        // Set while the CPU polls its clock: the look at or after its deadline runs it.
        polling = rtos_host_time_ns();
        rtos_host_alarm_add(
            polling + 12345, [](void*) { seen("alarm"); }, nullptr);
        int quick_looks = 0;
        for (int i = 0; i < 200; i++) look(true, &quick_looks);
        EXPECT_GT(quick_looks, 100);
        // One due before the quiet time would have ended, added by the polling code itself.
        become_quiet();
        added = rtos_host_time_ns();
        rtos_host_alarm_add(
            added + 5050, [](void*) { seen("earlier alarm"); }, nullptr);
        for (int i = 0; i < 200; i++) spin(37);
    });
    EXPECT_EQ(g_seen, (std::vector<std::string>{
                          "alarm at " + std::to_string(polling + 124 * 100),       // looks of 100 ns
                          "earlier alarm at " + std::to_string(added + 137 * 37),  // spins of 37 ns
                      }));
}

std::atomic<int> g_handled{0};
std::atomic<bool> g_host_done{false};

// A host thread pends a line or posts a call while the CPU sits in its quiet time; the CPU waits for
// it without a kernel call, then takes one quick step: that step's delivery point runs the handler.
void from_a_host_thread(void (*host)()) {
    g_handled = 0;
    g_host_done = false;
    std::thread thread;
    run_task(RtosHostTimeVirtual, [&] {
        cpu_irq_set_handler(42, [] { g_handled++; });
        cpu_irq_set_priority(42, 0x60);
        cpu_irq_set_enabled(42, true);
        become_quiet();
        thread = std::thread([host] {
            host();
            g_host_done = true;
        });
        while (!g_host_done) std::this_thread::yield();
        spin(20);
        EXPECT_EQ(g_handled, 1) << "the quick step ran past what the host thread made pending";
        cpu_irq_set_enabled(42, false);
    });
    thread.join();
}

TEST(QuickPath, WhatAHostThreadMakesPendingEndsTheQuietTime) {
    from_a_host_thread([] { cpu_irq_pend(42); });
    from_a_host_thread([] { rtos_host_call([](void*) { g_handled++; }, nullptr); });
}

// Stepped time: quick steps stop at the step limit, where the CPU pauses until a host call lets it
// go on (here one a host thread posts once the time stands at the limit). A step that crosses the limit
// takes the rest of its time after the pause, so where the limit stood does not move the task's times:
// in the middle of a step, at a step's end, at the start (a call posted before the first pause, as a
// command that comes before the device paused), or nowhere in the way.
TEST(QuickPath, SteppedTimePausesAtTheLimitAndEveryStepTakesItsWholeTime) {
    const uint64_t kNowhere = 1000000000;
    for (uint64_t limit : {uint64_t{2500}, uint64_t{3000}, uint64_t{0}, kNowhere}) {
        SCOPED_TRACE("limit at " + std::to_string(limit) + " ns");
        g_seen.clear();
        rtos_host_set_time_mode(RtosHostTimeStepped);
        rtos_host_step_limit_set(limit);
        std::atomic<bool> done{false};
        std::thread host([&] {
            if (limit == kNowhere) return;
            while (!done && rtos_host_time_ns() != limit) std::this_thread::yield();
            if (done) return;
            rtos_host_call(
                [](void*) {
                    seen("pause");
                    rtos_host_step_limit_set(1000000000);
                },
                nullptr);
        });
        run_task(RtosHostTimeStepped, [&] {
            for (int i = 0; i < 6; i++) spin(1000);
            seen("task done");
            done = true;
        });
        host.join();
        std::vector<std::string> want = {"pause at " + std::to_string(limit), "task done at 6000"};
        if (limit == kNowhere) want.erase(want.begin());
        EXPECT_EQ(g_seen, want);
    }
}

// A poll as the drivers write it: it ends on a flag that an interrupt handler sets (here an alarm's) or
// once `cycles` have passed on the cycle counter, and reads nothing else between its looks.
struct PollCase {
    uint32_t hz;
    uint32_t cycles;
    std::vector<std::pair<uint64_t, bool>> alarms;  // after the start, ns; whether it sets the flag
    uint64_t step_limit;                            // after which stepped time pauses once
};

struct PollEnd {
    uint64_t ns = 0;     // after the start
    uint64_t spins = 0;  // busy-wait steps taken
    uint32_t waited = 0;
    bool flagged = false;
    std::vector<uint64_t> alarms_ran;  // after the start
    bool operator==(const PollEnd&) const = default;
};

struct PollAlarm {
    uint64_t start;
    bool sets_flag;
};

bool g_poll_flag;
std::vector<uint64_t> g_alarms_ran;

void poll_alarm(void* context) {
    const PollAlarm* alarm = static_cast<const PollAlarm*>(context);
    g_alarms_ran.push_back(rtos_host_time_ns() - alarm->start);
    if (alarm->sets_flag) g_poll_flag = true;
}

enum class Between { Nothing, DeliveryPoint };

// The poll in stepped time from 0, with cpu_cycle_count_polled's looks (polled) or the plain ones.
PollEnd run_poll(const PollCase& c, bool polled, Between between, uint64_t* asks) {
    PollEnd end;
    g_poll_flag = false;
    g_alarms_ran.clear();
    *asks = 0;
    rtos_host_set_time_mode(RtosHostTimeStepped);
    rtos_host_step_limit_set(c.step_limit);
    std::atomic<bool> done{false};
    std::thread host([&] {
        while (!done && rtos_host_time_ns() != c.step_limit) std::this_thread::yield();
        if (done) return;
        rtos_host_call([](void*) { rtos_host_step_limit_set(UINT64_MAX / 2); }, nullptr);
    });
    std::vector<PollAlarm> contexts;
    run_task(RtosHostTimeStepped, [&] {
        const uint32_t saved_hz = cpu_get_core_clock_hz();
        cpu_set_core_clock_hz(c.hz);
        const uint32_t from = cpu_cycle_count();
        const uint64_t start = rtos_host_time_ns();
        const uint64_t start_spins = cpu_quick->spins;
        contexts.reserve(c.alarms.size());
        std::vector<uint32_t> ids;
        for (const auto& [after, sets_flag] : c.alarms) {
            contexts.push_back({start, sets_flag});
            ids.push_back(rtos_host_alarm_add(start + after, poll_alarm, &contexts.back()));
        }
        for (;;) {
            if (g_poll_flag) {
                end.flagged = true;
                break;
            }
            ++*asks;
            int quick_looks = 0;
            uint32_t count = polled ? cpu_cycle_count_polled(from, c.cycles) : look(true, &quick_looks);
            end.waited = count - from;
            if (end.waited >= c.cycles) break;
            if (between == Between::DeliveryPoint) cpu_poll();
        }
        end.ns = rtos_host_time_ns() - start;
        end.spins = cpu_quick->spins - start_spins;
        end.alarms_ran = g_alarms_ran;
        for (uint32_t id : ids) rtos_host_alarm_cancel(id);
        cpu_set_core_clock_hz(saved_hz);
        done = true;
    });
    host.join();
    return end;
}

// The looks a poll's rounds with nothing between them take at once end where the spin's would have:
// the same look ends the wait, sees the handler's flag, meets the SysTick boundaries, alarms and the
// step limit at the same times, at every clock; and they cost a few asks instead of one per look.
TEST(QuickPath, APollEndsOnTheLookTheSpinWouldHaveEndedOn) {
    const uint32_t clocks[] = {1, 3, 4000000, 48000001, 160000000, 4294967295u};
    std::mt19937_64 random(7);
    for (int i = 0; i < 120; i++) {
        PollCase c;
        c.hz = clocks[random() % std::size(clocks)];
        const uint64_t length_ns = random() % 3500000;  // over a few SysTick boundaries
        c.cycles = static_cast<uint32_t>(
            std::min<unsigned __int128>(static_cast<unsigned __int128>(length_ns) * c.hz / 1000000000u, UINT32_MAX));
        for (uint64_t n = random() % 4; n > 0; n--) c.alarms.push_back({random() % 4000000, random() % 3 == 0});
        c.step_limit = random() % 2 ? UINT64_MAX / 2 : random() % 4000000;
        SCOPED_TRACE("case " + std::to_string(i) + ": " + std::to_string(c.hz) + " Hz, " + std::to_string(c.cycles) +
                     " cycles, limit " + std::to_string(c.step_limit));
        uint64_t plain_asks = 0, polled_asks = 0;
        const PollEnd spin_end = run_poll(c, false, Between::Nothing, &plain_asks);
        const PollEnd poll_end = run_poll(c, true, Between::Nothing, &polled_asks);
        ASSERT_EQ(poll_end, spin_end) << "spin ended at " << spin_end.ns << " ns, poll at " << poll_end.ns;
        EXPECT_EQ(spin_end.spins, plain_asks);
        // Two asks to start and at each delivery met on the way (a 1 ms boundary, an alarm, the pause):
        // the full look that delivers, and one more that finds the quiet time again.
        EXPECT_LE(polled_asks, 2 * (1 + spin_end.ns / 1000000 + 1 + c.alarms.size() + 1));
    }
}

// A delivery point between two looks (any register access or kernel call passes one) may change what
// the poll sees next: every look is then taken one by one.
TEST(QuickPath, APollWithADeliveryPointBetweenItsLooksTakesEachLook) {
    const PollCase c{4000000, 2000, {{300000, false}}, UINT64_MAX / 2};
    uint64_t plain_asks = 0, polled_asks = 0;
    const PollEnd spin_end = run_poll(c, false, Between::DeliveryPoint, &plain_asks);
    const PollEnd poll_end = run_poll(c, true, Between::DeliveryPoint, &polled_asks);
    EXPECT_EQ(poll_end, spin_end);
    EXPECT_EQ(polled_asks, plain_asks);
    EXPECT_EQ(polled_asks, spin_end.spins);
}

}  // namespace
