// The console port goes to standard error (death tests read crash reports there) and to a capture the
// tests look at.
#include "host_output.h"
#include <kelo_hal.h>
#include <kelo_log.h>

#include <mutex>

#include "hal_fixture.h"

namespace hal_test {
namespace {

std::mutex g_console_mutex;
std::string g_console;

// Writes to standard error outside the lock; the mutex covers just the shared string, which
// console_take empties under the same lock.
void console_sink(const uint8_t* data, size_t size, void*) {
    host_output::write_all(2, data, size);
    std::lock_guard<std::mutex> lock(g_console_mutex);
    g_console.append(reinterpret_cast<const char*>(data), size);
}

int32_t thread_body(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    rtos_scheduler_end();
}

} // namespace

std::string console_take() {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    std::string text;
    text.swap(g_console);
    return text;
}

void console_capture_reset() {
    chip_serial_host_set_sink(6, console_sink, nullptr);
    console_take();
}

void boot_early() {
    static bool threads_ready = false;
    if(!threads_ready) {
        // Done once per process, since the flag outlives a test, while the models and the capture
        // are reset at each boot.
        kelo_thread_init();
        threads_ready = true;
    }
    chip_host_reset_models();
    // The sink goes in before the early stage runs, so whatever that stage prints is already
    // captured.
    console_capture_reset();
    kelo_hal_init_early();
}

void run_in_thread(std::function<void()> body) {
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    // The context is the address of this function's own parameter; it stays valid because the
    // scheduler runs inside this call until thread_body ends it.
    KeloThread* thread = kelo_thread_alloc_ex("Test", 4096, thread_body, &body);
    kelo_thread_start(thread);
    rtos_scheduler_start();
}

} // namespace hal_test
