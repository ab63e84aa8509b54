// The shared set-up: log lines to standard error and to a capture; console port to standard error.
#include "host_output.h"
#include <kelo.h>
#include <kelo_hal.h>
#include <kelo_hal_clock.h>
#include <kelo_log.h>
#include <kelo_thread.h>
#include <rtos.h>
#include <rtos_host.h>

#include <atomic>
#include <mutex>
#include <unistd.h>

#include "board_fixture.h"
#include "test_temp_root.h"


namespace board_fixture {
namespace {

// Runs a test body as a thread on the simulated chip and kernel, and collects log output for it.
// Calling run resets the chip, empties the capture and blocks in the scheduler until the thread
// ends it. The log sink appends to the shared text under the mutex, and log_take moves it out
// under the same lock.
std::mutex g_log_mutex;
std::string g_log;

void log_sink(const uint8_t* data, size_t size, void*) {
    host_output::write_all(2, data, size);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.append(reinterpret_cast<const char*>(data), size);
}

void console_sink(const uint8_t* data, size_t size, void*) { host_output::write_all(2, data, size); }

int32_t thread_body(void* context) {
    kelo_hal_clock_init();
    (*static_cast<std::function<void()>*>(context))();
    rtos_scheduler_end();
}

}  // namespace

std::string log_take() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string text;
    text.swap(g_log);
    return text;
}

void run(std::function<void()> body) {
    static bool runtime_ready = false;
    if (!runtime_ready) {
        kelo_init();
        kelo_log_add_handler(KeloLogHandler{log_sink, nullptr});
        runtime_ready = true;
    }
    chip_host_reset_models();
    chip_serial_host_set_sink(6, console_sink, nullptr);
    kelo_hal_init_early();
    // Drops lines from the reset and early stage; those of the clock stage, run later in the
    // thread, remain.
    log_take();
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    // Passing the address of body works because run stays in the scheduler while the thread uses
    // it.
    KeloThread* thread = kelo_thread_alloc_ex("Test", 8192, thread_body, &body);
    kelo_thread_start(thread);
    rtos_scheduler_start();
}

std::string fresh_state_dir() {
    static std::atomic<int> counter{0};
    std::string pattern = test_temp_root() + "/board_" + std::to_string(counter++) + "_XXXXXX";
    char* made = mkdtemp(pattern.data());
    // An empty result means that the folder could not be made.
    return made ? std::string(made) : std::string();
}

}  // namespace board_fixture
