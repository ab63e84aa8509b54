// Encode of one frame into the serial stream against a memcpy of the stream, in the same run; then the
// whole pipeline (encode, frame sync, stream DMA to the panel model) in real time, frames per second
// against the 16 ms budget. Prints figures and ratios only (to stderr: printf belongs to the firmware).
#include <board_led_matrix_host.h>
#include <chip_host.h>
#include <kelo.h>
#include <kelo_hal.h>
#include <kelo_hal_clock.h>
#include <kelo_hal_display_power.h>
#include <kelo_kernel.h>
#include <kelo_thread.h>
#include <rtos.h>
#include <rtos_host.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "front_display_driver.h"
#include "front_display_scan.h"

namespace {

using Clock = std::chrono::steady_clock;

// Byte i holds (i * 7) % 251, so byte 35 is 245 and byte 36 wraps to 1. 251 is prime, so the
// pattern repeats only after 251 bytes and the encoder gets varied values.
std::vector<uint8_t> test_frame() {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>((i * 7) % 251);
    return frame;
}

double ns_per(Clock::time_point t0, Clock::time_point t1, int n) {
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

void bench_encode() {
    std::vector<uint16_t> gamma(256), index(FRONT_DISPLAY_TRANSFERS * 3);
    front_display_gamma_lut_generate(gamma.data(), 100, FRONT_DISPLAY_GAMMA);
    front_display_index_lut_generate(index.data());
    std::vector<uint8_t> frame = test_frame(), stream(FRONT_DISPLAY_STREAM_SIZE), copy(FRONT_DISPLAY_STREAM_SIZE);
    constexpr int kRounds = 2000;
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; i++) {
        // One bit of the input changes each round, so no two consecutive encodes work on the same
        // frame. The memcpy loop below does the same to its source.
        frame[static_cast<size_t>(i) % frame.size()] ^= 1;
        led_driver_encode_buffer(stream.data(), frame.data(), gamma.data(), index.data());
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kRounds; i++) {
        stream[static_cast<size_t>(i) % stream.size()] ^= 1;
        std::memcpy(copy.data(), stream.data(), stream.size());
        // The empty assembly takes the address of the copy and claims to touch memory. Nothing
        // else reads the copy, so without this the compiler could drop the memcpy and the
        // reference would time an empty loop.
        __asm__ __volatile__("" : : "r"(copy.data()) : "memory");
    }
    auto t2 = Clock::now();
    double encode = ns_per(t0, t1, kRounds), memcpy_ns = ns_per(t1, t2, kRounds);
    std::fprintf(stderr, "front encode: %.0f ns per frame; memcpy of the %u-byte stream: %.0f ns; ratio %.1f\n", encode,
                 FRONT_DISPLAY_STREAM_SIZE, memcpy_ns, encode / memcpy_ns);
}

std::atomic<int> g_done{0};
void on_done(void*) { g_done++; }

int32_t pipeline(void*) {
    kelo_hal_clock_init();
    kelo_hal_display_power_pin_init();
    kelo_hal_display_power_enable();
    kelo_delay_ms(50);
    front_display_scan_init();
    front_display_driver_init(100);
    front_display_driver_set_update_callback(on_done, nullptr);
    front_display_scan_start();
    front_display_driver_start();
    kelo_delay_ms(5);
    std::vector<uint8_t> frame = test_frame();
    auto t0 = Clock::now();
    int frames = 0;
    while (Clock::now() - t0 < std::chrono::seconds(1)) {
        // The count is read before the send, so a completion that arrives while the send call is
        // still running also ends the wait. Read afterwards, it could already include this frame
        // and the loop would never end.
        int before = g_done;
        front_display_driver_send_frame(frame.data());
        while (g_done == before) kelo_thread_yield();
        frames++;
    }
    // The loop checks its one-second limit only between frames, so the last frame can end past it.
    // The elapsed time is therefore read again rather than taken as one second.
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // For example, 125 frames in 1.0 s give 125 fps, 8 ms a frame and a ratio of 125 / 62.5 = 2.0.
    double fps = frames / seconds;
    std::fprintf(stderr,
                 "front pipeline in real time: %.0f frames per second (%.2f ms a frame); budget 16 ms (62.5 fps); "
                 "ratio to the budget %.1f\n",
                 fps, 1000.0 / fps, fps / 62.5);
    rtos_scheduler_end();
    return 0;
}

}  // namespace

int main() {
    // This runs as plain host code before the kernel is set up, so no other firmware thread shares
    // its timing.
    bench_encode();
    kelo_init();
    chip_host_reset_models();
    board_led_matrix_host_attach();
    kelo_hal_init_early();
    rtos_host_set_time_mode(RtosHostTimeReal);
    KeloThread* thread = kelo_thread_alloc_ex("Bench", 8192, pipeline, nullptr);
    kelo_thread_start(thread);
    rtos_scheduler_start();
    return 0;
}
