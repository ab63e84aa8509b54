/*
 * Runs a test body against the link service with the co-processor model attached, inside the board
 * fixture. The order in run matters: the observer is installed before the model is attached, and
 * the faults are set before the service thread starts. Frames flow from the model through observe
 * into one list shared by the whole process, and frames hands out filtered copies of it. The
 * remaining helpers poll the link state, the log and the simulated clock.
 */
#include "link_fixture.h"

#include <board_fixture.h>
#include <kelo.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <rtos_host.h>

#include <mutex>

namespace link_fixture {
namespace {

// Held wherever g_frames is touched: run clears it, observe appends and frames copies.
std::mutex g_mutex;
std::vector<Frame> g_frames;

void observe(coproc::Direction direction, uint64_t time_ns, const uint8_t* frame, size_t size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_frames.push_back(Frame{direction, time_ns, std::vector<uint8_t>(frame, frame + size)});
}

// Deletes the kernel tasks of finished threads, as the "Init" thread does at boot (joins need it).
int32_t background_main(void*) {
    kelo_background();
    return 0;
}

}  // namespace

void run(const coproc::Config& config, std::vector<Fault> faults, std::function<void(Intercom*)> body) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The list outlives a run, so frames of an earlier test in the same process would
        // otherwise show up in this one.
        g_frames.clear();
    }
    board_fixture::run([&] {
        kelo_log_set_level(KeloLogLevelDebug);
        KeloThread* background = kelo_thread_alloc_service("Init", 4096, background_main, nullptr);
        kelo_thread_set_priority(background, KeloThreadPriorityHighest);
        kelo_thread_start(background);
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        coproc::set_frame_observer(observe);
        coproc::attach(config);
        for (const Fault& f : faults) coproc::fault_set(f.fault, f.argument);
        // Throws away the set-up output, so the body's first log_take starts with what the service
        // writes.
        board_fixture::log_take();
        KeloThread* service = kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        kelo_thread_start(service);
        Intercom* intercom = static_cast<Intercom*>(kelo_record_open(INTERCOM_RECORD));
        body(intercom);
        kelo_record_close(INTERCOM_RECORD);
        kelo_record_destroy(INTERCOM_RECORD);
        coproc::detach();
        coproc::set_frame_observer(nullptr);
        kelo_log_set_level(KeloLogLevelInfo);
    });
}

IntercomStatus status(Intercom* intercom) {
    uint8_t value;
    kelo_state_get(intercom_get_state(intercom), &value);
    return static_cast<IntercomStatus>(value);
}

bool wait_status(Intercom* intercom, IntercomStatus wanted, uint32_t timeout_ms) {
    // The state is read before the limit is tested, so a timeout of 0 still checks once.
    for (uint32_t waited = 0;; waited++) {
        if (status(intercom) == wanted) return true;
        if (waited >= timeout_ms) return false;
        kelo_delay_ms(1);
    }
}

std::vector<Frame> frames(coproc::Direction direction, int channel) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Frame> out;
    for (const Frame& f : g_frames) {
        if (f.direction == direction && (channel < 0 || f.channel() == channel)) out.push_back(f);
    }
    return out;
}

std::string log_take() { return board_fixture::log_take(); }

uint64_t now_ms() { return rtos_host_time_ns() / 1000000u; }

}  // namespace link_fixture
