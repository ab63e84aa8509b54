// Runs test code as firmware threads: the core runtime set up as at boot, the background thread that
// removes finished threads, and the kernel in virtual time.
//
//   firmware_fixture::run([] { ... });  // the body runs in a KeloThread "Test" at Normal priority
#pragma once

#include <kelo.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <rtos.h>
#include <rtos_host.h>

#include <functional>

namespace firmware_fixture {

inline std::function<void()> body;
inline KeloThread* background = nullptr;

inline int32_t background_main(void*) {
    kelo_background();
    return 0;
}

inline int32_t test_main(void*) {
    body();
    rtos_scheduler_end();
    return 0;
}

// The core runtime is set up once per process, as at boot; each run is a fresh scheduler with a new
// background thread.
inline void run(std::function<void()> test_body) {
    static bool initialised = false;
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    if (!initialised) {
        // As kelo_init at boot, but the log was already set up by the test main.
        kelo_thread_init();
        kelo_record_init();
    }
    initialised = true;
    body = std::move(test_body);
    background = kelo_thread_alloc_service("Init", 4096, background_main, nullptr);
    kelo_thread_set_priority(background, KeloThreadPriorityHighest);
    kelo_thread_start(background);
    KeloThread* test = kelo_thread_alloc_ex("Test", 4096, test_main, nullptr);
    kelo_thread_start(test);
    kelo_run();
}

}  // namespace firmware_fixture
