// The state publisher with test transports in virtual time: what each transport receives, when, and
// in which order; the rate limiter as a table; the screen streamer's outputs per transport class.
#include <gtest/gtest.h>
#include <kelo_check.h>
#include <kelo_hal_rtc.h>
#include <kelo_kernel.h>
#include <kelo_semaphore.h>
#include <kelo_thread.h>
#include <pb_decode.h>
#include <state_publisher_i.h>

#include <cstring>
#include <functional>
#include <vector>

#include "firmware_fixture.h"

namespace {

// The GUI's front frame buffer: a still picture, so the streamer sends one frame per output enable.
uint8_t front_buffer[72 * 16 * 3];
uint8_t back_buffer[160 * 80];
// No GUI object exists behind this address. The wrapped functions below compare it and touch
// nothing through it, so a GUI call that is not wrapped must not be reached with it.
Gui* const kGui = reinterpret_cast<Gui*>(0x1000);

// One enable or disable request made to the screen streamer. A disable is recorded with interval
// 0.
struct OutputCall {
    uint8_t output;
    bool enabled;
    uint32_t interval;
};
// Calls in the order they were made. with_publisher clears the list, and a test that wants the
// calls of one phase copies it and clears it again.
std::vector<OutputCall> output_calls;

}  // namespace

extern "C" {
// With the linker's wrap option, calls to gui_lock arrive here. The check stops the test if the
// publisher passes on another GUI pointer than the one it was allocated with.
void __wrap_gui_lock(Gui* gui) { kelo_check(gui == kGui); }
void __wrap_gui_unlock(Gui* gui) { kelo_check(gui == kGui); }
uint8_t* __wrap_gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display) {
    kelo_check(gui == kGui);
    return display == GuiDisplayIdFront ? front_buffer : back_buffer;
}
// The __real_ names are bound by the linker to the streamer's own functions, so the wrappers can
// record a call and still let it take effect.
void __real_screen_streamer_enable_output(ScreenStreamer* streamer, uint8_t output, uint32_t frame_interval_ms);
void __real_screen_streamer_disable_output(ScreenStreamer* streamer, uint8_t output);
void __wrap_screen_streamer_enable_output(ScreenStreamer* streamer, uint8_t output, uint32_t frame_interval_ms) {
    // Recorded before forwarding, so the list has the call even if the streamer acts on it at
    // once.
    output_calls.push_back({output, true, frame_interval_ms});
    __real_screen_streamer_enable_output(streamer, output, frame_interval_ms);
}
void __wrap_screen_streamer_disable_output(ScreenStreamer* streamer, uint8_t output) {
    output_calls.push_back({output, false, 0});
    __real_screen_streamer_disable_output(streamer, output);
}
}

namespace {

// One received message, decoded: its updates in wire order.
struct Received {
    uint32_t tick;
    uint64_t timestamp;
    size_t size;
    std::vector<TVK_State_StateUpdate> updates;

    // Lists the kinds of update in wire order. Frames are left out by default, so a message
    // holding just a frame, or a heartbeat with no update, gives an empty list. with_updates
    // relies on that.
    std::vector<pb_size_t> kinds(bool with_frames = false) const {
        std::vector<pb_size_t> out;
        for (const auto& u : updates) {
            if (with_frames || u.which_state != TVK_State_StateUpdate_frame_tag) out.push_back(u.which_state);
        }
        return out;
    }
};

// nanopb calls this for each element of the repeated field, with the stream limited to that
// element. Returning false makes the outer pb_decode fail, which decode reports as a test failure.
bool decode_update(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* out = static_cast<std::vector<TVK_State_StateUpdate>*>(*arg);
    // Zeroed anew for each element, so no field of the previous update shows through in one that
    // leaves it out.
    TVK_State_StateUpdate update = TVK_State_StateUpdate_init_zero;
    if (!pb_decode(stream, TVK_State_StateUpdate_fields, &update)) return false;
    out->push_back(update);
    return true;
}

Received decode(SharedByteArray_t message) {
    // The tick is taken on receipt, inside the transport's callback, so differences between ticks
    // measure the spacing of messages and not the time of a later check.
    Received r{kelo_get_tick(), 0, shared_byte_array_get_size(message), {}};
    TVK_State_State state = TVK_State_State_init_zero;
    // Both the function and its argument must be set before pb_decode, because nanopb skips a
    // callback field that has no function. The argument points into r, which outlives the
    // decoding.
    state.updates.funcs.decode = decode_update;
    state.updates.arg = &r.updates;
    pb_istream_t stream = pb_istream_from_buffer(shared_byte_array_get_data(message), r.size);
    EXPECT_TRUE(pb_decode(&stream, TVK_State_State_fields, &state));
    r.timestamp = state.timestamp;
    return r;
}

// A transport that records what it receives; on_message runs inside the callback.
struct TestTransport {
    // Stays -1 until add() stores the real handle. The publisher is given the address of this
    // object as context, so it must stay in place until the transport is removed.
    StatePublisherTransportHandle handle = -1;
    std::vector<Received> received;
    std::function<void(TestTransport&)> on_message;

    // Messages that carry something besides frames.
    std::vector<Received> with_updates() const {
        std::vector<Received> out;
        for (const auto& r : received) {
            if (!r.kinds().empty()) out.push_back(r);
        }
        return out;
    }
};

void test_transport_cb(SharedByteArray_t message, void* context) {
    auto* transport = static_cast<TestTransport*>(context);
    transport->received.push_back(decode(message));
    // Runs after the message is recorded, so the hook finds it as the last entry of received.
    if (transport->on_message) transport->on_message(*transport);
}

// Set by the publisher's thread and read by the test's thread. The semaphore orders the two: the
// test must not use the pointer before acquiring it, nor after the thread has been joined, when it
// is null again.
StatePublisher* publisher;
KeloSemaphore* ready;

// The publisher is allocated, run and freed on the same thread. The semaphore is released after
// the start, so a body finds a started publisher, and requests it makes before the loop is entered
// are served once it runs.
int32_t publisher_thread(void*) {
    publisher = state_publisher_alloc_core(kGui);
    state_publisher_start(publisher);
    kelo_check(kelo_semaphore_release(ready) == KeloStatusOk);
    kelo_event_loop_run(publisher->event_loop);
    // Reached when with_publisher stops the event loop, after the test's body has returned.
    state_publisher_free(publisher);
    publisher = nullptr;
    return 0;
}

// Runs body on a test thread beside a running publisher (its own thread, as the service has).
void with_publisher(const std::function<void()>& body) {
    output_calls.clear();
    kelo_hal_rtc_init_early();
    firmware_fixture::run([&] {
        kelo_hal_rtc_init();
        // Starts with nothing to acquire, so the acquire below blocks until the publisher's thread
        // releases it.
        ready = kelo_semaphore_alloc(1, 0);
        KeloThread* thread = kelo_thread_alloc_ex("StatePublisherSrv", 16384, publisher_thread, nullptr);
        kelo_thread_start(thread);
        kelo_check(kelo_semaphore_acquire(ready, KeloWaitForever) == KeloStatusOk);
        body();
        // The loop has to be stopped before the join, or the thread would stay in it and the join
        // would not return. The join also covers the freeing of the publisher, so the semaphore is
        // released last.
        kelo_event_loop_stop(publisher->event_loop);
        kelo_check(kelo_thread_join(thread));
        kelo_thread_free(thread);
        kelo_semaphore_free(ready);
    });
}

// Registers the transport and keeps its handle. A test whose on_message uses the handle sets the
// hook after this returns, so the hook does not see -1. The limit is a period in ms and the number
// of messages allowed in it; {0, 0} does not limit.
StatePublisherTransportHandle add(TestTransport& transport, RateLimiterLimit limit,
                                  StatePublisherTransportClass c = StatePublisherTransportClassWebSocket,
                                  uint32_t frame_interval_ms = 100) {
    transport.handle =
        state_publisher_add_transport(publisher, c, frame_interval_ms, limit, test_transport_cb, &transport);
    return transport.handle;
}

// Puts the level in both brightness fields, so a test can recognise the update by its
// actual_brightness.
SharedUpdate* brightness(uint8_t level) {
    BrightnessControlState state = {BrightnessControlBrightnessModeManual, level, level};
    return state_publisher_convert_brightness(&state);
}

SharedUpdate* press(InputKey key) {
    InputEvent event = {static_cast<uint8_t>(key), InputTypePress, 0, 0};
    return state_publisher_convert_input(&event);
}

void schedule(SharedUpdate* update) { state_publisher_schedule_state_update(publisher, update, StreamFlagAll); }

// ---- the rate limiter ----

bool limiter_sent;
// Notes that it was called and returns whether the message counts against the limit. The two are
// kept apart because a heartbeat is sent here but not counted.
bool limiter_send(void*, bool heartbeat) {
    limiter_sent = true;
    return !heartbeat;  // a heartbeat "finds nothing" in this table, so it is not counted
}

TEST(RateLimiter, WindowsCountsAndWaits) {
    struct Step {
        int64_t now;
        bool heartbeat;
        bool sends;
        uint32_t wait;
    };
    struct Case {
        const char* name;
        RateLimiterLimit limit;
        bool paused;
        std::vector<Step> steps;
    };
    const uint32_t none = STATE_PUBLISHER_NO_WAIT;
    // In the first case the send at 5000 opens a window up to 6000: at 5100 the wait is 900, at
    // 5999 it is 1, and at 6000 a new window begins. With two per 1500 ms the window runs from the
    // first send, so 10100 + 1500 - 10300 leaves 1300. In the fresh limiter's case the window runs
    // from 0 instead, so at 300 the wait is 1200.
    const Case cases[] = {
        {"one per second",
         {1000, 1},
         false,
         {{5000, false, true, none},
          {5100, false, false, 900},
          {5999, false, false, 1},
          {6000, false, true, none},
          {6000, false, false, 1000}}},
        {"two per 1500 ms",
         {1500, 2},
         false,
         {{10100, false, true, none},
          {10200, false, true, none},
          {10300, false, false, 1300},
          {11600, false, true, none}}},
        {"an uncounted send leaves room in the window it opened",
         {1000, 1},
         false,
         {{10000, true, true, none}, {10010, false, true, none}, {10020, false, false, 980}}},
        {"a fresh limiter's window starts at 0",
         {1500, 2},
         false,
         {{100, false, true, none}, {200, false, true, none}, {300, false, false, 1200}}},
        {"period 0 never blocks",
         {0, 0},
         false,
         {{0, false, true, none}, {0, false, true, none}, {0, false, true, none}}},
        {"paused sends nothing and waits for nothing", {1000, 1}, true, {{0, false, false, none}}},
        {"a clock far ahead of the window start",
         {1000, 1},
         false,
         {{int64_t{1} << 40, false, true, none}, {(int64_t{1} << 40) + 1, false, false, 999}}},
    };
    for (const Case& c : cases) {
        // Made once per case, with the two zeros as a fresh state, so the steps of a case build on
        // each other and their order matters.
        RateLimiter limiter = {c.limit, 0, 0, c.paused};
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            // Cleared before each step, otherwise a blocked step would still show the send of the
            // step before.
            limiter_sent = false;
            uint32_t wait = rate_limiter_send_if_allowed(&limiter, s.now, limiter_send, nullptr, s.heartbeat);
            EXPECT_EQ(limiter_sent, s.sends) << c.name << " step " << i;
            EXPECT_EQ(wait, s.wait) << c.name << " step " << i;
        }
    }
}

// ---- transports ----

TEST(StatePublisher, TwoChangesInOneWindowArriveAsTheSecond) {
    TestTransport t;
    uint32_t last = 0;
    with_publisher([&] {
        add(t, {1000, 1});
        kelo_delay_ms(1200);  // the first frame and window are over
        t.received.clear();
        // The window is free, so 10 goes out at once and opens a new one. The values 20 and 30
        // follow 100 ms later, inside it, and must be merged into one message that carries 30.
        schedule(brightness(10));
        kelo_delay_ms(100);
        schedule(brightness(20));
        schedule(brightness(30));
        last = kelo_get_tick();
        kelo_delay_ms(1500);
        state_publisher_del_transport(publisher, t.handle);
    });
    std::vector<Received> got = t.with_updates();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].kinds(), std::vector<pb_size_t>{TVK_State_StateUpdate_brightness_tag});
    EXPECT_EQ(got[0].updates[0].state.brightness.actual_brightness, 10);
    ASSERT_EQ(got[1].kinds(), std::vector<pb_size_t>{TVK_State_StateUpdate_brightness_tag});
    EXPECT_EQ(got[1].updates[0].state.brightness.actual_brightness, 30);
    EXPECT_LE(got[1].tick - got[0].tick, 1000u) << "at the end of the first message's window";
    // Strictly later than the scheduling of 30, so the second message was held back and not sent
    // on the spot.
    EXPECT_GT(got[1].tick, last);
}

TEST(StatePublisher, FiveKindsInOneWindowGoOutTogetherInOneofOrder) {
    TestTransport t;
    with_publisher([&] {
        add(t, {1000, 1});
        kelo_delay_ms(1200);
        schedule(state_publisher_convert_device_name("opens the window"));
        kelo_delay_ms(10);
        // Drops the message that opened the window. What is scheduled next has to wait about 990
        // ms, which the empty check 100 ms later confirms.
        t.received.clear();
        BleState ble = {BleServiceStatusAdvertising, ""};
        schedule(state_publisher_convert_ble(&ble));
        schedule(press(InputKeyOk));
        schedule(state_publisher_convert_audio(0.5f));
        schedule(brightness(40));
        schedule(state_publisher_convert_device_name("desk"));
        kelo_delay_ms(100);
        EXPECT_TRUE(t.received.empty());
        kelo_delay_ms(2500);
        state_publisher_del_transport(publisher, t.handle);
    });
    std::vector<Received> got = t.with_updates();
    ASSERT_EQ(got.size(), 1u);
    // Scheduled as ble, input, audio, brightness, name, but expected in another order: the
    // position in the message follows the kind of update, not the time it was scheduled.
    EXPECT_EQ(got[0].kinds(),
              (std::vector<pb_size_t>{TVK_State_StateUpdate_input_tag, TVK_State_StateUpdate_device_name_tag,
                                      TVK_State_StateUpdate_brightness_tag, TVK_State_StateUpdate_audio_volume_tag,
                                      TVK_State_StateUpdate_ble_tag}));
    EXPECT_STREQ(got[0].updates[1].state.device_name.name, "desk");
    // Afterwards only heartbeats, each in a window of its own.
    for (size_t i = 1; i < t.received.size(); i++) {
        EXPECT_GE(t.received[i].tick - t.received[i - 1].tick, 1000u);
    }
}

TEST(StatePublisher, InputsBeyond128WhilePausedLeaveOnlyTheNewest) {
    TestTransport t;
    with_publisher([&] {
        add(t, {0, 0});
        kelo_delay_ms(200);
        state_publisher_set_paused(publisher, t.handle, true);
        t.received.clear();
        // Inputs are queued and not merged like brightness, up to 128 of them. One more press
        // empties the queue first, so the 129th, a different key, is the one left.
        for (int i = 0; i < 128; i++) schedule(press(InputKeyOk));
        schedule(press(InputKeyStart));  // the 129th
        kelo_delay_ms(3000);
        EXPECT_TRUE(t.received.empty()) << "paused: not even heartbeats";
        state_publisher_set_paused(publisher, t.handle, false);
        // The resume itself has to bring the pending input out within these 10 ms.
        kelo_delay_ms(10);
        state_publisher_del_transport(publisher, t.handle);
    });
    ASSERT_FALSE(t.received.empty());
    // Exactly one update in the first message shows that none of the 128 earlier presses survived.
    ASSERT_EQ(t.received[0].kinds(), std::vector<pb_size_t>{TVK_State_StateUpdate_input_tag});
    EXPECT_EQ(t.received[0].updates[0].state.input.event.button_event.button, TVK_Input_Button_START);
}

TEST(StatePublisher, HeartbeatsWithNothingPendingHoldOnlyTheTimeStamp) {
    TestTransport t;
    with_publisher([&] {
        add(t, {0, 0});
        kelo_delay_ms(100);  // the first frame
        t.received.clear();
        kelo_delay_ms(5000);
        state_publisher_del_transport(publisher, t.handle);
    });
    // At 991 ms apart, five heartbeats take at most 4955 ms, so 5000 ms must hold at least five
    // wherever the first one falls.
    ASSERT_GE(t.received.size(), 5u);
    for (size_t i = 0; i < t.received.size(); i++) {
        // The exact size makes anything added to an idle heartbeat show up here.
        EXPECT_EQ(t.received[i].size, 9u) << i;
        EXPECT_NE(t.received[i].timestamp, 0u);
        if (i) {
            // An exact spacing can be asked for because the ticks are virtual time.
            EXPECT_EQ(t.received[i].tick - t.received[i - 1].tick, 991u) << i;
        }
    }
}

TEST(StatePublisher, SlotReusedAfterADeleteCarriesNothingOfTheOldTransport) {
    TestTransport old_transport, new_transport;
    with_publisher([&] {
        add(old_transport, {0, 0});
        // Paused first, so the brightness and the key press stay pending in the slot when the
        // transport is deleted.
        state_publisher_set_paused(publisher, old_transport.handle, true);
        schedule(brightness(70));
        schedule(press(InputKeyBack));
        kelo_delay_ms(10);
        state_publisher_del_transport(publisher, old_transport.handle);
        // The equal handle proves that the slot is reused. Without that the checks below would say
        // nothing about leftovers.
        EXPECT_EQ(add(new_transport, {0, 0}), old_transport.handle);
        kelo_delay_ms(2000);
        state_publisher_del_transport(publisher, new_transport.handle);
    });
    EXPECT_TRUE(new_transport.with_updates().empty());
    EXPECT_FALSE(new_transport.received.empty()) << "its own frame and heartbeats";
}

TEST(StatePublisher, StreamerOutputsFollowTheTransportsOfEachClass) {
    TestTransport ble, ws1, ws2;
    std::vector<OutputCall> after_ble, after_all, after_del;
    with_publisher([&] {
        add(ble, {1000, 1}, StatePublisherTransportClassBLE, 1000);
        // Copied as soon as add returns, so the streamer's output must have been switched by then.
        after_ble = output_calls;
        output_calls.clear();
        // Gives the BLE transport time to receive its first frame, which is checked at the end,
        // before it is deleted.
        kelo_delay_ms(50);
        add(ws1, {1000, 11}, StatePublisherTransportClassWebSocket, 300);
        add(ws2, {1000, 11}, StatePublisherTransportClassWebSocket, 100);
        after_all = output_calls;
        output_calls.clear();
        state_publisher_del_transport(publisher, ble.handle);
        state_publisher_del_transport(publisher, ws1.handle);
        state_publisher_del_transport(publisher, ws2.handle);
        after_del = output_calls;
    });
    // The last call for an output decides its state. An output without any call counts as disabled
    // with interval 0.
    auto state_of = [](const std::vector<OutputCall>& calls, uint8_t output) {
        OutputCall last{output, false, 0};
        for (const auto& c : calls) {
            if (c.output == output) last = c;
        }
        return last;
    };
    EXPECT_FALSE(state_of(after_ble, 0).enabled);
    EXPECT_TRUE(state_of(after_ble, 1).enabled);
    EXPECT_EQ(state_of(after_ble, 1).interval, 1000u);
    EXPECT_FALSE(state_of(after_ble, 2).enabled);
    EXPECT_TRUE(state_of(after_all, 0).enabled);
    // Two transports share output 0 and ask for 300 and 100 ms; the output runs at the shorter
    // interval.
    EXPECT_EQ(state_of(after_all, 0).interval, 100u);
    for (uint8_t c = 0; c < 3; c++) EXPECT_FALSE(state_of(after_del, c).enabled) << int(c);
    ASSERT_FALSE(ble.received.empty());
    EXPECT_EQ(ble.received[0].kinds(true), std::vector<pb_size_t>{TVK_State_StateUpdate_frame_tag});
}

TEST(StatePublisher, CallbackMayPauseAndResumeItsOwnTransport) {
    TestTransport t;
    int calls = 0;
    with_publisher([&] {
        add(t, {0, 0});
        // Calls back into the publisher from inside its own callback. This must neither deadlock
        // nor leave the transport paused.
        t.on_message = [&](TestTransport& self) {
            calls++;
            state_publisher_set_paused(publisher, self.handle, true);
            state_publisher_set_paused(publisher, self.handle, false);
        };
        schedule(brightness(50));
        kelo_delay_ms(1500);
        state_publisher_del_transport(publisher, t.handle);
    });
    EXPECT_GE(calls, 2) << "the stream goes on after the callback";
    // The brightness arrives once: pausing and resuming during its delivery must not make it
    // pending again.
    EXPECT_EQ(t.with_updates().size(), 1u);
}

TEST(StatePublisher, SteppingTheWallClockBackDoesNotDelayTheStream) {
    TestTransport t;
    with_publisher([&] {
        add(t, {1000, 1});
        kelo_delay_ms(1200);
        schedule(brightness(10));
        kelo_delay_ms(100);
        // One hour back, in the middle of the window opened by the first brightness. A window
        // measured on the wall clock would then seem to have started an hour in the future and
        // hold the second update back.
        DateTimeMs back = datetime_timestamp_ms_to_datetime(kelo_hal_rtc_get_timestamp_ms() - 3600 * 1000);
        // A failed assertion leaves just this lambda, so with_publisher still stops and joins the
        // publisher.
        ASSERT_TRUE(kelo_hal_rtc_set_datetime(&back));
        schedule(brightness(20));
        kelo_delay_ms(1000);
        state_publisher_del_transport(publisher, t.handle);
    });
    std::vector<Received> got = t.with_updates();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_LE(got[1].tick - got[0].tick, 1000u);
    EXPECT_LT(got[1].timestamp, got[0].timestamp) << "the time stamp is the wall clock's";
}

TEST(StatePublisherDeathTest, SeventeenthTransportCrashes) {
    // gtest runs this statement in a child process and matches the text against its error output,
    // so the crash does not end the test program. Sixteen transports fit; the loop's last add is
    // the one that must fail.
    EXPECT_DEATH(with_publisher([] {
                     static TestTransport transports[17];
                     for (auto& t : transports) add(t, {0, 0});
                 }),
                 "kelo_check failed");
}

}  // namespace
