// Frames per second through the screen streamer's pass (copy under the GUI lock, run-length coding,
// CRC-32, the outputs' decision and the callback) against a plain copy of the same frame buffer, in the
// same run, for both displays and two kinds of picture. Prints figures and ratios only (to stderr:
// printf belongs to the firmware); never fails on a figure.
#include <kelo.h>
#include <kelo_thread.h>
#include <rtos.h>
#include <rtos_host.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "gui_frames_stand_in.h"
#include "screen_streamer.h"
#include "screen_streamer_i.h"

using gui_stand_in::back_buffer;
using gui_stand_in::front_buffer;

namespace {

using Clock = std::chrono::steady_clock;

size_t frames_sent;
size_t bytes_sent;

void count_frame(GuiDisplayId, const ScreenStreamerFrame* frame, uint8_t, void*) {
    frames_sent++;
    bytes_sent += frame->data_size;
}

// A dark picture with a few lit strokes (what the device mostly shows), or noise.
void paint(bool noise) {
    std::mt19937 random(1);
    auto fill = [&](uint8_t* buffer, size_t size) {
        for (size_t i = 0; i < size; i++) buffer[i] = noise ? static_cast<uint8_t>(random()) : (i % 97 < 9 ? 0xC0 : 0);
    };
    fill(front_buffer, sizeof(front_buffer));
    fill(back_buffer, sizeof(back_buffer));
}

void bench(GuiDisplayId display, bool noise) {
    paint(noise);
    uint8_t* source = display == GuiDisplayIdFront ? front_buffer : back_buffer;
    size_t source_size = display == GuiDisplayIdFront ? sizeof(front_buffer) : sizeof(back_buffer);
    ScreenStreamer* streamer = screen_streamer_alloc(display, gui_stand_in::gui, count_frame, nullptr);
    screen_streamer_enable_output(streamer, 0, 0);  // due on every pass
    frames_sent = bytes_sent = 0;
    constexpr int kRounds = 20000;
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; i++) {
        source[static_cast<size_t>(i) % source_size] ^= 0x10;  // a new picture each pass, on both displays
        ScreenStreamerFrame frame;
        screen_streamer_take_frame(streamer, &frame);
        screen_streamer_dispatch(streamer, &frame);
    }
    auto t1 = Clock::now();
    std::vector<uint8_t> copy(source_size);
    for (int i = 0; i < kRounds; i++) {
        source[static_cast<size_t>(i) % source_size] ^= 0x10;
        std::memcpy(copy.data(), source, source_size);
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    auto t2 = Clock::now();
    double pass = kRounds / std::chrono::duration<double>(t1 - t0).count();
    double plain = kRounds / std::chrono::duration<double>(t2 - t1).count();
    std::fprintf(stderr,
                 "%s %s: %.0f frames/s through the pass (%zu sent, %.0f bytes each), %.0f copies/s of the %zu-byte "
                 "frame buffer; copy/pass ratio %.1f\n",
                 display == GuiDisplayIdFront ? "front" : "back", noise ? "noise" : "dark picture", pass, frames_sent,
                 frames_sent ? static_cast<double>(bytes_sent) / frames_sent : 0.0, plain, source_size, plain / pass);
    screen_streamer_free(streamer);
}

int32_t run(void*) {
    for (GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        bench(display, false);
        bench(display, true);
    }
    rtos_scheduler_end();
    return 0;
}

}  // namespace

int main() {
    kelo_init();
    rtos_host_set_time_mode(RtosHostTimeReal);
    KeloThread* thread = kelo_thread_alloc_ex("Bench", 8192, run, nullptr);
    kelo_thread_start(thread);
    rtos_scheduler_start();
    return 0;
}
