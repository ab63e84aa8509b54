// Thread life cycle, application ids, stdout buffering, flags and the service rules.
#include "firmware_fixture.h"

#include <kelo_base.h>
#include <kelo_kernel.h>
#include <kelo_thread.h>
#include <rtos.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using firmware_fixture::run;

// The value 7 is what the restart test reads back after each join. The service crash test uses the
// same body because there the return itself is the forbidden act.
int32_t return_seven(void*) { return 7; }

// Runs inside the new thread and copies its id into the caller's string, which has to outlive the
// thread.
int32_t record_own_appid(void* out) {
    *static_cast<std::string*>(out) = kelo_thread_get_appid(kelo_thread_get_current_id());
    return 0;
}

// Starts a thread that records its own application id; the caller joins and frees it.
KeloThread* start_appid_reporter(std::string* out) {
    // No id is set on the child, so whatever it records came from the thread or task that called
    // this helper.
    KeloThread* child = kelo_thread_alloc_ex("Child", 2048, record_own_appid, out);
    kelo_thread_start(child);
    return child;
}

TEST(Thread, ApplicationIdIsInheritedFromTheCreator) {
    std::string from_service, from_timer_task, from_driver;
    // Made before the scheduler runs: the driver's thread.
    KeloThread* before_scheduler = kelo_thread_alloc_ex("Early", 2048, record_own_appid, &from_driver);
    // The strings live outside the run and are compared after it, when every thread that writes
    // one has been joined.
    run([&] {
        kelo_thread_start(before_scheduler);
        kelo_thread_join(before_scheduler);
        kelo_thread_free(before_scheduler);

        // Static because the thread body must be a captureless lambda to convert to a function
        // pointer, and its one argument is already taken by the output string.
        static KeloThread* grandchild;
        KeloThread* service = kelo_thread_alloc_ex(
            "Svc", 2048,
            [](void* out) -> int32_t {
                grandchild = start_appid_reporter(static_cast<std::string*>(out));
                return 0;
            },
            &from_service);
        kelo_thread_set_appid(service, "storage");
        kelo_thread_start(service);
        // Joining the service first guarantees that grandchild has been assigned. The service does
        // not wait for its child, so the child may still be running here and gets its own join.
        kelo_thread_join(service);
        kelo_thread_free(service);
        kelo_thread_join(grandchild);
        kelo_thread_free(grandchild);

        static KeloThread* from_timer;
        static std::string* timer_out = &from_timer_task;
        rtos_timer_pend_call([](void*, uint32_t) { from_timer = start_appid_reporter(timer_out); }, nullptr, 0,
                             RTOS_WAIT_FOREVER);
        // Blocking for a tick lets the timer task run the pended call. Without it, from_timer
        // could still be unset when it is joined.
        kelo_delay_tick(1);
        kelo_thread_join(from_timer);
        kelo_thread_free(from_timer);
        EXPECT_STREQ(kelo_thread_get_appid(rtos_task_idle_handle()), "system");
    });
    EXPECT_EQ(from_driver, "driver");
    EXPECT_EQ(from_service, "storage");
    EXPECT_EQ(from_timer_task, "unknown");
}

TEST(Thread, StartJoinAndStartAgainWithTheSameRecord) {
    run([] {
        KeloThread* t = kelo_thread_alloc_ex("Worker", 2048, return_seven, nullptr);
        std::vector<KeloThreadState> states;
        // The callback cannot capture, so it reaches this round's vector through a static pointer.
        static std::vector<KeloThreadState>* seen;
        seen = &states;
        kelo_thread_set_state_callback(t, [](KeloThread*, KeloThreadState s, void*) { seen->push_back(s); });
        for (int round = 0; round < 2; round++) {
            kelo_thread_start(t);
            EXPECT_TRUE(kelo_thread_join(t));
            EXPECT_EQ(kelo_thread_get_state(t), KeloThreadStateStopped);
            EXPECT_EQ(kelo_thread_get_return_code(t), 7);
        }
        const std::vector<KeloThreadState> once = {KeloThreadStateStarting, KeloThreadStateRunning,
                                                   KeloThreadStateStopping, KeloThreadStateStopped};
        std::vector<KeloThreadState> twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        // Comparing the whole sequence, four states for each of two rounds, also catches a state
        // that is repeated, skipped or out of order on the restart.
        EXPECT_EQ(states, twice);
        kelo_thread_free(t);
    });
}

// Keeps one string per sink call, so a test sees how the output was split and not just its text.
struct SinkLog {
    std::vector<std::string> calls;
};

void sink(const char* data, size_t size, void* context) {
    static_cast<SinkLog*>(context)->calls.emplace_back(data, size);
}

TEST(Thread, StdoutIsLineBuffered) {
    struct Case {
        std::vector<std::string> writes;
        std::vector<std::string> before_flush;
        std::vector<std::string> after_flush;
    };
    // In the first case "ab" is held until "c\n" arrives, then leaves as a call of its own instead
    // of being merged into "abc\n". In the last, three writes without a newline leave as one call,
    // "123". The after_flush list is cumulative and repeats the calls made before the flush.
    const Case cases[] = {
        {{"ab", "c\n"}, {"ab", "c\n"}, {"ab", "c\n"}},  // a write ending in a newline goes straight out
        {{"x\ny"}, {"x\n"}, {"x\n", "y"}},              // the tail waits for the next newline or flush
        {{"1", "2", "3"}, {}, {"123"}},
    };
    run([&] {
        for (const Case& c : cases) {
            SinkLog log;
            kelo_thread_set_stdout_callback(sink, &log);
            for (const std::string& w : c.writes) kelo_thread_stdout_write(w.data(), w.size());
            EXPECT_EQ(log.calls, c.before_flush);
            kelo_thread_stdout_flush();
            EXPECT_EQ(log.calls, c.after_flush);
            // The log dies at the end of this iteration, so the callback must be removed before
            // its context pointer dangles.
            kelo_thread_set_stdout_callback(nullptr, nullptr);
        }
    });
}

TEST(Thread, FlagsWaitWithoutTimeoutAndWithout) {
    run([] {
        // A zero timeout reports that the flags are not there, while a real wait that runs out
        // reports a timeout. Errors share the uint32_t result with the flags, hence the casts.
        EXPECT_EQ(kelo_thread_flags_wait(1, KeloFlagWaitAny, 0), static_cast<uint32_t>(KeloFlagErrorResource));
        EXPECT_EQ(kelo_thread_flags_wait(1, KeloFlagWaitAny, 5), static_cast<uint32_t>(KeloFlagErrorTimeout));
        EXPECT_EQ(kelo_thread_flags_set(kelo_thread_get_current_id(), 0x80000000U),
                  static_cast<uint32_t>(KeloFlagErrorParameter));
        EXPECT_EQ(kelo_thread_flags_set(kelo_thread_get_current_id(), 0x6), 0x6U);
        // A successful wait consumes the bits it returns, so the same mask finds nothing on the
        // next line.
        EXPECT_EQ(kelo_thread_flags_wait(0x6, KeloFlagWaitAll, 0), 0x6U);
        EXPECT_EQ(kelo_thread_flags_wait(0x6, KeloFlagWaitAny, 0), static_cast<uint32_t>(KeloFlagErrorResource));
        // Another thread sets the bits while this one waits for all of them.
        static KeloThreadId waiter;
        waiter = kelo_thread_get_current_id();
        KeloThread* setter = kelo_thread_alloc_ex(
            "Setter", 2048,
            [](void*) -> int32_t {
                kelo_thread_flags_set(waiter, 0x1);
                // The pause lets the waiter see 0x1 alone, which must not satisfy a wait for all
                // of 0x3. Only the later 0x2 completes it.
                kelo_delay_tick(1);
                kelo_thread_flags_set(waiter, 0x2);
                return 0;
            },
            nullptr);
        kelo_thread_start(setter);
        EXPECT_EQ(kelo_thread_flags_wait(0x3, KeloFlagWaitAll, 100), 0x3U);
        kelo_thread_join(setter);
        kelo_thread_free(setter);
    });
}

class ThreadCrash : public ::testing::Test {
protected:
    // The threadsafe style runs each death test in a freshly executed copy of the test program,
    // not just a fork of this process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadCrash, StackSizeLimits) {
    struct Case {
        size_t size;
        bool crashes;
    };
    // 262140 is 65535 * 4 and is accepted, while 262144 is 65536 * 4 and is one step too far. 1026
    // is within the range but not a multiple of 4.
    const Case cases[] = {{262140, false}, {262144, true}, {0, true}, {1026, true}};
    for (const Case& c : cases) {
        auto set = [&] {
            KeloThread* t = kelo_thread_alloc();
            kelo_thread_set_stack_size(t, c.size);
            kelo_thread_free(t);
            // Reached only if the setter accepted the size. A case that should crash then exits
            // with 0 instead of 10 and fails.
            fprintf(stderr, "accepted\n");
            exit(0);
        };
        if (c.crashes) {
            EXPECT_EXIT(run(set), testing::ExitedWithCode(10), "kelo_check failed") << c.size;
        } else {
            EXPECT_EXIT(run(set), testing::ExitedWithCode(0), "accepted") << c.size;
        }
    }
}

TEST_F(ThreadCrash, ServiceThatReturns) {
    EXPECT_EXIT(run([] {
                    KeloThread* s = kelo_thread_alloc_service("BadSrv", 2048, return_seven, nullptr);
                    kelo_thread_start(s);
                    // Gives the service a chance to run and return. If that did not end the
                    // process, the statement would finish without exiting and the test would fail.
                    kelo_delay_tick(1);
                }),
                testing::ExitedWithCode(10), "\\[BadSrv\\] Service threads MUST NOT return");
}

TEST_F(ThreadCrash, BrokenContracts) {
    struct Case {
        const char* name;
        void (*body)();
    };
    const Case cases[] = {
        {"join itself", [] { kelo_thread_join(kelo_thread_get_current()); }},
        {"setter on a running thread", [] { kelo_thread_set_name(kelo_thread_get_current(), "x"); }},
        {"priority above 31", [] { kelo_thread_set_current_priority(static_cast<KeloThreadPriority>(32)); }},
        {"thread-local index 1", [] { kelo_thread_local_storage_pointer_get(kelo_thread_get_current_id(), 1); }},
    };
    for (const Case& c : cases) {
        // Each body runs in its own child process, so one crash does not hide the next case. A
        // body that simply comes back fails the expectation, since nothing here calls exit.
        EXPECT_EXIT(run(c.body), testing::ExitedWithCode(10), "kelo_check failed") << c.name;
    }
}

}  // namespace
