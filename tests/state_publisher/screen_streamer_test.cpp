// The screen streamer's thread in virtual time over a stand-in for the GUI's frame buffers: which frames
// go out when, to which outputs, and in which form.
#include <gtest/gtest.h>
#include <kelo_check.h>
#include <kelo_hal_rtc.h>
#include <kelo_kernel.h>
#include <kelo_mutex.h>
#include <rle.h>
#include <screen_streamer.h>

#include <cstring>
#include <random>
#include <vector>

#include "firmware_fixture.h"

namespace {

// The display's frame buffers as the GUI service holds them; the lock is a real mutex, so a copy that
// forgot it would race with the test's drawing.
uint8_t front_buffer[72 * 16 * 3];
// One byte per pixel, the grey level in the high four bits, as the back display tests below rely
// on. The front buffer takes three bytes per pixel, 72 * 16 * 3 = 3456 in all.
uint8_t back_buffer[160 * 80];
KeloMutex* gui_mutex;
int lock_depth;
Gui* const kGui = reinterpret_cast<Gui*>(0x1000);

}  // namespace

extern "C" {
void __wrap_gui_lock(Gui* gui) {
    kelo_check(gui == kGui);
    kelo_check(kelo_mutex_acquire(gui_mutex, KeloWaitForever) == KeloStatusOk);
    lock_depth++;
}
void __wrap_gui_unlock(Gui* gui) {
    kelo_check(gui == kGui);
    // Lowered before the release: once the mutex is free, another thread may take it and change
    // the count.
    lock_depth--;
    kelo_check(kelo_mutex_release(gui_mutex) == KeloStatusOk);
}
uint8_t* __wrap_gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display) {
    // A depth of exactly 1 means the buffer is asked for inside one lock and unlock pair; an
    // unlocked or nested call stops the test here.
    kelo_check(gui == kGui && lock_depth == 1);
    return display == GuiDisplayIdFront ? front_buffer : back_buffer;
}
}

namespace {

// One call of on_frame, with its own copy of the bytes so that tests can look at them long after
// the callback returned.
struct Sent {
    uint32_t tick;
    uint8_t flags;
    ScreenStreamerFrame frame;
    std::vector<uint8_t> data;
};

std::vector<Sent> sent;

// The output callback given to screen_streamer_alloc, with the address of sent as its context. It
// stamps each frame with the current tick, from which the tests work out the send times.
void on_frame(GuiDisplayId display, const ScreenStreamerFrame* frame, uint8_t flags, void* context) {
    EXPECT_EQ(context, &sent);
    (void)display;
    Sent s{kelo_get_tick(), flags, *frame, std::vector<uint8_t>(frame->data, frame->data + frame->data_size)};
    // The bytes are in Sent::data now; the null keeps a test from reading through a pointer meant
    // for the callback.
    s.frame.data = nullptr;
    sent.push_back(s);
}

// A picture that differs from every other one the tests draw: the seed's colour everywhere, and one
// pixel of noise so that it is not a single colour unless asked.
void draw(uint8_t seed, bool single_colour = false) {
    kelo_check(kelo_mutex_acquire(gui_mutex, KeloWaitForever) == KeloStatusOk);
    for (size_t i = 0; i < sizeof(front_buffer); i++) front_buffer[i] = seed;
    // XOR with a non-zero value differs from the seed whatever the seed is, so the first pixel
    // stands out from the rest.
    if (!single_colour) front_buffer[0] = static_cast<uint8_t>(seed ^ 0x55);
    kelo_check(kelo_mutex_release(gui_mutex) == KeloStatusOk);
}

void draw_noise(uint32_t seed) {
    // The generator's sequence is fixed by its seed, so a run can be repeated exactly. The front
    // buffer is filled first and the back buffer takes the numbers after it.
    std::mt19937 random(seed);
    kelo_check(kelo_mutex_acquire(gui_mutex, KeloWaitForever) == KeloStatusOk);
    for (auto& byte : front_buffer) byte = static_cast<uint8_t>(random());
    for (auto& byte : back_buffer) byte = static_cast<uint8_t>(random());
    kelo_check(kelo_mutex_release(gui_mutex) == KeloStatusOk);
}

// Runs body with a started streamer of the display; the streamer is freed afterwards.
void with_streamer(GuiDisplayId display, const std::function<void(ScreenStreamer*)>& body) {
    // The list is global and would otherwise still hold the previous test's frames.
    sent.clear();
    kelo_hal_rtc_init_early();
    firmware_fixture::run([&] {
        kelo_hal_rtc_init();
        // The mutex is made before the streamer that locks it and freed after it. An ASSERT that
        // fails in a body returns from that lambda only, so both are still freed.
        gui_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
        ScreenStreamer* streamer = screen_streamer_alloc(display, kGui, on_frame, &sent);
        screen_streamer_start(streamer);
        body(streamer);
        screen_streamer_free(streamer);
        kelo_mutex_free(gui_mutex);
    });
}

// Ticks of the frames sent, relative to the first.
std::vector<uint32_t> offsets() {
    // With nothing sent the loop does not run, so front() is not called on an empty list and the
    // result is empty.
    std::vector<uint32_t> out;
    for (const Sent& s : sent) out.push_back(s.tick - sent.front().tick);
    return out;
}

// Output numbers, used as bit positions in a frame's flags: a frame for outputs 0 and 2 carries 1
// + 4 = 5.
constexpr uint8_t kWebSocket = 0, kBle = 1, kMqtt = 2;

TEST(ScreenStreamer, StillPictureIsSentOnceAfterEnabling) {
    with_streamer(GuiDisplayIdFront, [](ScreenStreamer* streamer) {
        draw(1);
        kelo_delay_ms(500);
        EXPECT_TRUE(sent.empty()) << "no output yet";
        uint32_t enabled = kelo_get_tick();
        screen_streamer_enable_output(streamer, kWebSocket, 100);
        // Ten intervals of 100 ms pass with the same picture, and still only the first frame may
        // go out.
        kelo_delay_ms(1000);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_LE(sent[0].tick - enabled, 1u);
        EXPECT_EQ(sent[0].flags, 1u << kWebSocket);
    });
}

TEST(ScreenStreamer, ChangeBeforeTheDeadlineGoesOutAtTheDeadline) {
    with_streamer(GuiDisplayIdFront, [](ScreenStreamer* streamer) {
        draw(1);
        screen_streamer_enable_output(streamer, kWebSocket, 100);
        kelo_delay_ms(30);
        draw(2);
        kelo_delay_ms(400);
        ASSERT_EQ(offsets(), (std::vector<uint32_t>{0, 100}));
        EXPECT_NE(sent[0].data, sent[1].data);
        // A change after a skipped pass goes out at the next deadline too, never in between.
        draw(3);
        // The picture is drawn about 430 ms after the first frame, so it is due at 500; the wait
        // runs to 830 and would show a surplus frame as well.
        kelo_delay_ms(400);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(offsets()[2] % 100, 0u);
    });
}

TEST(ScreenStreamer, SingleColourIsRunLengthAndNoiseIsPlain) {
    with_streamer(GuiDisplayIdFront, [](ScreenStreamer* streamer) {
        kelo_check(kelo_mutex_acquire(gui_mutex, KeloWaitForever) == KeloStatusOk);
        // Three different bytes per pixel, unlike draw(), so that a swapped colour order would
        // show in the runs.
        for (size_t i = 0; i < sizeof(front_buffer); i += 3) {
            front_buffer[i] = 0x10;  // blue
            front_buffer[i + 1] = 0x20;
            front_buffer[i + 2] = 0x30;
        }
        kelo_check(kelo_mutex_release(gui_mutex) == KeloStatusOk);
        screen_streamer_enable_output(streamer, kWebSocket, 100);
        kelo_delay_ms(50);
        draw_noise(7);
        kelo_delay_ms(100);
        ASSERT_EQ(sent.size(), 2u);

        const ScreenStreamerFrame& rle = sent[0].frame;
        EXPECT_EQ(rle.compression, ScreenStreamerCompressionRLE);
        EXPECT_EQ(rle.pixel_format, ScreenStreamerPixelFormatR8G8B8);
        EXPECT_EQ(rle.width, 72u);
        EXPECT_EQ(rle.height, 16u);
        std::vector<uint8_t> runs;
        // A run is a count and one pixel. The 72 * 16 = 1152 pixels make nine runs of 127 (1143)
        // and one of 9, 40 bytes instead of 3456.
        for (int i = 0; i < 9; i++) runs.insert(runs.end(), {127, 0x10, 0x20, 0x30});
        runs.insert(runs.end(), {9, 0x10, 0x20, 0x30});
        EXPECT_EQ(sent[0].data, runs);

        EXPECT_EQ(sent[1].frame.compression, ScreenStreamerCompressionPlain);
        ASSERT_EQ(sent[1].data.size(), 3456u);
        EXPECT_EQ(0, memcmp(sent[1].data.data(), front_buffer, 3456));
    });
}

TEST(ScreenStreamer, EnablingMakesTheOutputDueAtOnce) {
    with_streamer(GuiDisplayIdFront, [](ScreenStreamer* streamer) {
        draw(1);
        screen_streamer_enable_output(streamer, kMqtt, 1000);
        kelo_delay_ms(100);
        draw(2);
        uint32_t again = kelo_get_tick();
        screen_streamer_enable_output(streamer, kMqtt, 1000);
        // Ends 200 ms after the first frame, long before the first enabling's 1000 ms deadline, so
        // only the second enabling can explain a second frame.
        kelo_delay_ms(100);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_LE(sent[1].tick - again, 1u);
        EXPECT_EQ(sent[1].flags, 1u << kMqtt);
    });
}

TEST(ScreenStreamer, AnEnabledOutputKeepsTheSmallerInterval) {
    with_streamer(GuiDisplayIdFront, [](ScreenStreamer* streamer) {
        screen_streamer_enable_output(streamer, kBle, 1000);
        // The shorter interval replaces 1000, and the longer one asked for next must not undo it.
        screen_streamer_enable_output(streamer, kBle, 100);
        screen_streamer_enable_output(streamer, kBle, 1000);
        // Two new pictures per 100 ms interval: each deadline finds a change, and a picture drawn
        // over before its deadline is not sent.
        for (uint8_t i = 0; i < 10; i++) {
            draw(i);
            kelo_delay_ms(50);
        }
        ASSERT_GE(sent.size(), 5u);
        for (size_t i = 1; i < sent.size(); i++) EXPECT_EQ(sent[i].tick - sent[i - 1].tick, 100u) << i;
    });
}

// The slow output skipped an unchanged picture at its deadline; the next changed frame, taken at the
// fast output's deadline, goes to both.
TEST(ScreenStreamer, AnOutputThatSkippedTakesTheNextChangeAtOnce) {
    with_streamer(GuiDisplayIdFront, [](ScreenStreamer* streamer) {
        draw(1);
        screen_streamer_enable_output(streamer, kWebSocket, 100);
        screen_streamer_enable_output(streamer, kMqtt, 1000);
        // Past the slow output's deadline at 1000, which finds nothing new; the change drawn at
        // 1050 then leaves at the fast output's deadline, 1100.
        kelo_delay_ms(1050);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].flags, (1u << kWebSocket) | (1u << kMqtt));
        draw(2);
        kelo_delay_ms(100);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].flags, (1u << kWebSocket) | (1u << kMqtt));
        EXPECT_EQ(offsets()[1], 1100u);
        // Not skipped now: the MQTT output waits its whole interval for the next change.
        draw(3);
        // Drawn at 1150 and sent at 1200 to the fast output alone: the slow one took a frame at
        // 1100 and is not due before 2100.
        kelo_delay_ms(100);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[2].flags, 1u << kWebSocket);
    });
}

TEST(ScreenStreamer, DisabledOutputsGetNothing) {
    with_streamer(GuiDisplayIdFront, [](ScreenStreamer* streamer) {
        draw(1);
        screen_streamer_enable_output(streamer, kWebSocket, 100);
        kelo_delay_ms(50);
        // The one expected frame left at the enabling; the four later pictures cover 800 ms, eight
        // of the former intervals.
        screen_streamer_disable_output(streamer, kWebSocket);
        for (uint8_t i = 2; i < 6; i++) {
            draw(i);
            kelo_delay_ms(200);
        }
        EXPECT_EQ(sent.size(), 1u);
    });
}

TEST(ScreenStreamer, WallClockSteppedBackChangesNothing) {
    with_streamer(GuiDisplayIdFront, [](ScreenStreamer* streamer) {
        screen_streamer_enable_output(streamer, kWebSocket, 100);
        draw(0);
        kelo_delay_ms(30);
        // One hour back, in the middle of an interval. Deadlines reckoned from the wall clock
        // would now lie an hour ahead, and the frames expected below would not come.
        DateTimeMs earlier{datetime_timestamp_to_datetime(kelo_hal_rtc_get_timestamp() - 3600), 0};
        ASSERT_TRUE(kelo_hal_rtc_set_datetime(&earlier));
        for (uint8_t i = 1; i <= 5; i++) {
            draw(i);
            kelo_delay_ms(100);
        }
        ASSERT_EQ(offsets(), (std::vector<uint32_t>{0, 100, 200, 300, 400, 500}));
    });
}

TEST(ScreenStreamer, BackFramesAreFourBitsWithTheLeftPixelLow) {
    with_streamer(GuiDisplayIdBack, [](ScreenStreamer* streamer) {
        // Noise around the chosen pixels keeps the frame from shrinking under run-length coding,
        // so the packed bytes can be checked directly.
        draw_noise(3);
        kelo_check(kelo_mutex_acquire(gui_mutex, KeloWaitForever) == KeloStatusOk);
        back_buffer[0] = 0x2F;  // left: 2
        back_buffer[1] = 0xE0;  // right: 14
        back_buffer[160 * 80 - 2] = 0x90;
        back_buffer[160 * 80 - 1] = 0x4C;
        kelo_check(kelo_mutex_release(gui_mutex) == KeloStatusOk);
        screen_streamer_enable_output(streamer, kWebSocket, 100);
        kelo_delay_ms(50);
        ASSERT_EQ(sent.size(), 1u);
        const ScreenStreamerFrame& frame = sent[0].frame;
        EXPECT_EQ(frame.pixel_format, ScreenStreamerPixelFormatL4);
        EXPECT_EQ(frame.width, 160u);
        EXPECT_EQ(frame.height, 80u);
        EXPECT_EQ(frame.compression, ScreenStreamerCompressionPlain);
        ASSERT_EQ(sent[0].data.size(), 6400u);
        // Each pixel keeps its high four bits, cut off and not rounded: 0x2F gives 2 and 0xE0
        // gives 14, packed as 14 * 16 + 2 = 0xE2. The last pair, 9 and 4, gives 0x49 in byte 12800
        // / 2 - 1 = 6399.
        EXPECT_EQ(sent[0].data[0], 0xE2);
        EXPECT_EQ(sent[0].data[6399], 0x49);
    });
}

TEST(ScreenStreamer, BlackBackDisplayIsRunLengthOfTwoByteBlocks) {
    with_streamer(GuiDisplayIdBack, [](ScreenStreamer* streamer) {
        memset(back_buffer, 0, sizeof(back_buffer));
        screen_streamer_enable_output(streamer, kWebSocket, 100);
        kelo_delay_ms(50);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].frame.compression, ScreenStreamerCompressionRLE);
        // Filled with a value other than black, so that a byte the decompression left unwritten
        // would fail the comparison.
        std::vector<uint8_t> plain(6400, 0xAA);
        size_t length = 0;
        ASSERT_TRUE(rle_decompress(sent[0].data.data(), sent[0].data.size(), plain.data(), plain.size(), 2, &length));
        EXPECT_EQ(length, 6400u);
        EXPECT_EQ(plain, std::vector<uint8_t>(6400, 0));
    });
}

TEST(ScreenStreamerDeathTest, UnknownDisplayCrashes) {
    EXPECT_EXIT(with_streamer(GuiDisplayIdMax, [](ScreenStreamer*) {}), testing::ExitedWithCode(RtosHostExitHalt),
                "kelo_check failed");
}

}  // namespace
