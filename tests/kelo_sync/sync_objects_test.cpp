// Kernel synchronisation objects: results, time-outs, interrupt paths and broken contracts.
#include <gtest/gtest.h>

#include <kelo_event_flag.h>
#include <kelo_kernel.h>
#include <kelo_message_queue.h>
#include <kelo_mutex.h>
#include <kelo_semaphore.h>
#include <kelo_stream_buffer.h>
#include <kelo_timer.h>

#include <cstring>
#include <string>

#include "kernel_fixture.h"

using kernel_fixture::interrupt;
using kernel_fixture::run;
using kernel_fixture::spawn;

namespace {

// Walks one queue from empty to full and back. The status depends on the time-out: a call that may
// not wait reports a resource error, one that waited in vain reports a time-out.
TEST(KeloMessageQueue, TwoSlotsOfEightBytes) {
    run([] {
        KeloMessageQueue* queue = kelo_message_queue_alloc(2, 8);
        const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const uint8_t b[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        uint8_t out[8] = {};

        EXPECT_EQ(kelo_message_queue_get(queue, out, 0), KeloStatusErrorResource);
        EXPECT_EQ(kelo_message_queue_put(queue, a, 0), KeloStatusOk);
        EXPECT_EQ(kelo_message_queue_put(queue, b, 0), KeloStatusOk);
        EXPECT_EQ(kelo_message_queue_get_count(queue), 2u);
        EXPECT_EQ(kelo_message_queue_get_space(queue), 0u);

        EXPECT_EQ(kelo_message_queue_put(queue, a, 0), KeloStatusErrorResource);
        const uint32_t before = kelo_get_tick();
        // The queue is full and nobody reads, so the call sleeps for exactly its 10 ticks before
        // it gives up.
        EXPECT_EQ(kelo_message_queue_put(queue, a, 10), KeloStatusErrorTimeout);
        EXPECT_EQ(kelo_get_tick() - before, 10u);
        // The queue is still full here, yet the null message is what gets reported.
        EXPECT_EQ(kelo_message_queue_put(queue, nullptr, 0), KeloStatusErrorParameter);

        // Each result starts as Ok, which none of the calls should return, so a call that did not
        // run or did not fail is noticed.
        KeloStatus isr_put_wait = KeloStatusOk, isr_put_full = KeloStatusOk, isr_reset = KeloStatusOk;
        interrupt([&] {
            // An interrupt cannot block, so any time-out but zero is a parameter error. With zero
            // the put is tried and reports the full queue, while reset is refused in interrupts
            // altogether.
            isr_put_wait = kelo_message_queue_put(queue, a, 5);
            isr_put_full = kelo_message_queue_put(queue, a, 0);
            isr_reset = kelo_message_queue_reset(queue);
        });
        EXPECT_EQ(isr_put_wait, KeloStatusErrorParameter);
        EXPECT_EQ(isr_put_full, KeloStatusErrorResource);
        EXPECT_EQ(isr_reset, KeloStatusErrorISR);

        // Messages come out in the order they were put, a before b. That also shows that the
        // refused puts above left nothing in the queue.
        EXPECT_EQ(kelo_message_queue_get(queue, out, 0), KeloStatusOk);
        EXPECT_EQ(memcmp(out, a, 8), 0);
        EXPECT_EQ(kelo_message_queue_get(queue, out, 0), KeloStatusOk);
        EXPECT_EQ(memcmp(out, b, 8), 0);
        EXPECT_EQ(kelo_message_queue_get(queue, out, 3), KeloStatusErrorTimeout);

        // Leaves one message in the queue so that the reset has something to discard.
        EXPECT_EQ(kelo_message_queue_put(queue, a, 0), KeloStatusOk);
        EXPECT_EQ(kelo_message_queue_reset(queue), KeloStatusOk);
        EXPECT_EQ(kelo_message_queue_get_count(queue), 0u);
        kelo_message_queue_free(queue);
    });
}

// The only slot is taken, so the second put blocks. The reader frees the slot after 20 ticks, and
// the put must return then, not at its limit of 100.
TEST(KeloMessageQueue, BlockedPutCompletesWhenSpaceAppears) {
    run([] {
        KeloMessageQueue* queue = kelo_message_queue_alloc(1, 4);
        const uint32_t item = 7;
        // ASSERT, not EXPECT: if the slot were not filled, the later put would not block and its
        // timing would mean nothing.
        ASSERT_EQ(kelo_message_queue_put(queue, &item, 0), KeloStatusOk);
        spawn("Reader", 15, [queue] {
            uint32_t out;
            kelo_delay_tick(20);
            EXPECT_EQ(kelo_message_queue_get(queue, &out, 0), KeloStatusOk);
        });
        const uint32_t before = kelo_get_tick();
        EXPECT_EQ(kelo_message_queue_put(queue, &item, 100), KeloStatusOk);
        EXPECT_EQ(kelo_get_tick() - before, 20u);
        kelo_message_queue_free(queue);
    });
}

// Covers a semaphore that starts empty with a maximum of one, and one that starts full with three.
// Acquiring from empty fails by time-out or at once, and releasing above the maximum is refused.
TEST(KeloSemaphore, CountsAndLimits) {
    run([] {
        KeloSemaphore* binary = kelo_semaphore_alloc(1, 0);
        EXPECT_EQ(kelo_semaphore_acquire(binary, 0), KeloStatusErrorResource);
        EXPECT_EQ(kelo_semaphore_acquire(binary, 5), KeloStatusErrorTimeout);
        EXPECT_EQ(kelo_semaphore_release(binary), KeloStatusOk);
        // The count is already at its maximum of 1, so the extra release is reported and not
        // stored.
        EXPECT_EQ(kelo_semaphore_release(binary), KeloStatusErrorResource);
        EXPECT_EQ(kelo_semaphore_acquire(binary, 0), KeloStatusOk);
        EXPECT_EQ(kelo_semaphore_get_space(binary), 1u);

        KeloSemaphore* counting = kelo_semaphore_alloc(3, 3);
        EXPECT_EQ(kelo_semaphore_get_count(counting), 3u);
        EXPECT_EQ(kelo_semaphore_get_space(counting), 0u);

        // Each variable starts with a value that differs from the expected one, so a call that
        // left its result untouched would fail the check.
        KeloStatus isr_wait = KeloStatusOk, isr_take = KeloStatusError, isr_empty = KeloStatusOk,
                   isr_give = KeloStatusError;
        interrupt([&] {
            isr_wait = kelo_semaphore_acquire(counting, 5);
            isr_take = kelo_semaphore_acquire(counting, 0);
            isr_empty = kelo_semaphore_acquire(binary, 0);
            isr_give = kelo_semaphore_release(binary);
        });
        EXPECT_EQ(isr_wait, KeloStatusErrorParameter);
        EXPECT_EQ(isr_take, KeloStatusOk);
        EXPECT_EQ(isr_empty, KeloStatusErrorResource);
        EXPECT_EQ(isr_give, KeloStatusOk);
        // From 3 to 2: the poll took one token, and the acquire with a time-out was rejected
        // without taking any.
        EXPECT_EQ(kelo_semaphore_get_count(counting), 2u);
        EXPECT_EQ(kelo_semaphore_get_count(binary), 1u);

        kelo_semaphore_free(binary);
        kelo_semaphore_free(counting);
    });
}

// One row describes a single wait: the bits set beforehand, the mask and options, and then the
// expected return value, remaining bits and elapsed ticks.
struct EventFlagWaitCase {
    const char* name;
    uint32_t set;
    uint32_t wait;
    uint32_t options;
    uint32_t timeout;
    // Holds either flag bits or an error code, since the wait returns both through the same 32-bit
    // value.
    uint32_t result;
    // Bits left in the flag after the wait, which shows whether the awaited ones were cleared.
    uint32_t left;
    uint32_t ticks;
};

void PrintTo(const EventFlagWaitCase& c, std::ostream* out) {
    *out << c.name;
}

class KeloEventFlagWait : public testing::TestWithParam<EventFlagWaitCase> {};

// The bits are set before the wait and nobody adds more, so a row either succeeds at once with
// zero ticks or runs into its time-out.
TEST_P(KeloEventFlagWait, ResultBitsAndTime) {
    const EventFlagWaitCase c = GetParam();
    run([c] {
        KeloEventFlag* flag = kelo_event_flag_alloc();
        kelo_event_flag_set(flag, c.set);
        const uint32_t before = kelo_get_tick();
        EXPECT_EQ(kelo_event_flag_wait(flag, c.wait, c.options, c.timeout), c.result);
        EXPECT_EQ(kelo_event_flag_get(flag), c.left);
        EXPECT_EQ(kelo_get_tick() - before, c.ticks);
        kelo_event_flag_free(flag);
    });
}

// A successful wait returns all bits as they were before clearing, not just the awaited ones, and
// then clears the awaited mask. In AnyClearsAwaitedBits the flag holds 0x5 and the mask is 0x3:
// bit 0x1 matches, 0x5 is returned, and 0x5 without 0x3 leaves 0x4. A failed wait clears nothing,
// so 0x1 stays in the first two rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeloEventFlagWait,
    testing::Values(
        EventFlagWaitCase{"AllMissingTimesOut", 0x1, 0x3, KeloFlagWaitAll, 10, KeloFlagErrorTimeout, 0x1, 10},
        EventFlagWaitCase{"AllMissingPolls", 0x1, 0x3, KeloFlagWaitAll, 0, KeloFlagErrorResource, 0x1, 0},
        EventFlagWaitCase{"AnyClearsAwaitedBits", 0x5, 0x3, KeloFlagWaitAny, 10, 0x5, 0x4, 0},
        EventFlagWaitCase{"AnyNoClearKeepsBits", 0x1, 0x3, KeloFlagWaitAny | KeloFlagNoClear, 10, 0x1, 0x1, 0},
        EventFlagWaitCase{"AllPresent", 0x3, 0x3, KeloFlagWaitAll, 0, 0x3, 0x0, 0},
        EventFlagWaitCase{"AllNoClear", 0x7, 0x3, KeloFlagWaitAll | KeloFlagNoClear, 0, 0x7, 0x7, 0}),
    [](const testing::TestParamInfo<EventFlagWaitCase>& info) { return std::string(info.param.name); });

// Set and clear in an interrupt only queue the change. Set returns the requested bits and clear
// the bits it read, and the flag itself changes once the timer task gets to run.
TEST(KeloEventFlag, SetAndClearFromInterruptAreDeferredToTheTimerTask) {
    run([] {
        KeloEventFlag* flag = kelo_event_flag_alloc();
        kelo_event_flag_set(flag, 0x10);
        uint32_t set_result = 0, clear_result = 0;
        interrupt([&] {
            set_result = kelo_event_flag_set(flag, 0x3);
            clear_result = kelo_event_flag_clear(flag, 0x10);
        });
        EXPECT_EQ(set_result, 0x3u);
        EXPECT_EQ(clear_result, 0x10u);              // the bits read before
        EXPECT_EQ(kelo_event_flag_get(flag), 0x10u); // the timer task has not run yet
        // Blocking for a tick lets the timer task apply both changes: 0x10 gains 0x3, then loses
        // 0x10, which leaves 0x3.
        kelo_delay_tick(1);
        EXPECT_EQ(kelo_event_flag_get(flag), 0x3u);
        // From a thread the clear acts at once, and still returns the bits from before: 0x3, of
        // which 0x2 remains.
        EXPECT_EQ(kelo_event_flag_clear(flag, 0x1), 0x3u);
        EXPECT_EQ(kelo_event_flag_get(flag), 0x2u);
        kelo_event_flag_free(flag);
    });
}

// The waiter needs both bits of 0x6. The first set brings 0x2, which is not enough; the second
// brings 0x5, making 0x7. The waiter sees 0x7 and clears 0x6, so set returns 0x1.
TEST(KeloEventFlag, SetWakesWaiterWithItsBits) {
    run([] {
        KeloEventFlag* flag = kelo_event_flag_alloc();
        uint32_t seen = 0;
        spawn("Waiter", 17, [&] { seen = kelo_event_flag_wait(flag, 0x6, KeloFlagWaitAll, KeloWaitForever); });
        kelo_event_flag_set(flag, 0x2);
        EXPECT_EQ(seen, 0u);
        // The waiter clears its bits on exit before set returns, so they are not reported.
        EXPECT_EQ(kelo_event_flag_set(flag, 0x5), 0x1u);
        EXPECT_EQ(seen, 0x7u);
        kelo_event_flag_free(flag);
    });
}

// The stream holds 16 bytes and has a trigger level of 4. The same reader runs twice, once woken
// by enough data and once by its time-out, and then the capacity is measured with nobody reading.
TEST(KeloStreamBuffer, TriggerLevelWakesTheReader) {
    run([] {
        KeloStreamBuffer* stream = kelo_stream_buffer_alloc(16, 4);
        // Larger than the stream on purpose, so that the last send cannot fit as a whole.
        uint8_t data[20];
        for(size_t i = 0; i < sizeof(data); i++) {
            data[i] = static_cast<uint8_t>(i);
        }
        size_t received = 0;
        uint32_t woke_at = 0;
        // Used for both reader threads. It writes to locals of this body by reference, so each
        // reader must have finished before the body ends.
        auto reader = [&] {
            uint8_t in[16];
            received = kelo_stream_buffer_receive(stream, in, sizeof(in), 100);
            woke_at = kelo_get_tick();
        };

        // A send at or above the trigger level releases the reader at once.
        uint32_t start = kelo_get_tick();
        // The reader starts on an empty stream and blocks. The five bytes sent next reach the
        // level of 4, so it wakes with no tick passed.
        spawn("Reader", 17, reader);
        EXPECT_EQ(kelo_stream_buffer_send(stream, data, 5, 0), 5u);
        EXPECT_EQ(received, 5u);
        EXPECT_EQ(woke_at, start);

        // Below the trigger level the reader sleeps until its time-out and takes what is there.
        start = kelo_get_tick();
        spawn("Reader", 17, reader);
        EXPECT_EQ(kelo_stream_buffer_send(stream, data, 3, 0), 3u);
        // Still the value from the first reader: three bytes are below the level, so the second
        // one has not returned yet.
        EXPECT_EQ(received, 5u);
        // Sleeps beyond the reader's limit of 100, so it has certainly returned before its results
        // are checked.
        kelo_delay_tick(150);
        EXPECT_EQ(received, 3u);
        EXPECT_EQ(woke_at - start, 100u);

        // The usable capacity is exactly the size.
        EXPECT_EQ(kelo_stream_buffer_send(stream, data, 20, 0), 16u);
        EXPECT_EQ(kelo_stream_buffer_bytes_available(stream), 16u);
        EXPECT_EQ(kelo_stream_buffer_spaces_available(stream), 0u);
        EXPECT_EQ(kelo_stream_buffer_reset(stream), KeloStatusOk);
        EXPECT_EQ(kelo_stream_buffer_bytes_available(stream), 0u);
        kelo_stream_buffer_free(stream);
    });
}

// A reset must not pull the stream from under a waiting thread: it returns an error and leaves the
// two bytes in place.
TEST(KeloStreamBuffer, ResetRefusedWhileReaderBlocked) {
    run([] {
        KeloStreamBuffer* stream = kelo_stream_buffer_alloc(16, 4);
        const uint8_t data[2] = {1, 2};
        ASSERT_EQ(kelo_stream_buffer_send(stream, data, 2, 0), 2u);
        spawn("Reader", 17, [stream] {
            uint8_t in[16];
            // Takes the two bytes, then blocks waiting for more.
            kelo_stream_buffer_receive(stream, in, sizeof(in), 0);
            kelo_stream_buffer_receive(stream, in, sizeof(in), KeloWaitForever);
        });
        // Two bytes stay below the trigger level of 4, so the reader remains blocked while data is
        // present, which is the state the reset has to meet.
        ASSERT_EQ(kelo_stream_buffer_send(stream, data, 2, 0), 2u);
        EXPECT_EQ(kelo_stream_buffer_reset(stream), KeloStatusError);
        EXPECT_EQ(kelo_stream_buffer_bytes_available(stream), 2u);
        rtos_scheduler_end(); // the blocked reader ends with the run
    });
}

// The recursive mutex is taken twice and must be released twice before its owner is gone. The
// normal one is contended by a holder, a thread that does not own it and an interrupt, each with
// its own status.
TEST(KeloMutex, RecursiveOwnerAndRefusedReleases) {
    run([] {
        KeloMutex* recursive = kelo_mutex_alloc(KeloMutexTypeRecursive);
        EXPECT_EQ(kelo_mutex_get_owner(recursive), nullptr);
        EXPECT_EQ(kelo_mutex_acquire(recursive, 0), KeloStatusOk);
        EXPECT_EQ(kelo_mutex_acquire(recursive, 0), KeloStatusOk);
        EXPECT_EQ(kelo_mutex_release(recursive), KeloStatusOk);
        // One of two acquisitions is still open, so the owner must not have changed.
        EXPECT_EQ(kelo_mutex_get_owner(recursive), static_cast<KeloThreadId>(rtos_task_current()));
        EXPECT_EQ(kelo_mutex_release(recursive), KeloStatusOk);
        EXPECT_EQ(kelo_mutex_get_owner(recursive), nullptr);
        // Nobody owns the mutex any more, so a third release is refused with a status instead of a
        // crash.
        EXPECT_EQ(kelo_mutex_release(recursive), KeloStatusErrorResource);

        KeloMutex* normal = kelo_mutex_alloc(KeloMutexTypeNormal);
        KeloStatus peer_release = KeloStatusOk;
        // Takes the mutex before spawn returns and keeps it for 50 ticks. The poll fails at once,
        // the wait of 10 times out, and the wait of 100 succeeds when the holder lets go.
        spawn("Holder", 17, [&] {
            kelo_mutex_acquire(normal, KeloWaitForever);
            kelo_delay_tick(50);
            kelo_mutex_release(normal);
        });
        EXPECT_EQ(kelo_mutex_acquire(normal, 0), KeloStatusErrorResource);
        EXPECT_EQ(kelo_mutex_acquire(normal, 10), KeloStatusErrorTimeout);
        // Only the owner may release; a different thread is turned away and the holder keeps the
        // mutex.
        spawn("Stranger", 17, [&] { peer_release = kelo_mutex_release(normal); });
        EXPECT_EQ(peer_release, KeloStatusErrorResource);
        EXPECT_EQ(kelo_mutex_acquire(normal, 100), KeloStatusOk);

        KeloStatus isr_acquire = KeloStatusOk, isr_release = KeloStatusOk;
        KeloThreadId isr_owner = nullptr;
        interrupt([&] {
            // Acquire and release are refused in an interrupt even though the interrupted thread
            // owns the mutex. Reading the owner is allowed and names that thread.
            isr_acquire = kelo_mutex_acquire(normal, 0);
            isr_release = kelo_mutex_release(normal);
            isr_owner = kelo_mutex_get_owner(normal);
        });
        EXPECT_EQ(isr_acquire, KeloStatusErrorISR);
        EXPECT_EQ(isr_release, KeloStatusErrorISR);
        EXPECT_EQ(isr_owner, static_cast<KeloThreadId>(rtos_task_current()));
        EXPECT_EQ(kelo_mutex_release(normal), KeloStatusOk);

        kelo_mutex_free(recursive);
        kelo_mutex_free(normal);
    });
}

// Lives on the test thread's stack and is passed to the timer as context, so the timer must be
// freed before the log goes out of scope.
struct TimerLog {
    int calls = 0;
    uint32_t last_tick = 0;
};

void timer_log_callback(void* context) {
    auto* log = static_cast<TimerLog*>(context);
    log->calls++;
    log->last_tick = kelo_get_tick();
}

// The second start comes at 50 and replaces the first expiry at 100 with 50 + 100 = 150. The long
// delay runs to 350, far enough to expose a second firing at 250 if the timer repeated.
TEST(KeloTimer, OneShotFiresOnceAndRestartPostpones) {
    run([] {
        TimerLog log;
        KeloTimer* timer = kelo_timer_alloc(timer_log_callback, KeloTimerTypeOnce, &log);
        const uint32_t start = kelo_get_tick();
        EXPECT_EQ(kelo_timer_start(timer, 100), KeloStatusOk);
        kelo_delay_tick(50);
        EXPECT_EQ(kelo_timer_start(timer, 100), KeloStatusOk);
        kelo_delay_tick(300);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(log.last_tick - start, 150u);
        kelo_timer_free(timer);
    });
}

TEST(KeloTimer, PeriodicUntilStopped) {
    run([] {
        TimerLog log;
        KeloTimer* timer = kelo_timer_alloc(timer_log_callback, KeloTimerTypePeriodic, &log);
        const uint32_t start = kelo_get_tick();
        kelo_timer_start(timer, 10);
        // 35 lies between the third firing at 30 and a fourth at 40, so the count of three does
        // not hinge on the order of events within one tick.
        kelo_delay_tick(35);
        EXPECT_EQ(log.calls, 3);
        EXPECT_EQ(log.last_tick - start, 30u);
        EXPECT_EQ(kelo_timer_stop(timer), KeloStatusOk);
        kelo_delay_tick(100);
        // The count is unchanged after 100 more ticks, time for ten further periods, so the stop
        // held.
        EXPECT_EQ(log.calls, 3);
        kelo_timer_free(timer);
    });
}

// The callback starts at 10 and sleeps until 60, while free is called at about 20. Free must
// return only after the callback has finished, or the callback would go on with a timer that is
// gone.
TEST(KeloTimer, FreeWaitsForRunningCallback) {
    static volatile bool callback_done;
    callback_done = false;
    run([] {
        KeloTimer* timer = kelo_timer_alloc(
            [](void*) {
                // Blocks inside the timer task so the freeing thread meets it mid-callback.
                rtos_task_delay(50);
                callback_done = true;
            },
            KeloTimerTypeOnce, nullptr);
        kelo_timer_start(timer, 10);
        kelo_delay_tick(20);
        // Makes sure that the callback is still under way; otherwise the free below would have
        // nothing to wait for.
        ASSERT_FALSE(callback_done);
        kelo_timer_free(timer);
        EXPECT_TRUE(callback_done);
        // The start tick is not subtracted, hence a lower bound: 10 ticks to expiry plus 50 in the
        // callback.
        EXPECT_GE(kelo_get_tick(), 60u);
    });
}

// Start and stop are commands carried out by the timer task. Flush returns once those queued
// before it have been handled, so the timer is stopped well before its expiry at 5, and the 20
// ticks after it stay silent.
TEST(KeloTimer, FlushReturnsAfterQueuedCommands) {
    run([] {
        TimerLog log;
        KeloTimer* timer = kelo_timer_alloc(timer_log_callback, KeloTimerTypeOnce, &log);
        kelo_timer_start(timer, 5);
        kelo_timer_stop(timer);
        kelo_timer_flush();
        kelo_delay_tick(20);
        EXPECT_EQ(log.calls, 0);
        kelo_timer_free(timer);
    });
}

// Broken contracts: each row crashes with its report text.
struct CrashCase {
    const char* name;
    void (*body)();
    // Regular expression searched for in the child's stderr. It tells apart which layer reported
    // the failure: a check, an assert, a fatal error or the FreeRTOS kernel.
    const char* message;
};

void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.name;
}

class KeloSyncCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(KeloSyncCrash, Crashes) {
    // The body runs as a kernel thread in a child process, and the row passes only if that child
    // halts with the expected exit code and text.
    const CrashCase c = GetParam();
    EXPECT_EXIT(run(c.body), testing::ExitedWithCode(RtosHostExitHalt), c.message);
}

// Each row breaks one limit: 0x1000000 is bit 24, just above the 24 bits (0 to 23) that a FreeRTOS
// event group offers with 32-bit ticks; a semaphore cannot start with 3 when its maximum is 2; and
// a timer cannot be started with an endless interval. The last row makes a valid call in the wrong
// place, since allocation is refused in an interrupt.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeloSyncCrash,
    testing::Values(
        CrashCase{"EventFlagBit24", [] { kelo_event_flag_set(kelo_event_flag_alloc(), 0x1000000); },
                  "kelo_check failed"},
        CrashCase{"MutexUnknownType", [] { kelo_mutex_alloc(static_cast<KeloMutexType>(2)); }, "Fatal Error"},
        CrashCase{"QueueOfNoMessages", [] { kelo_message_queue_alloc(0, 8); }, "kelo_check failed"},
        CrashCase{"SemaphoreInitialAboveMax", [] { kelo_semaphore_alloc(2, 3); }, "kelo_check failed"},
        CrashCase{"SemaphoreSpaceOfNull", [] { kelo_semaphore_get_space(nullptr); }, "kelo_assert failed"},
        CrashCase{"StreamBufferBelowKernelMinimum", [] { kelo_stream_buffer_alloc(2, 1); }, "FreeRTOS Assert"},
        CrashCase{"TimerStartForever",
                  [] { kelo_timer_start(kelo_timer_alloc([](void*) {}, KeloTimerTypeOnce, nullptr), KeloWaitForever); },
                  "kelo_check failed"},
        CrashCase{"EventFlagAllocInInterrupt", [] { interrupt([] { kelo_event_flag_alloc(); }); },
                  "kelo_check failed"}),
    [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

} // namespace
