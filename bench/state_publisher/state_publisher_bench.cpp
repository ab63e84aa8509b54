// Messages per second through the publisher for a front-frame update sent to four transports (the
// update shared, one encoding per transport, each handed over by reference) against the same State
// encoded once, in the same run. Prints figures and the ratio only (to stderr: printf belongs to the
// firmware); never fails on a figure.
#include <kelo.h>
#include <kelo_hal_rtc.h>
#include <kelo_thread.h>
#include <rtos.h>
#include <rtos_host.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "gui_frames_stand_in.h"
#include "state_publisher_i.h"

using gui_stand_in::back_buffer;
using gui_stand_in::front_buffer;

namespace {

using Clock = std::chrono::steady_clock;

size_t messages;
size_t bytes;

void count_message(SharedByteArray_t message, void*) {
    messages++;
    bytes += shared_byte_array_get_size(message);
}

int32_t run(void*) {
    kelo_hal_rtc_init();  // the messages' time stamps
    std::mt19937 random(1);
    for (auto& b : front_buffer) b = static_cast<uint8_t>(random());  // noise: the frame goes plain
    ScreenStreamerFrame frame = {
        72, 16, ScreenStreamerPixelFormatR8G8B8, ScreenStreamerCompressionPlain, front_buffer, sizeof(front_buffer)};
    constexpr int kRounds = 20000;
    constexpr int kTransports = 4;

    // The publisher on this thread: every scheduled update is handled at once.
    StatePublisher* publisher = state_publisher_alloc_core(gui_stand_in::gui);
    StatePublisherTransportHandle handles[kTransports];
    for (auto& h : handles) {
        h = state_publisher_add_transport(publisher, StatePublisherTransportClassWebSocket, 100, {0, 0}, count_message,
                                          nullptr);
    }
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; i++) {
        state_publisher_schedule_state_update(publisher, state_publisher_convert_frame(GuiDisplayIdFront, &frame),
                                              StreamFlagWebSocket);
    }
    auto t1 = Clock::now();
    size_t sent = messages, sent_bytes = bytes;
    for (auto h : handles) state_publisher_del_transport(publisher, h);
    state_publisher_free(publisher);

    // The reference: the same message, built and encoded once per round.
    for (int i = 0; i < kRounds; i++) {
        SharedUpdate* update = state_publisher_convert_frame(GuiDisplayIdFront, &frame);
        const TVK_State_StateUpdate* records[] = {shared_update_get_record(update)};
        StateMessageUpdates updates = {records, 1};
        TVK_State_State state = TVK_State_State_init_zero;
        state_message_set_updates(&state, &updates);
        SharedByteArray_t message = shared_byte_array_alloc();
        state_message_encode(shared_byte_array_get_bytes(message), &state);
        count_message(message, nullptr);
        shared_byte_array_release(message);
        shared_update_release(update);
    }
    auto t2 = Clock::now();
    double through = static_cast<double>(sent) / std::chrono::duration<double>(t1 - t0).count();
    double once = kRounds / std::chrono::duration<double>(t2 - t1).count();
    std::fprintf(stderr,
                 "frame update to %d transports: %.0f messages/s (%zu sent, %.0f bytes each); the same message "
                 "encoded once: %.0f messages/s; publisher/encode-once ratio %.2f\n",
                 kTransports, through, sent, sent ? static_cast<double>(sent_bytes) / sent : 0.0, once, through / once);
    rtos_scheduler_end();
    return 0;
}

}  // namespace

int main() {
    kelo_init();
    kelo_hal_rtc_init_early();
    rtos_host_set_time_mode(RtosHostTimeReal);
    KeloThread* thread = kelo_thread_alloc_ex("StatePublisherSrv", 16384, run, nullptr);
    kelo_thread_start(thread);
    rtos_scheduler_start();
    return 0;
}
