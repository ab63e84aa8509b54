// Event loop: subscriptions, passes, pending calls, custom events, stop and signals.
#include <gtest/gtest.h>

#include <kelo_event_loop.h>
#include <kelo_event_loop_timer.h>
#include <kelo_kernel.h>

#include <string>
#include <vector>

#include "kelo_thread_fixture.h"

using kernel_fixture::interrupt;
using kernel_fixture::run_in_thread;
using kernel_fixture::spawn;

namespace {

// Stops the loop once nothing else happened for a while.
KeloEventLoopTimer* stop_after(KeloEventLoop* loop, uint32_t ticks) {
    // The loop is passed twice, as the owner of the timer and as the context for the stop. The
    // caller owns the timer, frees it before the loop, and may start it again to end another run.
    KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(
        loop, [](void* context) { kelo_event_loop_stop(static_cast<KeloEventLoop*>(context)); },
        KeloEventLoopTimerTypeOnce, loop);
    kelo_event_loop_timer_start(timer, ticks);
    return timer;
}

// What queue_callback does besides taking one message.
enum class Action { TakeOne, Unsubscribe };

struct QueueCase {
    const char* name;
    uint32_t event;
    int before_subscribe; // messages already waiting at subscription
    int after_subscribe;  // messages put between subscription and run
    Action action;
    // Each call takes one message, so the calls and the messages left add up to the messages put
    // before the run.
    int calls;
    uint32_t left;
    bool still_subscribed;
};

// Context of queue_callback. It lives on the stack of the test thread, so it must outlast every
// run in which the queue is subscribed.
struct QueueProbe {
    KeloEventLoop* loop;
    KeloMessageQueue* queue;
    Action action;
    int calls = 0;
};

void queue_callback(KeloEventLoopObject* object, void* context) {
    auto* probe = static_cast<QueueProbe*>(context);
    // The callback receives the subscribed object itself, so one callback can serve several
    // objects.
    EXPECT_EQ(object, probe->queue);
    probe->calls++;
    uint32_t message;
    // Takes exactly one message and does not wait, so the call count and the queue count together
    // show how often the loop called.
    kelo_message_queue_get(probe->queue, &message, 0);
    if(probe->action == Action::Unsubscribe) {
        // Done from inside the callback, while the loop is still handling this very subscription.
        kelo_event_loop_unsubscribe(probe->loop, probe->queue);
    }
}

// Found by GoogleTest when it prints a parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const QueueCase& c, std::ostream* out) {
    *out << c.name;
}

class KeloEventLoopQueue : public testing::TestWithParam<QueueCase> {};

TEST_P(KeloEventLoopQueue, CallsAndLeftovers) {
    const QueueCase c = GetParam();
    // A loop can only be allocated in a KeloThread, see the case AllocOutsideAKeloThread, so the
    // whole body runs in one.
    run_in_thread([c] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        // Eight places are more than any case fills, so the puts with a zero timeout find room.
        KeloMessageQueue* queue = kelo_message_queue_alloc(8, sizeof(uint32_t));
        QueueProbe probe{loop, queue, c.action};
        const uint32_t message = 1;

        // These messages make the queue ready before the loop knows it, which is where level and
        // edge subscriptions differ.
        for(int i = 0; i < c.before_subscribe; i++) {
            kelo_message_queue_put(queue, &message, 0);
        }
        // The flags are combined as integers, so the sum has to be cast back to the enum.
        kelo_event_loop_subscribe_message_queue(loop, queue, static_cast<KeloEventLoopEvent>(c.event), queue_callback,
                                                &probe);
        // The loop is not running yet, so several puts pile up before it looks; the edge cases
        // depend on that.
        for(int i = 0; i < c.after_subscribe; i++) {
            kelo_message_queue_put(queue, &message, 0);
        }
        // Without the stopper the run would wait on after the last message and never return.
        KeloEventLoopTimer* stopper = stop_after(loop, 10);
        kelo_event_loop_run(loop);

        EXPECT_EQ(probe.calls, c.calls);
        EXPECT_EQ(kelo_message_queue_get_count(queue), c.left);
        EXPECT_EQ(kelo_event_loop_is_subscribed(loop, queue), c.still_subscribed);

        if(!c.still_subscribed) {
            // Nothing listens any more: a later put reaches no callback.
            kelo_message_queue_put(queue, &message, 0);
            // The timer fires once per start, so the second run needs it started again.
            kelo_event_loop_timer_start(stopper, 10);
            kelo_event_loop_run(loop);
            // The count includes the first run, so an unchanged value means that the late message
            // caused no call.
            EXPECT_EQ(probe.calls, c.calls);
        } else {
            // A subscribed queue must not be freed, see the case FreeSubscribedObject. The Once
            // and Unsubscribe cases have already lost their subscription here.
            kelo_event_loop_unsubscribe(loop, queue);
        }
        kelo_event_loop_timer_free(stopper);
        kelo_event_loop_free(loop);
        kelo_message_queue_free(queue);
    });
}

// Plain integers, so the flags can be joined with | in the table without a cast in each row.
constexpr uint32_t kIn = KeloEventLoopEventIn;
constexpr uint32_t kEdge = KeloEventLoopEventFlagEdge;
constexpr uint32_t kOnce = KeloEventLoopEventFlagOnce;

// The numbers in a row are messages before and after subscribing, then calls and messages left. In
// OnceLevel three are put, one call takes one, and two remain with the subscription gone. In
// EdgeCoalesces two puts lead to one call, so the second message stays although the subscription
// lives on.
INSTANTIATE_TEST_SUITE_P(Cases, KeloEventLoopQueue,
                         testing::Values(
                             // Level: called while the queue holds messages, one per pass.
                             QueueCase{"LevelDrainsOnePerCall", kIn, 0, 3, Action::TakeOne, 3, 0, true},
                             // Level: data that arrived before the subscription is not missed.
                             QueueCase{"LevelSeesEarlierData", kIn, 1, 0, Action::TakeOne, 1, 0, true},
                             // Edge: notifications before the loop looks coalesce into one call.
                             QueueCase{"EdgeCoalesces", kIn | kEdge, 0, 2, Action::TakeOne, 1, 1, true},
                             // Edge: an object that was ready before the subscription waits for its next change.
                             QueueCase{"EdgeIgnoresEarlierData", kIn | kEdge, 1, 0, Action::TakeOne, 0, 1, true},
                             // Once: one call, then the subscription is gone.
                             QueueCase{"OnceLevel", kIn | kOnce, 0, 3, Action::TakeOne, 1, 2, false},
                             QueueCase{"OnceEdge", kIn | kOnce | kEdge, 0, 2, Action::TakeOne, 1, 1, false},
                             // A callback may end its own subscription; the item is released after it.
                             QueueCase{"UnsubscribeInsideCallback", kIn, 0, 3, Action::Unsubscribe, 1, 2, false}),
                         [](const testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

TEST(KeloEventLoop, UnsubscribeDropsAWaitingNotification) {
    run_in_thread([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloMessageQueue* queue = kelo_message_queue_alloc(2, 4);
        QueueProbe probe{loop, queue, Action::TakeOne};
        const uint32_t message = 1;
        kelo_event_loop_subscribe_message_queue(loop, queue, KeloEventLoopEventIn, queue_callback, &probe);
        // The put notifies the loop before it runs, so the unsubscribe has to withdraw a
        // notification that is already waiting. If it stayed behind, the run would call back for a
        // queue that is no longer subscribed.
        kelo_message_queue_put(queue, &message, 0);
        kelo_event_loop_unsubscribe(loop, queue);
        KeloEventLoopTimer* stopper = stop_after(loop, 10);
        kelo_event_loop_run(loop);
        EXPECT_EQ(probe.calls, 0);
        kelo_event_loop_timer_free(stopper);
        kelo_event_loop_free(loop);
        kelo_message_queue_free(queue);
    });
}

// What ran, in order, across the passes of one run.
std::vector<std::string> journal;

// Carries the loop and both queues into the pending callback, which cannot capture them because
// callbacks are plain function pointers.
struct PassProbe {
    KeloEventLoop* loop;
    KeloMessageQueue* a;
    KeloMessageQueue* b;
};

TEST(KeloEventLoop, OneItemAndOneTimerPerPassAndTheTickOnlyWithoutTimer) {
    // The journal is shared by several tests, so each of them clears it before its run.
    journal.clear();
    run_in_thread([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        PassProbe probe{loop, kelo_message_queue_alloc(1, 4), kelo_message_queue_alloc(1, 4)};
        const uint32_t message = 1;
        // Both queues are filled before they are subscribed, so both items are ready at the same
        // moment.
        kelo_message_queue_put(probe.a, &message, 0);
        kelo_message_queue_put(probe.b, &message, 0);

        // The tick callback also stops the loop, so "tick" is the last entry and ends the run.
        kelo_event_loop_tick_set(
            loop, 5,
            [](void* context) {
                journal.push_back("tick");
                kelo_event_loop_stop(static_cast<KeloEventLoop*>(context));
            },
            loop);
        KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(
            loop, [](void*) { journal.push_back("timer"); }, KeloEventLoopTimerTypeOnce, nullptr);
        // The same 5 ticks as the tick interval, so neither has a head start on the other.
        kelo_event_loop_timer_start(timer, 5);
        // First pass: the timer request is applied, then this subscribes both queues (ready at once).
        kelo_event_loop_pend_callback(
            loop,
            [](void* context) {
                auto* p = static_cast<PassProbe*>(context);
                // One callback for both queues; the context is the name to write into the journal.
                auto take = [](KeloEventLoopObject* object, void* name) {
                    uint32_t m;
                    kelo_message_queue_get(static_cast<KeloMessageQueue*>(object), &m, 0);
                    journal.push_back(static_cast<const char*>(name));
                    // Hold the loop until both the timer and the tick are due.
                    kelo_delay_tick(5);
                };
                // The context parameter is a non-const pointer, hence the cast; the callback only
                // reads the name.
                kelo_event_loop_subscribe_message_queue(p->loop, p->a, KeloEventLoopEventIn, take,
                                                        const_cast<char*>("a"));
                kelo_event_loop_subscribe_message_queue(p->loop, p->b, KeloEventLoopEventIn, take,
                                                        const_cast<char*>("b"));
            },
            &probe);

        kelo_event_loop_run(loop);
        // The delay in "a" makes the timer and the tick both due. That pass still runs just one
        // item and then the timer, which holds back the tick. The next pass takes "b", finds no
        // timer due and so reaches the tick. Two items in one pass would give "a", "b", "timer".
        EXPECT_EQ(journal, (std::vector<std::string>{"a", "timer", "b", "tick"}));

        kelo_event_loop_unsubscribe(loop, probe.a);
        kelo_event_loop_unsubscribe(loop, probe.b);
        kelo_event_loop_timer_free(timer);
        kelo_event_loop_free(loop);
    });
}

TEST(KeloEventLoop, RunAfterStopPicksUpWorkTheStopDiscarded) {
    journal.clear();
    run_in_thread([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloMessageQueue* queue = kelo_message_queue_alloc(2, 4);
        const uint32_t message = 1;
        // From here on every kind of work is prepared before the first run: a ready queue, a
        // pending callback, a timer and a custom event.
        kelo_message_queue_put(queue, &message, 0);
        kelo_event_loop_subscribe_message_queue(
            loop, queue, KeloEventLoopEventIn,
            [](KeloEventLoopObject* object, void*) {
                uint32_t m;
                kelo_message_queue_get(static_cast<KeloMessageQueue*>(object), &m, 0);
                journal.push_back("item");
            },
            nullptr);
        kelo_event_loop_pend_callback(
            loop, [](void*) { journal.push_back("pending"); }, nullptr);
        // This timer is the only thing that stops the second run. If the first stop lost it, the
        // test would hang instead of failing.
        KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(
            loop,
            [](void* context) {
                journal.push_back("timer");
                kelo_event_loop_stop(static_cast<KeloEventLoop*>(context));
            },
            KeloEventLoopTimerTypeOnce, loop);
        kelo_event_loop_timer_start(timer, 1);
        kelo_event_loop_set_custom_event_callback(
            loop, [](uint32_t events, void*) { journal.push_back("custom " + std::to_string(events)); }, nullptr);
        // Bit 0x2 appears in the journal as "custom 2".
        kelo_event_loop_set_custom_event(loop, 0x2);

        // The stop arrives together with every other bit: nothing is handled.
        kelo_event_loop_stop(loop);
        // Returns at once because of the stop requested before it, with all four pieces of work
        // still outstanding.
        kelo_event_loop_run(loop);
        EXPECT_TRUE(journal.empty());

        // The next run must not stall on the consumed bits; nothing new wakes it.
        kelo_event_loop_run(loop);
        // The ready work comes first, in the order item, pending callback, custom event. The timer
        // comes last and ends the run.
        EXPECT_EQ(journal, (std::vector<std::string>{"item", "pending", "custom 2", "timer"}));

        kelo_event_loop_unsubscribe(loop, queue);
        kelo_event_loop_timer_free(timer);
        kelo_event_loop_free(loop);
        kelo_message_queue_free(queue);
    });
}

TEST(KeloEventLoop, PendingCallbacksRunInOrderInOnePass) {
    journal.clear();
    run_in_thread([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        // Static, because the callbacks are lambdas without captures and could not reach a local
        // variable.
        static KeloEventLoop* current;
        current = loop;
        kelo_event_loop_pend_callback(
            loop, [](void*) { journal.push_back("A"); }, nullptr);
        kelo_event_loop_pend_callback(
            loop,
            [](void*) {
                journal.push_back("B");
                // Queues new work while the loop is going through the pending calls. At this point
                // C and the stop are already queued, so D lands behind both.
                kelo_event_loop_pend_callback(
                    current, [](void*) { journal.push_back("D"); }, nullptr);
            },
            nullptr);
        kelo_event_loop_pend_callback(
            loop, [](void*) { journal.push_back("C"); }, nullptr);
        // The stop takes effect at the next wake, so D is seen only if it ran in this same pass.
        kelo_event_loop_pend_callback(
            loop, [](void*) { kelo_event_loop_stop(current); }, nullptr);
        kelo_event_loop_run(loop);
        // D follows C and not B: a callback added during the pass goes to the end of the queue and
        // does not run nested.
        EXPECT_EQ(journal, (std::vector<std::string>{"A", "B", "C", "D"}));
        kelo_event_loop_free(loop);
    });
}

TEST(KeloEventLoop, CustomBitsCoalesceAndWaitForTheirCallback) {
    run_in_thread([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        // Static for the callback without captures, and cleared because it keeps its content if
        // the test is repeated.
        static std::vector<uint32_t> delivered;
        delivered.clear();
        // Both bits are set from interrupt context before the loop runs, so they must merge into
        // one pending value.
        interrupt([loop] {
            kelo_event_loop_set_custom_event(loop, 0x1);
            kelo_event_loop_set_custom_event(loop, 0x4);
        });
        KeloEventLoopTimer* stopper = stop_after(loop, 10);
        kelo_event_loop_run(loop); // no callback yet: the bits stay pending
        EXPECT_TRUE(delivered.empty());

        // Registering the callback is enough to get the waiting bits delivered; no new event is
        // set after it.
        kelo_event_loop_set_custom_event_callback(
            loop, [](uint32_t events, void*) { delivered.push_back(events); }, nullptr);
        kelo_event_loop_timer_start(stopper, 10);
        kelo_event_loop_run(loop);
        // One delivery with 0x1 | 0x4 = 0x5, not two calls with one bit each.
        EXPECT_EQ(delivered, (std::vector<uint32_t>{0x5}));

        kelo_event_loop_timer_free(stopper);
        kelo_event_loop_free(loop);
    });
}

TEST(KeloEventLoop, ExitSignalStopsTheLoopOtherSignalsAreUnhandled) {
    run_in_thread([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloThread* self = kelo_thread_get_current();
        static bool exit_handled, custom_handled;
        // Both flags start with the opposite of the expected value, so a signal that was never
        // sent cannot pass the test.
        exit_handled = false;
        custom_handled = true;
        const uint32_t start = kelo_get_tick();
        // The signals come from a second thread because this one is blocked in the loop. The delay
        // separates the two signals, so the duration of the run tells which of them ended it.
        spawn("Signaller", 17, [self] {
            custom_handled = kelo_thread_signal(self, KeloSignalCustom, nullptr);
            kelo_delay_tick(20);
            exit_handled = kelo_thread_signal(self, KeloSignalExit, nullptr);
        });
        kelo_event_loop_run(loop);
        EXPECT_FALSE(custom_handled);
        EXPECT_TRUE(exit_handled);
        // 20 ticks means the loop outlived the custom signal at the start and ended with the exit
        // signal.
        EXPECT_EQ(kelo_get_tick() - start, 20u);

        kelo_event_loop_free(loop);
        // Freeing the loop must leave no signal callback on the thread, since the thread lives on
        // without the loop.
        EXPECT_EQ(kelo_thread_get_signal_callback(self), nullptr);
    });
}

TEST(KeloEventLoop, EventFlagSetFromInterruptReachesALevelSubscriber) {
    run_in_thread([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloEventFlag* flag = kelo_event_flag_alloc();
        // Static, because the subscriber callback has no captures; reset for repeated runs.
        static uint32_t seen;
        seen = 0;
        kelo_event_loop_subscribe_event_flag(
            loop, flag, KeloEventLoopEventIn,
            [](KeloEventLoopObject* object, void*) {
                // The timeout is zero, so reading 0x1 shows that the bit was already set when the
                // loop called. A notification sent too early would find the flag still empty.
                seen = kelo_event_flag_wait(static_cast<KeloEventFlag*>(object), 0x1, KeloFlagWaitAny, 0);
            },
            nullptr);
        // The bits appear only when the timer task runs; the loop must be told then, not before.
        spawn("Irq", 17, [flag] { interrupt([flag] { kelo_event_flag_set(flag, 0x1); }); });
        // The 10 ticks leave room for the interrupt and for the deferred setting of the bits
        // before the run ends.
        KeloEventLoopTimer* stopper = stop_after(loop, 10);
        kelo_event_loop_run(loop);
        EXPECT_EQ(seen, 0x1u);

        kelo_event_loop_unsubscribe(loop, flag);
        kelo_event_loop_timer_free(stopper);
        kelo_event_loop_free(loop);
        kelo_event_flag_free(flag);
    });
}

TEST(KeloEventLoop, SemaphoreAndStreamBufferLevels) {
    run_in_thread([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        // At most 4 units and none at the start, so only the releases below make it ready.
        KeloSemaphore* semaphore = kelo_semaphore_alloc(4, 0);
        // Holds 16 bytes and has a trigger level of 4.
        KeloStreamBuffer* stream = kelo_stream_buffer_alloc(16, 4);
        static int takes, reads;
        takes = reads = 0;
        kelo_event_loop_subscribe_semaphore(
            loop, semaphore, KeloEventLoopEventIn,
            [](KeloEventLoopObject* object, void*) {
                // The acquire does not wait and must succeed: a level call without a unit
                // available would be a false one.
                EXPECT_EQ(kelo_semaphore_acquire(static_cast<KeloSemaphore*>(object), 0), KeloStatusOk);
                takes++;
            },
            nullptr);
        // Edge: one call per notification, and a send below the trigger level notifies nobody.
        kelo_event_loop_subscribe_stream_buffer(
            loop, stream, static_cast<KeloEventLoopEvent>(KeloEventLoopEventIn | KeloEventLoopEventFlagEdge),
            [](KeloEventLoopObject* object, void*) {
                uint8_t in[16];
                // Reads all there is, up to the full 16 bytes, so one call empties the stream.
                kelo_stream_buffer_receive(static_cast<KeloStreamBuffer*>(object), in, sizeof(in), 0);
                reads++;
            },
            nullptr);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        // Two releases give two units. The level subscription keeps calling until both are taken,
        // one per call.
        kelo_semaphore_release(semaphore);
        kelo_semaphore_release(semaphore);
        // Two bytes are below the trigger level of 4, so this run must not call the stream
        // callback.
        kelo_stream_buffer_send(stream, bytes, 2, 0);
        KeloEventLoopTimer* stopper = stop_after(loop, 10);
        kelo_event_loop_run(loop);
        EXPECT_EQ(takes, 2);
        EXPECT_EQ(reads, 0);

        // The first two bytes are still in the stream, so these two reach the trigger level: 2 + 2
        // = 4. That gives one notification, and its single call reads all four bytes.
        kelo_stream_buffer_send(stream, bytes, 2, 0);
        kelo_event_loop_timer_start(stopper, 10);
        kelo_event_loop_run(loop);
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(kelo_stream_buffer_bytes_available(stream), 0u);

        kelo_event_loop_unsubscribe(loop, semaphore);
        kelo_event_loop_unsubscribe(loop, stream);
        kelo_event_loop_timer_free(stopper);
        kelo_event_loop_free(loop);
        kelo_semaphore_free(semaphore);
        kelo_stream_buffer_free(stream);
    });
}

TEST(KeloEventLoop, OneObjectHasOneInAndOneOutSubscriber) {
    run_in_thread([] {
        KeloEventLoop* first = kelo_event_loop_alloc();
        KeloEventLoop* second = kelo_event_loop_alloc();
        KeloMessageQueue* queue = kelo_message_queue_alloc(1, 4);
        auto nop = [](KeloEventLoopObject*, void*) {};
        // The in and out directions of an object are separate places, so two loops can share the
        // queue as long as each takes a different one. The same direction in both halts, see
        // InDirectionInTwoLoops.
        kelo_event_loop_subscribe_message_queue(first, queue, KeloEventLoopEventIn, nop, nullptr);
        kelo_event_loop_subscribe_message_queue(second, queue, KeloEventLoopEventOut, nop, nullptr);
        EXPECT_TRUE(kelo_event_loop_is_subscribed(first, queue));
        EXPECT_TRUE(kelo_event_loop_is_subscribed(second, queue));
        // Each loop gives up only its own subscription. Both must be gone before the queue is
        // freed.
        kelo_event_loop_unsubscribe(first, queue);
        kelo_event_loop_unsubscribe(second, queue);
        kelo_event_loop_free(second);
        kelo_event_loop_free(first);
        kelo_message_queue_free(queue);
    });
}

// Broken contracts of the loop, each in a KeloThread.
struct LoopCrashCase {
    const char* name;
    // A plain function pointer, so the bodies cannot capture anything and create all they need
    // themselves.
    void (*body)();
    // Pattern that the error output must match; most contracts end in kelo_check, a bad direction
    // in a fatal error.
    const char* message;
};

void PrintTo(const LoopCrashCase& c, std::ostream* out) {
    *out << c.name;
}

class KeloEventLoopCrash : public testing::TestWithParam<LoopCrashCase> {};

TEST_P(KeloEventLoopCrash, Crashes) {
    const LoopCrashCase c = GetParam();
    // The body runs in a child process that must exit with the halt code. Whatever it allocates
    // ends with that process, which is why the bodies do not clean up.
    EXPECT_EXIT(run_in_thread(c.body), testing::ExitedWithCode(RtosHostExitHalt), c.message);
}

// Does nothing, so a halt comes from the loop or the object and not from a callback.
void nop_callback(KeloEventLoopObject*, void*) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeloEventLoopCrash,
    testing::Values(
        LoopCrashCase{"SubscribeTwice",
                      [] {
                          // The second call asks for the other direction, which is still free on
                          // the queue. The halt therefore comes from the rule that a loop holds an
                          // object only once.
                          KeloEventLoop* loop = kelo_event_loop_alloc();
                          KeloMessageQueue* queue = kelo_message_queue_alloc(1, 4);
                          kelo_event_loop_subscribe_message_queue(loop, queue, KeloEventLoopEventIn, nop_callback,
                                                                  nullptr);
                          kelo_event_loop_subscribe_message_queue(loop, queue, KeloEventLoopEventOut, nop_callback,
                                                                  nullptr);
                      },
                      "kelo_check failed"},
        LoopCrashCase{"InDirectionInTwoLoops",
                      [] {
                          // The reverse of SubscribeTwice: two different loops, but the same
                          // direction of one queue.
                          KeloMessageQueue* queue = kelo_message_queue_alloc(1, 4);
                          kelo_event_loop_subscribe_message_queue(kelo_event_loop_alloc(), queue, KeloEventLoopEventIn,
                                                                  nop_callback, nullptr);
                          kelo_event_loop_subscribe_message_queue(kelo_event_loop_alloc(), queue, KeloEventLoopEventIn,
                                                                  nop_callback, nullptr);
                      },
                      "kelo_check failed"},
        LoopCrashCase{"BothDirections",
                      [] {
                          // A subscription names exactly one direction. This ends in a different
                          // message than the other cases, so the expected text differs too.
                          kelo_event_loop_subscribe_message_queue(
                              kelo_event_loop_alloc(), kelo_message_queue_alloc(1, 4),
                              static_cast<KeloEventLoopEvent>(KeloEventLoopEventIn | KeloEventLoopEventOut),
                              nop_callback, nullptr);
                      },
                      "Fatal Error"},
        LoopCrashCase{"UnsubscribeUnknownObject",
                      [] { kelo_event_loop_unsubscribe(kelo_event_loop_alloc(), kelo_message_queue_alloc(1, 4)); },
                      "kelo_check failed"},
        LoopCrashCase{"FreeSubscribedObject",
                      [] {
                          // The loop still refers to the queue, so the queue has to be
                          // unsubscribed before it is freed.
                          KeloMessageQueue* queue = kelo_message_queue_alloc(1, 4);
                          kelo_event_loop_subscribe_message_queue(kelo_event_loop_alloc(), queue, KeloEventLoopEventIn,
                                                                  nop_callback, nullptr);
                          kelo_message_queue_free(queue);
                      },
                      "kelo_check failed"},
        LoopCrashCase{"FreeLoopWithWaitingItemAfterStop",
                      [] {
                          // The queue is ready when it is subscribed, and the stop makes the run
                          // return without handling it. The loop is then freed with the queue
                          // still subscribed and its item waiting, which must halt.
                          KeloEventLoop* loop = kelo_event_loop_alloc();
                          KeloMessageQueue* queue = kelo_message_queue_alloc(1, 4);
                          const uint32_t message = 1;
                          kelo_message_queue_put(queue, &message, 0);
                          kelo_event_loop_subscribe_message_queue(loop, queue, KeloEventLoopEventIn, nop_callback,
                                                                  nullptr);
                          kelo_event_loop_stop(loop);
                          kelo_event_loop_run(loop);
                          kelo_event_loop_free(loop);
                      },
                      "kelo_check failed"},
        LoopCrashCase{"AllocOutsideAKeloThread",
                      [] { kernel_fixture::spawn("Raw", 17, [] { kelo_event_loop_alloc(); }); }, "kelo_check failed"},
        LoopCrashCase{"SubscribeFromAnotherThread",
                      [] {
                          // Static, so the lambda in the other thread can use it without a
                          // capture. The loop belongs to the thread that allocated it here, and
                          // subscribing from "Other" breaks that rule.
                          static KeloEventLoop* loop;
                          loop = kelo_event_loop_alloc();
                          kernel_fixture::spawn("Other", 17, [] {
                              kelo_event_loop_subscribe_message_queue(loop, kelo_message_queue_alloc(1, 4),
                                                                      KeloEventLoopEventIn, nop_callback, nullptr);
                          });
                      },
                      "kelo_check failed"}),
    [](const testing::TestParamInfo<LoopCrashCase>& info) { return std::string(info.param.name); });

} // namespace
