// Pipes between threads in virtual time: bulk transfer both ways, stdio over a pipe, every way a pipe
// breaks, callbacks in event loops, and the broken contracts.
#include <pipe.h>

#include <kelo_event_loop.h>
#include <kelo_kernel.h>
#include <kelo_thread.h>
#include <memmgr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kernel_fixture.h"

namespace {

// Bounds for how long a blocking call may take on a broken pipe. The tests accept at least one
// period and less than two, so 100 to 199 ticks, for a receive that runs short and for a send that
// finds no room.
constexpr uint32_t kCheckPeriod = 100; // ticks

// The context is a pointer to a std::function that run_threads keeps in its vector. It must stay
// alive until the thread has ended, which the join there ensures.
int32_t thread_body(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    return 0;
}

void scrub_task() {
    kelo_thread_scrub();
}

// Runs each body in a thread of its own (KeloThreads, so event loops work), in virtual time, and
// returns when all have ended.
void run_threads(std::vector<std::function<void()>> bodies) {
    // The flag lives as long as the process, so the thread layer is set up once although each
    // test, and each pass of a looped test, starts a new kernel run.
    static bool initialised = false;
    if(!initialised) {
        kelo_thread_init();
        initialised = true;
    }
    kernel_fixture::run([&] {
        kernel_fixture::spawn("Background", KeloThreadPriorityHighest, scrub_task);
        std::vector<KeloThread*> threads;
        for(auto& body : bodies) {
            // The thread gets the address of the vector's own element, which is why the loop takes
            // each body by reference. With a copy as loop variable the thread would be left with a
            // dangling pointer.
            KeloThread* thread = kelo_thread_alloc_ex("PipeUser", 4096, thread_body, &body);
            kelo_thread_start(thread);
            threads.push_back(thread);
        }
        // All joined before any is freed, so the heap seen by a body changes only by what it does.
        for(KeloThread* thread : threads) kelo_thread_join(thread);
        for(KeloThread* thread : threads) kelo_thread_free(thread);
    });
}

// Test data in which lost, repeated or swapped blocks show up. The term i * 7 alone repeats every
// 256 bytes; i / 251 shifts each later stretch. With seed 1, byte 0 is 1 and byte 1 is 8, while
// byte 256 is 1792 + 1 + 1, which wraps to 2 and so differs from byte 0.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for(size_t i = 0; i < size; i++) {
        data[i] = uint8_t(i * 7 + seed + i / 251);
    }
    return data;
}

// Each transfer is larger than the 8192 byte buffer, so the sender has to block and go on as the
// peer drains. The two bodies mirror each other, one sending first and the other receiving first;
// if both sent first, both buffers would fill and neither side would get to its receive.
TEST(Pipe, Moves20000BytesBothWays) {
    const auto to_bob = pattern(20000, 1);
    const auto to_alice = pattern(20000, 2);
    std::vector<uint8_t> at_bob(20000), at_alice(20000);
    size_t counts[4] = {};
    size_t heap_before = 0;
    PipeSideBundle pipe{};
    run_threads({[&] {
                     // Measured before the pipe exists, for the comparison after the last
                     // pipe_free in the other body. The data vectors are sized outside the run and
                     // do not disturb it.
                     heap_before = memmgr_get_free_heap();
                     pipe = pipe_alloc(8192, 1);
                     counts[0] = pipe_send(pipe.alices_side, to_bob.data(), to_bob.size());
                     counts[1] = pipe_receive(pipe.alices_side, at_alice.data(), at_alice.size());
                     pipe_free(pipe.alices_side);
                 },
                 [&] {
                     // Gives the first body time to run pipe_alloc and fill in the shared bundle,
                     // which has no other synchronisation.
                     kelo_delay_tick(1);
                     counts[2] = pipe_receive(pipe.bobs_side, at_bob.data(), at_bob.size());
                     counts[3] = pipe_send(pipe.bobs_side, to_alice.data(), to_alice.size());
                     kelo_delay_tick(10); // Alice drains before the pipe breaks
                     pipe_free(pipe.bobs_side);
                     EXPECT_EQ(memmgr_get_free_heap(), heap_before); // the last free releases the shared parts
                 }});
    for(size_t count : counts) {
        EXPECT_EQ(count, 20000u);
    }
    EXPECT_EQ(at_bob, to_bob);
    EXPECT_EQ(at_alice, to_alice);
}

// One thread uses its side as stdin and stdout while the other plays the terminal on the opposite
// side. The counter after_break starts at 1, so the final 0 has to come from the read itself.
TEST(Pipe, CarriesAThreadsStdio) {
    PipeSideBundle pipe{};
    // Zeroed and longer than the 4 bytes received, so the text is terminated for the string
    // comparison.
    char seen[16] = {};
    char typed[8] = {};
    size_t typed_count = 0;
    size_t after_break = 1;
    run_threads({[&] {
                     pipe = pipe_alloc(64, 1);
                     pipe_install_as_stdio(pipe.alices_side);
                     kelo_thread_stdout_write("ab", 2);
                     kelo_thread_stdout_write("c\n", 2);
                     // The three bytes come in two sends 50 ticks apart, "x" and then "yz", so a
                     // result of 3 shows that the read goes on waiting after a partial delivery,
                     // even with a time-out of 0.
                     typed_count = kelo_thread_stdin_read(typed, 3, 0); // the time-out is not used
                     after_break = kelo_thread_stdin_read(typed, 1, KeloWaitForever);
                     // Both callbacks are removed while the side still exists, so the thread's
                     // stdio no longer leads to it once it is freed.
                     kelo_thread_set_stdout_callback(nullptr, nullptr);
                     kelo_thread_set_stdin_callback(nullptr, nullptr);
                     pipe_free(pipe.alices_side);
                 },
                 [&] {
                     kelo_delay_tick(1);
                     EXPECT_EQ(pipe_receive(pipe.bobs_side, seen, 4), 4u);
                     kelo_delay_tick(50);
                     pipe_send(pipe.bobs_side, "x", 1);
                     kelo_delay_tick(50);
                     pipe_send(pipe.bobs_side, "yz", 2);
                     pipe_free(pipe.bobs_side);
                 }});
    EXPECT_STREQ(seen, "abc\n");
    EXPECT_EQ(typed_count, 3u);
    EXPECT_EQ(std::string(typed, 3), "xyz");
    EXPECT_EQ(after_break, 0u); // end of input once the pipe broke
}

// One thread can drive both sides here because the 4 bytes fit into the buffer of 64 and the send
// does not block.
TEST(Pipe, ReceiveDeliversWhatWaitsThenEndsOnABreak) {
    PipeSideBundle pipe{};
    size_t got = 0;
    uint32_t waited = 0;
    char data[10];
    run_threads({[&] {
        pipe = pipe_alloc(64, 1);
        pipe_send(pipe.bobs_side, "1234", 4);
        pipe_free(pipe.bobs_side);
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
        const uint32_t start = kelo_get_tick();
        // Asks for 10 bytes when only 4 wait and no more can come. The call hands over the 4,
        // notices the break at a periodic check and returns the short count.
        got = pipe_receive(pipe.alices_side, data, sizeof(data));
        waited = kelo_get_tick() - start;
        pipe_free(pipe.alices_side);
    }});
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(data, 4), "1234");
    EXPECT_GE(waited, kCheckPeriod);
    EXPECT_LT(waited, 2 * kCheckPeriod);
}

// The counterpart of the test before: the same 4 waiting bytes and the same request for 10, but
// the peer is still there. The other 6 come after 500 ticks, five check periods later, so passing
// checks must not end the receive early.
TEST(Pipe, ReceiveOnAnOpenPipeWaitsForEveryByte) {
    PipeSideBundle pipe{};
    size_t got = 0;
    uint32_t done_at = 0;
    char data[10];
    run_threads({[&] {
                     pipe = pipe_alloc(64, 1);
                     pipe_send(pipe.bobs_side, "1234", 4);
                     got = pipe_receive(pipe.alices_side, data, sizeof(data));
                     done_at = kelo_get_tick();
                     pipe_free(pipe.alices_side);
                 },
                 [&] {
                     kelo_delay_tick(500);
                     pipe_send(pipe.bobs_side, "567890", 6);
                     pipe_free(pipe.bobs_side);
                 }});
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(std::string(data, 10), "1234567890");
    // Compares the absolute tick, which holds whatever tick the run starts at, since the sender's
    // delay alone takes 500.
    EXPECT_GE(done_at, 500u);
}

TEST(Pipe, SendIntoABrokenPipe) {
    // The starting values are the opposite of what is expected below, so a body that stopped early
    // would fail the checks.
    size_t with_room = 0, when_full = 1;
    uint32_t room_wait = 1, full_wait = 0;
    run_threads({[&] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        // A close breaks the pipe for both sides but frees neither: each can still be queried, and
        // each still needs its own pipe_free.
        pipe_close(pipe.alices_side);
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
        EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);
        uint32_t start = kelo_get_tick();
        // Exactly fills the 16 byte buffer. Room is all that a send needs, so the break does not
        // stop or delay it.
        with_room = pipe_send(pipe.alices_side, "0123456789abcdef", 16);
        room_wait = kelo_get_tick() - start;
        start = kelo_get_tick();
        // Nothing reads from the other side, so no room can appear. The send waits until a
        // periodic check finds the break and then returns 0.
        when_full = pipe_send(pipe.alices_side, "z", 1);
        full_wait = kelo_get_tick() - start;
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 0u);
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 16u);
        const size_t heap = memmgr_get_free_heap();
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side); // both sides free after a close; the second releases the shared parts
        EXPECT_GT(memmgr_get_free_heap(), heap);
    }});
    EXPECT_EQ(with_room, 16u);
    EXPECT_EQ(room_wait, 0u);
    EXPECT_EQ(when_full, 0u);
    EXPECT_GE(full_wait, kCheckPeriod);
    EXPECT_LT(full_wait, 2 * kCheckPeriod);
}

// Callback context shared by the event loop tests. The callbacks count their calls and use the
// loop pointer to end kelo_event_loop_run, after which the test reads the counts. The field
// arrived also serves the space-freed test.
struct LoopCounts {
    KeloEventLoop* loop = nullptr;
    int broken = 0;
    int arrived = 0;
};

// The pipe must already report itself broken when this runs. Stopping the loop is what lets the
// test go on, so a callback that never comes leaves the test inside kelo_event_loop_run.
void on_broken_stop(PipeSide* side, void* context) {
    auto* counts = static_cast<LoopCounts*>(context);
    counts->broken++;
    EXPECT_EQ(pipe_state(side), PipeStateBroken);
    kelo_event_loop_stop(counts->loop);
}

TEST(Pipe, BrokenCallbackRunsInTheSurvivorsLoop) {
    // The peer goes away by being freed, or by a forced close from either side.
    enum class Break { FreePeer, ClosePeer, CloseSelf };
    for(Break how : {Break::FreePeer, Break::ClosePeer, Break::CloseSelf}) {
        SCOPED_TRACE(int(how));
        PipeSideBundle pipe{};
        LoopCounts counts;
        bool peer_freed = false;
        run_threads({[&] {
                         pipe = pipe_alloc(64, 1);
                         counts.loop = kelo_event_loop_alloc();
                         pipe_attach_to_event_loop(pipe.alices_side, counts.loop);
                         pipe_set_callback_context(pipe.alices_side, &counts);
                         pipe_set_broken_callback(pipe.alices_side, on_broken_stop, KeloEventLoopEvent(0));
                         if(how == Break::CloseSelf) {
                             // The break happens before the loop runs, so it has to be remembered
                             // and delivered once the loop starts.
                             pipe_close(pipe.alices_side);
                         }
                         kelo_event_loop_run(counts.loop);
                         // The order matters: the side is detached while the loop still exists,
                         // and it must be detached before pipe_free, which crashes on an attached
                         // side, as the death test shows.
                         pipe_detach_from_event_loop(pipe.alices_side);
                         kelo_event_loop_free(counts.loop);
                         // The peer may hold its side for some time after the callback, for
                         // example until tick 20 when this side closed itself. The delay in each
                         // round lets the other thread run and set the flag.
                         while(!peer_freed) {
                             kelo_delay_tick(1);
                         }
                         pipe_free(pipe.alices_side);
                     },
                     [&] {
                         kelo_delay_tick(20);
                         if(how == Break::ClosePeer) {
                             pipe_close(pipe.bobs_side);
                             // Leaves the surviving loop time to react to the close before the
                             // side is freed as well.
                             kelo_delay_tick(20);
                         }
                         pipe_free(pipe.bobs_side);
                         peer_freed = true;
                     }});
        EXPECT_EQ(counts.broken, 1);
    }
}

// Counts calls, not bytes, and empties the pipe before it stops the loop. Checking for waiting
// bytes before each one-byte receive keeps the callback from blocking on an empty pipe.
void on_arrived_stop(PipeSide* side, void* context) {
    auto* counts = static_cast<LoopCounts*>(context);
    counts->arrived++;
    char byte;
    while(pipe_bytes_available(side) > 0) {
        pipe_receive(side, &byte, 1);
    }
    kelo_event_loop_stop(counts->loop);
}

void stop_loop(void* context) {
    kelo_event_loop_stop(static_cast<KeloEventLoop*>(context));
}

// A single thread plays both sides: bytes are sent before the loop runs, and every run is ended
// either by the callback or by a pended stop. The byte "b" stays in the pipe through the cleared
// and the detached phase and is what the last run delivers.
TEST(Pipe, DataArrivedCallbackCanBeClearedAndSetAgain) {
    LoopCounts counts;
    run_threads({[&] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        counts.loop = kelo_event_loop_alloc();
        pipe_attach_to_event_loop(pipe.alices_side, counts.loop);
        pipe_set_callback_context(pipe.alices_side, &counts);

        pipe_set_data_arrived_callback(pipe.alices_side, on_arrived_stop, KeloEventLoopEvent(0));
        pipe_send(pipe.bobs_side, "a", 1);
        kelo_event_loop_run(counts.loop);
        EXPECT_EQ(counts.arrived, 1);

        // Cleared: data waits unseen; a pending call ends the pass that would have handled it.
        pipe_set_data_arrived_callback(pipe.alices_side, nullptr, KeloEventLoopEvent(0));
        pipe_send(pipe.bobs_side, "b", 1);
        kelo_event_loop_pend_callback(counts.loop, stop_loop, counts.loop);
        kelo_event_loop_run(counts.loop);
        EXPECT_EQ(counts.arrived, 1);
        EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 1u);

        // After a detach the stored callback stays silent; set again after a new attach, it fires for
        // the data that already waits.
        pipe_set_data_arrived_callback(pipe.alices_side, on_arrived_stop, KeloEventLoopEvent(0));
        pipe_detach_from_event_loop(pipe.alices_side);
        pipe_attach_to_event_loop(pipe.alices_side, counts.loop);
        kelo_event_loop_pend_callback(counts.loop, stop_loop, counts.loop);
        kelo_event_loop_run(counts.loop);
        EXPECT_EQ(counts.arrived, 1);
        pipe_set_data_arrived_callback(pipe.alices_side, on_arrived_stop, KeloEventLoopEvent(0));
        kelo_event_loop_run(counts.loop);
        EXPECT_EQ(counts.arrived, 2);

        pipe_detach_from_event_loop(pipe.alices_side);
        kelo_event_loop_free(counts.loop);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    }});
}

// Leaves the freed space unused and only checks that there is some.
void on_space_freed_stop(PipeSide* side, void* context) {
    auto* counts = static_cast<LoopCounts*>(context);
    counts->arrived++;
    EXPECT_GT(pipe_spaces_available(side), 0u);
    kelo_event_loop_stop(counts->loop);
}

TEST(Pipe, SpaceFreedCallbackFiresWhenThePeerReads) {
    LoopCounts counts;
    PipeSideBundle pipe{};
    bool done = false;
    run_threads({[&] {
                     pipe = pipe_alloc(16, 1);
                     counts.loop = kelo_event_loop_alloc();
                     pipe_attach_to_event_loop(pipe.alices_side, counts.loop);
                     pipe_set_callback_context(pipe.alices_side, &counts);
                     // Fills the pipe to the last byte before the callback is set. There is no
                     // free space to report until the peer reads 4 bytes about 30 ticks later.
                     EXPECT_EQ(pipe_send(pipe.alices_side, "0123456789abcdef", 16), 16u);
                     pipe_set_space_freed_callback(pipe.alices_side, on_space_freed_stop, KeloEventLoopEventFlagEdge);
                     kelo_event_loop_run(counts.loop);
                     pipe_detach_from_event_loop(pipe.alices_side);
                     kelo_event_loop_free(counts.loop);
                     while(!done) {
                         kelo_delay_tick(1);
                     }
                     pipe_free(pipe.alices_side);
                 },
                 [&] {
                     kelo_delay_tick(30);
                     char buffer[4];
                     pipe_receive(pipe.bobs_side, buffer, sizeof(buffer));
                     pipe_free(pipe.bobs_side);
                     done = true;
                 }});
    EXPECT_EQ(counts.arrived, 1);
}

// Broken contracts, each in a fresh run: the crash report names the failed check and the process halts.
TEST(PipeDeathTest, BrokenContractsCrash) {
    // In this style each death check starts the test binary anew for its child process, so the
    // child does not inherit the kernel state that earlier tests left behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case gets a new pipe of 16 bytes and a new loop, and its last call is the one that must
    // crash. Calls before it only set up the state, such as an attached side.
    const std::function<void(PipeSideBundle, KeloEventLoop*)> cases[] = {
        [](PipeSideBundle p, KeloEventLoop* loop) {
            pipe_attach_to_event_loop(p.alices_side, loop);
            // Callers may not pass the direction bits themselves; the In bit is refused here and
            // the Out bit in the next case.
            pipe_set_data_arrived_callback(p.alices_side, on_arrived_stop, KeloEventLoopEventIn);
        },
        [](PipeSideBundle p, KeloEventLoop* loop) {
            pipe_attach_to_event_loop(p.alices_side, loop);
            pipe_set_broken_callback(p.alices_side, on_broken_stop, KeloEventLoopEvent(KeloEventLoopEventOut | 4));
        },
        [](PipeSideBundle p, KeloEventLoop*) {
            // Setting a callback requires an attached loop, which this case leaves out.
            pipe_set_data_arrived_callback(p.alices_side, on_arrived_stop, KeloEventLoopEvent(0));
        },
        [](PipeSideBundle p, KeloEventLoop*) { pipe_attach_to_event_loop(p.alices_side, nullptr); },
        [](PipeSideBundle p, KeloEventLoop* loop) {
            pipe_attach_to_event_loop(p.alices_side, loop);
            // A second attach needs a detach in between, even for the same loop.
            pipe_attach_to_event_loop(p.alices_side, loop);
        },
        [](PipeSideBundle p, KeloEventLoop*) { pipe_detach_from_event_loop(p.alices_side); },
        [](PipeSideBundle p, KeloEventLoop* loop) {
            pipe_attach_to_event_loop(p.alices_side, loop);
            pipe_free(p.alices_side);
        },
        [](PipeSideBundle, KeloEventLoop*) { pipe_state(nullptr); },
        [](PipeSideBundle, KeloEventLoop*) { pipe_send(nullptr, "x", 1); },
    };
    for(size_t i = 0; i < std::size(cases); i++) {
        // The cases have no names, so a failure is identified by its index in the array.
        SCOPED_TRACE(i);
        // The body runs in the child process, which must exit with code 10 and print the check's
        // message to stderr. A case that returns normally fails the test.
        EXPECT_EXIT(run_threads({[&] {
                        KeloEventLoop* loop = kelo_event_loop_alloc();
                        cases[i](pipe_alloc(16, 1), loop);
                    }}),
                    testing::ExitedWithCode(10), "kelo_check failed");
    }
}

} // namespace
