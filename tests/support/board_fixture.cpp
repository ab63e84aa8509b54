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
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "board_fixture.h"

#include <filesystem>

namespace board_fixture {
namespace {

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
    log_take();
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    KeloThread* thread = kelo_thread_alloc_ex("Test", 8192, thread_body, &body);
    kelo_thread_start(thread);
    rtos_scheduler_start();
}

std::string fresh_state_dir() {
    // Every folder of this process lies in one, removed with its card images when the process that made
    // it ends (a death test's child ends without removing anything).
    static struct ProcessDir {
        pid_t owner = getpid();
        std::string path;
        ~ProcessDir() {
            std::error_code ignored;
            if (getpid() == owner && !path.empty()) std::filesystem::remove_all(path, ignored);
        }
    } process;
    static std::atomic<int> counter{0};
    if (process.path.empty() || process.owner != getpid()) {
        const char* base = std::getenv("TMPDIR");
        process.owner = getpid();
        process.path = std::string(base && *base ? base : "/tmp") + "/board_state_" + std::to_string(getpid());
        std::filesystem::create_directories(process.path);
    }
    std::string pattern = process.path + "/" + std::to_string(counter++) + "_XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

}  // namespace board_fixture
