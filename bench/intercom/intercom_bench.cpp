// Frames per second through the co-processor link in real time: the link service sends full frames
// (1019-byte payloads) to the co-processor model over the USART1 model at 11.25 Mbaud, and the
// figure is set beside the wire's own limit, 1024 bytes x 10 bits per frame at the nominal rate. The
// USART model moves DMA transfers as soon as their data is there, so a ratio above 1 says the
// firmware's and the models' path per frame keeps ahead of the wire (on the device the wire decides).
#include <chip_host.h>
#include <coproc_host.h>
#include <intercom.h>
#include <kelo.h>
#include <kelo_hal.h>
#include <kelo_hal_clock.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <rtos.h>
#include <rtos_host.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t kFrames = 1500;
constexpr double kWireFramesPerSecond = 11250000.0 / (1024.0 * 10.0);

std::atomic<uint32_t> g_received{0};

void count(coproc::Direction direction, uint64_t, const uint8_t* frame, size_t) {
    if (direction == coproc::Direction::ToCoproc && frame[0] == IntercomChannelIdBle) g_received++;
}

int32_t bench_main(void*) {
    kelo_hal_clock_init();
    kelo_hal_serial_control_init();
    kelo_hal_interrupt_init();
    coproc::set_frame_observer(count);
    coproc::attach(coproc::Config{});
    KeloThread* service = kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    kelo_thread_start(service);
    Intercom* intercom = static_cast<Intercom*>(kelo_record_open(INTERCOM_RECORD));
    uint8_t status = IntercomStatusUnknown;
    for (int waited = 0; status != IntercomStatusOk && waited < 3000; waited++) {
        kelo_delay_ms(1);
        kelo_state_get(intercom_get_state(intercom), &status);
    }
    if (status != IntercomStatusOk) {
        fprintf(stderr, "intercom_bench: the link did not come up (status %u)\n", status);
        rtos_scheduler_end();
        return 1;
    }
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
    std::vector<uint8_t> payload(INTERCOM_FRAME_DATA_MAX, 0x5A);
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kFrames; i++) intercom_tx(channel, payload.data(), payload.size(), KeloWaitForever);
    while (g_received.load() < kFrames) kelo_delay_ms(1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double fps = kFrames / seconds;
    // fprintf is not routed through the firmware's printf.
    fprintf(stderr,
            "\nLink, firmware to co-processor, real time: %u frames of 1019 bytes in %.3f s: %.0f frames/s\n"
            "Wire limit at 11.25 Mbaud (1024 bytes x 10 bits): %.0f frames/s; ratio %.2f\n"
            "Payload rate: %.2f Mbit/s (DMA transfers are not paced by the model: the software path's rate)\n",
            kFrames, seconds, fps, kWireFramesPerSecond, fps / kWireFramesPerSecond,
            fps * INTERCOM_FRAME_DATA_MAX * 8 / 1e6);
    rtos_scheduler_end();
    return 0;
}

}  // namespace

int main() {
    kelo_init();
    chip_host_reset_models();
    chip_serial_host_set_sink(6, nullptr, nullptr);  // the console is not what is measured
    kelo_hal_init_early();
    rtos_host_set_time_mode(RtosHostTimeReal);
    KeloThread* thread = kelo_thread_alloc_ex("Bench", 8192, bench_main, nullptr);
    kelo_thread_start(thread);
    rtos_scheduler_start();
    return 0;
}
