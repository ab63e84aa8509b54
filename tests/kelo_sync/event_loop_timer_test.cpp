// Event-loop timers and tick: order, phase, catching up, requests from callbacks.
#include <gtest/gtest.h>

#include <kelo_event_loop_timer.h>
#include <kelo_kernel.h>

#include <string>
#include <vector>

#include "kelo_thread_fixture.h"

using kernel_fixture::run_in_thread;

namespace {

// Each entry: what fired and when, relative to the start of the run.
struct Firing {
    std::string what;
    // Ticks since the scene's start, not the absolute tick, so expected values do not depend on
    // when the run began.
    uint32_t at;
    // Lets a whole log be compared with a list in one EXPECT_EQ. Both fields must match exactly,
    // so a firing one tick late fails the test.
    bool operator==(const Firing& other) const { return what == other.what && at == other.at; }
};

// GoogleTest picks this up when a comparison fails and prints entries as, say, p@350 instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Firing& firing) {
    return out << firing.what << "@" << firing.at;
}

// State shared between a test body and its loop callbacks. The callbacks are plain function
// pointers that cannot capture, so they reach the loop, the log and the timers through the one
// global instance.
struct Scene {
    KeloEventLoop* loop = nullptr;
    uint32_t start = 0;
    std::vector<Firing> log;
    // Zero means the log length never stops the loop; the test must then stop it in some other
    // way.
    size_t stop_after_entries = 0;
    // Kept in order of creation, so tests can address timers by index from inside callbacks.
    // Whatever is listed here is stopped and freed by finish_scene, so a timer that frees itself
    // must stay out.
    std::vector<KeloEventLoopTimer*> timers;

    // Logs first and counts afterwards, so the entry that reaches the limit is itself in the log.
    // The test for equality asks for the stop once, at exactly that length.
    void note(const std::string& what) {
        log.push_back({what, kelo_get_tick() - start});
        if(stop_after_entries && log.size() == stop_after_entries) {
            kelo_event_loop_stop(loop);
        }
    }
};

Scene scene;

// Must be called on the thread that will run the loop, because timer requests from a different
// thread crash. Assigning a new Scene only drops the old pointers, so the previous run has to go
// through finish_scene first.
void reset_scene() {
    scene = Scene{};
    scene.loop = kelo_event_loop_alloc();
    scene.start = kelo_get_tick();
}

// Order matters: a loop that still has a started timer crashes when freed, so timers are stopped
// and freed before the loop. It runs after kelo_event_loop_run has returned, on the same thread.
void finish_scene() {
    for(KeloEventLoopTimer* timer : scene.timers) {
        kelo_event_loop_timer_stop(timer);
        kelo_event_loop_timer_free(timer);
    }
    // Interval zero clears the tick and is paired with a null callback; zero together with a real
    // callback is a crash, as the TickIntervalZero row checks.
    kelo_event_loop_tick_set(scene.loop, 0, nullptr, nullptr);
    kelo_event_loop_free(scene.loop);
}

// The name doubles as the callback context and is read at each firing, so it must outlive the
// timer; string literals do. The timer is only allocated and registered here, and the caller
// decides when to start it.
KeloEventLoopTimer* named_timer(const char* name, KeloEventLoopTimerType type) {
    KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(
        scene.loop, [](void* context) { scene.note(static_cast<const char*>(context)); }, type,
        const_cast<char*>(name));
    scene.timers.push_back(timer);
    return timer;
}

// Blocks the loop from within: the delay runs as a pended callback on the loop's own thread, so
// timers and ticks fall due while nothing can serve them. Call it before the loop runs.
void stall(uint32_t ticks) {
    // Static because the callback cannot capture. Two stalls pended before the first has run would
    // both use the later value.
    static uint32_t stall_ticks;
    stall_ticks = ticks;
    kelo_event_loop_pend_callback(
        scene.loop, [](void*) { kelo_delay_tick(stall_ticks); }, nullptr);
}

// The timers are started as 30, 10, 20 and must fire as 10, 20, 30, so the order comes from the
// expiry and not from the order of the start calls.
TEST(KeloEventLoopTimer, FireInOrderOfExpiry) {
    run_in_thread([] {
        reset_scene();
        scene.stop_after_entries = 3;
        kelo_event_loop_timer_start(named_timer("30", KeloEventLoopTimerTypeOnce), 30);
        kelo_event_loop_timer_start(named_timer("10", KeloEventLoopTimerTypeOnce), 10);
        kelo_event_loop_timer_start(named_timer("20", KeloEventLoopTimerTypeOnce), 20);
        kelo_event_loop_run(scene.loop);
        EXPECT_EQ(scene.log, (std::vector<Firing>{{"10", 10}, {"20", 20}, {"30", 30}}));
        finish_scene();
    });
}

// With period 100 and a stall of 350, the expiries at 100, 200 and 300 pass unserved. One late
// firing comes at 350, and the next at 400, on the original grid; counting anew from the late
// firing would give 450.
TEST(KeloEventLoopTimer, PeriodicKeepsItsPhaseAfterAStall) {
    run_in_thread([] {
        reset_scene();
        scene.stop_after_entries = 2;
        kelo_event_loop_timer_start(named_timer("p", KeloEventLoopTimerTypePeriodic), 100);
        stall(350);
        kelo_event_loop_run(scene.loop);
        // Missed periods are skipped, not made up.
        EXPECT_EQ(scene.log, (std::vector<Firing>{{"p", 350}, {"p", 400}}));
        finish_scene();
    });
}

// Unlike a periodic timer, the tick makes up each missed interval. The stall of 350 covers the
// ticks due at 100, 200 and 300, so three calls come at 350, and the fourth is back on schedule at
// 400.
TEST(KeloEventLoopTimer, TickCatchesUpBackToBackAfterAStall) {
    run_in_thread([] {
        reset_scene();
        // Three catch-up ticks plus one on time, which shows that the backlog ends and the phase
        // is kept.
        scene.stop_after_entries = 4;
        kelo_event_loop_tick_set(
            scene.loop, 100, [](void*) { scene.note("tick"); }, nullptr);
        stall(350);
        kelo_event_loop_run(scene.loop);
        EXPECT_EQ(scene.log, (std::vector<Firing>{{"tick", 350}, {"tick", 350}, {"tick", 350}, {"tick", 400}}));
        finish_scene();
    });
}

// Both timers and the tick are due at 10. A pass that fires a timer does not reach the tick, so
// the log holds both timers before the tick, though all three carry the same time.
TEST(KeloEventLoopTimer, DueTimersTakeOnePassEachAndSkipTheTick) {
    run_in_thread([] {
        reset_scene();
        scene.stop_after_entries = 3;
        kelo_event_loop_tick_set(
            scene.loop, 10, [](void*) { scene.note("tick"); }, nullptr);
        named_timer("first", KeloEventLoopTimerTypeOnce);
        named_timer("second", KeloEventLoopTimerTypeOnce);
        // Started together from one callback, with the same interval.
        kelo_event_loop_pend_callback(
            scene.loop,
            [](void*) {
                // Equal start tick and equal interval make a tie at 10; the expected log has the
                // timer started first fire first.
                kelo_event_loop_timer_start(scene.timers[0], 10);
                kelo_event_loop_timer_start(scene.timers[1], 10);
            },
            nullptr);
        kelo_event_loop_run(scene.loop);
        EXPECT_EQ(scene.log, (std::vector<Firing>{{"first", 10}, {"second", 10}, {"tick", 10}}));
        finish_scene();
    });
}

// The samples are taken on entering the first firing, just after the restart, and on entering the
// second firing. All are false: a one-shot has already ended when its callback runs, and a restart
// is only a request until the loop applies it.
TEST(KeloEventLoopTimer, OneShotRestartingItselfIsNotRunningUntilTheNextPass) {
    run_in_thread([] {
        reset_scene();
        static std::vector<bool> running;
        // The vector is static and outlives the test body, so samples from a repeated run would
        // otherwise pile up.
        running.clear();
        static KeloEventLoopTimer* self;
        self = kelo_event_loop_timer_alloc(
            scene.loop,
            [](void*) {
                scene.note("once");
                running.push_back(kelo_event_loop_timer_is_running(self));
                if(scene.log.size() < 2) {
                    // Restart takes no interval and reuses the 25 given to start, which puts the
                    // second firing at 25 + 25 = 50.
                    kelo_event_loop_timer_restart(self);
                    running.push_back(kelo_event_loop_timer_is_running(self));
                } else {
                    // The scene's entry limit is left at zero here, so the callback must end the
                    // loop itself or the run would not return.
                    kelo_event_loop_stop(scene.loop);
                }
            },
            KeloEventLoopTimerTypeOnce, nullptr);
        kelo_event_loop_timer_start(self, 25);
        kelo_event_loop_run(scene.loop);
        EXPECT_EQ(scene.log, (std::vector<Firing>{{"once", 25}, {"once", 50}}));
        EXPECT_EQ(running, (std::vector<bool>{false, false, false}));
        EXPECT_EQ(kelo_event_loop_timer_get_interval(self), 25u);
        // This timer was not made by named_timer, so it is registered by hand for finish_scene to
        // free it before the loop.
        scene.timers.push_back(self);
        finish_scene();
    });
}

struct RequestCase {
    const char* name;
    bool start_first; // in one callback: start then stop, or stop then start
    // Expected state of the timer once the loop has stopped; it follows the second of the two
    // requests.
    bool running_after;
};

// GoogleTest uses this to show the row's name in its output instead of the bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.name;
}

class KeloEventLoopTimerRequests : public testing::TestWithParam<RequestCase> {};

TEST_P(KeloEventLoopTimerRequests, OnlyTheLastRequestCounts) {
    // Static so that the callbacks, which cannot capture, can read it. The assignment is a
    // separate statement because a static initialiser would run for the first row only and leave
    // the second row with stale data.
    static RequestCase c;
    c = GetParam();
    run_in_thread([] {
        reset_scene();
        named_timer("t", KeloEventLoopTimerTypeOnce);
        named_timer("stopper", KeloEventLoopTimerTypeOnce);
        // The single entry comes from the stopper at tick 0. The timer under test has at least 10
        // ticks to go, so it is still pending when the loop ends and its state can be read.
        scene.stop_after_entries = 1;
        // Gives the timer an earlier, longer run. If the last request were ignored, it would still
        // be running with interval 1000, and either row would fail.
        kelo_event_loop_timer_start(scene.timers[0], 1000);
        kelo_event_loop_pend_callback(
            scene.loop,
            [](void*) {
                if(c.start_first) {
                    kelo_event_loop_timer_start(scene.timers[0], 10);
                    kelo_event_loop_timer_stop(scene.timers[0]);
                } else {
                    kelo_event_loop_timer_stop(scene.timers[0]);
                    kelo_event_loop_timer_start(scene.timers[0], 10);
                }
                // Due at once, after the requests above were applied in the next pass.
                kelo_event_loop_timer_start(scene.timers[1], 0);
            },
            nullptr);
        kelo_event_loop_run(scene.loop);
        EXPECT_EQ(kelo_event_loop_timer_is_running(scene.timers[0]), c.running_after);
        if(c.running_after) {
            EXPECT_EQ(kelo_event_loop_timer_get_interval(scene.timers[0]), 10u);
            // No tick has passed since the start was applied, so the full interval remains.
            EXPECT_EQ(kelo_event_loop_timer_get_remaining_time(scene.timers[0]), 10u);
        }
        finish_scene();
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, KeloEventLoopTimerRequests,
                         testing::Values(RequestCase{"StopThenStart", false, true},
                                         RequestCase{"StartThenStop", true, false}),
                         [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The timer expires at 10, but the callback holds the loop until 20 and then stops it. Expiry
// alone does not commit the loop to firing: the stop is honoured first, and only the timer at 100
// is logged.
TEST(KeloEventLoopTimer, StoppingAnExpiredTimerPreventsTheFiring) {
    run_in_thread([] {
        reset_scene();
        kelo_event_loop_timer_start(named_timer("t", KeloEventLoopTimerTypeOnce), 10);
        kelo_event_loop_timer_start(named_timer("end", KeloEventLoopTimerTypeOnce), 100);
        scene.stop_after_entries = 1;
        // The first pass applies the starts, then this stalls past the expiry and stops the timer.
        kelo_event_loop_pend_callback(
            scene.loop,
            [](void*) {
                kelo_delay_tick(20);
                kelo_event_loop_timer_stop(scene.timers[0]);
            },
            nullptr);
        kelo_event_loop_run(scene.loop);
        EXPECT_EQ(scene.log, (std::vector<Firing>{{"end", 100}}));
        finish_scene();
    });
}

// A tick still in force would log at 5 and stop the loop there, as the limit is one entry. Seeing
// only the timer at 30 proves that the clearing call took effect.
TEST(KeloEventLoopTimer, ClearedTickLeavesOnlyTimers) {
    run_in_thread([] {
        reset_scene();
        scene.stop_after_entries = 1;
        kelo_event_loop_tick_set(
            scene.loop, 5, [](void*) { scene.note("tick"); }, nullptr);
        kelo_event_loop_tick_set(scene.loop, 0, nullptr, nullptr);
        kelo_event_loop_timer_start(named_timer("t", KeloEventLoopTimerTypeOnce), 30);
        kelo_event_loop_run(scene.loop);
        EXPECT_EQ(scene.log, (std::vector<Firing>{{"t", 30}}));
        finish_scene();
    });
}

// Freeing a running timer from its own callback needs no stop beforehand. Without the release a
// second firing would be logged at 20 and use up the limit of two entries before the timer at 100.
TEST(KeloEventLoopTimer, FreedFromItsOwnCallbackIsReleasedAtTheNextPass) {
    run_in_thread([] {
        reset_scene();
        // Kept out of scene.timers because it frees itself; finish_scene would otherwise use it
        // after its release.
        static KeloEventLoopTimer* self;
        self = kelo_event_loop_timer_alloc(
            scene.loop,
            [](void*) {
                scene.note("fired");
                kelo_event_loop_timer_free(self);
            },
            KeloEventLoopTimerTypePeriodic, nullptr);
        kelo_event_loop_timer_start(self, 10);
        kelo_event_loop_timer_start(named_timer("end", KeloEventLoopTimerTypeOnce), 100);
        scene.stop_after_entries = 2;
        kelo_event_loop_run(scene.loop);
        // The periodic timer fired once and was gone before its next period.
        EXPECT_EQ(scene.log, (std::vector<Firing>{{"fired", 10}, {"end", 100}}));
        finish_scene();
    });
}

struct TimerCrashCase {
    const char* name;
    // A plain function pointer, so only lambdas without captures fit; a body that needs shared
    // data uses a static.
    void (*body)();
};

void PrintTo(const TimerCrashCase& c, std::ostream* out) {
    *out << c.name;
}

class KeloEventLoopTimerCrash : public testing::TestWithParam<TimerCrashCase> {};

// EXPECT_EXIT runs the statement in a child process, so the halt ends the child and not the test
// program. Both the exit code and the text on stderr must match.
TEST_P(KeloEventLoopTimerCrash, Crashes) {
    EXPECT_EXIT(run_in_thread(GetParam().body), testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

// A valid callback for the crash rows, so that a null callback cannot be the cause of the crash.
void nop(void*) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeloEventLoopTimerCrash,
    testing::Values(
        TimerCrashCase{"RequestAfterFree",
                       [] {
                           KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(kelo_event_loop_alloc(), nop,
                                                                                   KeloEventLoopTimerTypeOnce, nullptr);
                           kelo_event_loop_timer_free(timer);
                           // No loop pass comes between the two calls, so the request must be
                           // refused from the moment free is called, not just after the release.
                           kelo_event_loop_timer_start(timer, 10);
                       }},
        TimerCrashCase{"PeriodicIntervalZero",
                       [] {
                           // Zero is accepted for a one-shot, as the stopper timer above shows,
                           // but a periodic timer needs a non-zero period.
                           kelo_event_loop_timer_start(kelo_event_loop_timer_alloc(kelo_event_loop_alloc(), nop,
                                                                                   KeloEventLoopTimerTypePeriodic,
                                                                                   nullptr),
                                                       0);
                       }},
        TimerCrashCase{"PeriodicRestartNeverStarted",
                       [] {
                           // Restart reuses the interval of an earlier start, and here there has
                           // been none.
                           kelo_event_loop_timer_restart(kelo_event_loop_timer_alloc(
                               kelo_event_loop_alloc(), nop, KeloEventLoopTimerTypePeriodic, nullptr));
                       }},
        TimerCrashCase{"UnknownType",
                       [] {
                           kelo_event_loop_timer_alloc(kelo_event_loop_alloc(), nop,
                                                       static_cast<KeloEventLoopTimerType>(2), nullptr);
                       }},
        TimerCrashCase{"TickIntervalZero", [] { kelo_event_loop_tick_set(kelo_event_loop_alloc(), 0, nop, nullptr); }},
        TimerCrashCase{"StartFromAnotherThread",
                       [] {
                           static KeloEventLoopTimer* timer;
                           timer = kelo_event_loop_timer_alloc(kelo_event_loop_alloc(), nop, KeloEventLoopTimerTypeOnce,
                                                               nullptr);
                           // The loop belongs to the thread that allocated it, and the request
                           // comes from a second thread.
                           kernel_fixture::spawn("Other", 17, [] { kelo_event_loop_timer_start(timer, 10); });
                       }},
        TimerCrashCase{"FreeLoopWithStartedTimer",
                       [] {
                           KeloEventLoop* loop = kelo_event_loop_alloc();
                           kelo_event_loop_timer_start(
                               kelo_event_loop_timer_alloc(loop, nop, KeloEventLoopTimerTypeOnce, nullptr), 10);
                           // The start was only requested, as the loop never ran, and that is
                           // already enough for the free to be refused.
                           kelo_event_loop_free(loop);
                       }}),
    [](const testing::TestParamInfo<TimerCrashCase>& info) { return std::string(info.param.name); });

} // namespace
