// Publish/subscribe channels and shared states: order, notification, locking.
#include <gtest/gtest.h>

#include <kelo_kernel.h>
#include <kelo_pubsub.h>
#include <kelo_state.h>

#include <string>
#include <vector>

#include "kernel_fixture.h"

using kernel_fixture::run;

namespace {

// Global because subscribers are plain functions; each test clears it before its run.
std::vector<std::string> calls;

// Writes context:message, so one entry shows who was called and with what. Both pointers must be C
// strings whenever a message is published; a null context is fine only while nothing is published.
void named_callback(const void* message, void* context) {
    calls.push_back(std::string(static_cast<const char*>(context)) + ":" + static_cast<const char*>(message));
}

TEST(KeloPubSub, NewestSubscriberFirst) {
    calls.clear();
    run([] {
        KeloPubSub* pubsub = kelo_pubsub_alloc();
        char message[] = "m";
        // Publishing to an empty channel just returns. The first expected list would hold an extra
        // entry if the message were kept for later subscribers.
        kelo_pubsub_publish(pubsub, message); // nobody listens
        kelo_pubsub_subscribe(pubsub, named_callback, const_cast<char*>("A"));
        KeloPubSubSubscription* b = kelo_pubsub_subscribe(pubsub, named_callback, const_cast<char*>("B"));
        kelo_pubsub_subscribe(pubsub, named_callback, const_cast<char*>("C"));
        kelo_pubsub_publish(pubsub, message);
        EXPECT_EQ(calls, (std::vector<std::string>{"C:m", "B:m", "A:m"}));

        calls.clear();
        // B sits between C and A, so removing it shows that the neighbours stay linked and keep
        // their order.
        kelo_pubsub_unsubscribe(pubsub, b);
        kelo_pubsub_publish(pubsub, message);
        EXPECT_EQ(calls, (std::vector<std::string>{"C:m", "A:m"}));
    });
}

// One list per subscriber, so the test can tell who was notified and who joined later.
std::vector<uint32_t> seen_a, seen_b;

void record_a(const void* value, void*) {
    seen_a.push_back(*static_cast<const uint32_t*>(value));
}

void record_b(const void* value, void*) {
    seen_b.push_back(*static_cast<const uint32_t*>(value));
}

// Follows one state through its ways of joining and writing. Subscriber a joins by callback, b by
// copy; the state is then written by set and by acquire and release, and the two lists show which
// of these notify whom.
TEST(KeloState, SubscribersSeeEverySetAndJoinWithTheCurrentValue) {
    seen_a.clear();
    seen_b.clear();
    run([] {
        KeloState* state = kelo_state_alloc(sizeof(uint32_t));
        // Subscribing calls the callback at once with the current value, here the zero of a new
        // state, before any set.
        KeloStateSub* a = kelo_state_subscribe(state, record_a, nullptr);
        EXPECT_EQ(seen_a, (std::vector<uint32_t>{0}));

        const uint32_t seven = 7;
        kelo_state_set(state, &seven);
        kelo_state_set(state, &seven); // unchanged, notified again

        uint32_t copy = 0;
        // Here the current value arrives through the copy instead of the callback, so the list for
        // b stays empty until the next change.
        KeloStateSub* b = kelo_state_get_subscribe(state, &copy, record_b, nullptr);
        EXPECT_EQ(copy, 7u);
        EXPECT_TRUE(seen_b.empty());

        // Acquire hands out the value itself for editing in place and must be paired with release.
        // Subscribers hear of it on release only: the steps 9 and 9 + 1 give one notification with
        // 10.
        auto* value = static_cast<uint32_t*>(kelo_state_acquire(state));
        *value = 9;
        *value += 1;
        kelo_state_release(state);

        uint32_t out = 0;
        kelo_state_get(state, &out);
        EXPECT_EQ(out, 10u);
        EXPECT_EQ(seen_a, (std::vector<uint32_t>{0, 7, 7, 10}));
        EXPECT_EQ(seen_b, (std::vector<uint32_t>{10}));

        // After a leaves, its list stays at four entries, while b still receives the next set and
        // grows to 10, 7.
        kelo_state_unsubscribe(a);
        kelo_state_set(state, &seven);
        EXPECT_EQ(seen_a.size(), 4u);
        EXPECT_EQ(seen_b, (std::vector<uint32_t>{10, 7}));
        kelo_state_unsubscribe(b);
    });
}

struct PubSubCrashCase {
    const char* name;
    void (*body)();
};

void PrintTo(const PubSubCrashCase& c, std::ostream* out) {
    *out << c.name;
}

class KeloPubSubCrash : public testing::TestWithParam<PubSubCrashCase> {};

// The crash happens in a child process, so the halt of the simulated system does not end the other
// tests.
TEST_P(KeloPubSubCrash, Crashes) {
    EXPECT_EXIT(run(GetParam().body), testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

// Global so that the callback in the table below, which cannot capture, can reach the state it is
// subscribed to.
KeloState* own_state;

INSTANTIATE_TEST_SUITE_P(
    Cases, KeloPubSubCrash,
    testing::Values(PubSubCrashCase{"UnsubscribeTwice",
                                    [] {
                                        KeloPubSub* pubsub = kelo_pubsub_alloc();
                                        KeloPubSubSubscription* sub =
                                            kelo_pubsub_subscribe(pubsub, named_callback, nullptr);
                                        kelo_pubsub_unsubscribe(pubsub, sub);
                                        // The first call has ended the subscription, so the handle
                                        // no longer belongs to the channel and the second call
                                        // must crash.
                                        kelo_pubsub_unsubscribe(pubsub, sub);
                                    }},
                    // The lock times out after 5000 ms instead of hanging the system.
                    PubSubCrashCase{"StateCallbackReadsItsOwnState",
                                    [] {
                                        own_state = kelo_state_alloc(4);
                                        // No set is needed to trigger the case: subscribing
                                        // already runs the callback, and does so with the state
                                        // locked.
                                        kelo_state_subscribe(
                                            own_state,
                                            [](const void*, void*) {
                                                uint32_t out;
                                                kelo_state_get(own_state, &out);
                                            },
                                            nullptr);
                                    }},
                    PubSubCrashCase{"ReleaseWithoutAcquire", [] { kelo_state_release(kelo_state_alloc(4)); }},
                    PubSubCrashCase{"StateOfNoBytes", [] { kelo_state_alloc(0); }}),
    [](const testing::TestParamInfo<PubSubCrashCase>& info) { return std::string(info.param.name); });

} // namespace
