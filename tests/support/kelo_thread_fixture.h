// Runs test code inside a KeloThread (event loops need one) on a fresh scheduler in virtual time.
#pragma once

#include <kelo_thread.h>

#include <functional>

#include "kernel_fixture.h"

namespace kernel_fixture {

inline int32_t thread_trampoline(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    rtos_scheduler_end();
}

// The body runs in a KeloThread named "LoopThread" at normal priority; returns once it is done.
inline void run_in_thread(std::function<void()> body) {
    static bool thread_layer_ready = false;
    if (!thread_layer_ready) {
        kelo_thread_init();
        thread_layer_ready = true;
    }
    run([&body] {
        KeloThread* thread = kelo_thread_alloc_ex("LoopThread", 4096, thread_trampoline, &body);
        kelo_thread_start(thread);
        rtos_task_suspend(nullptr);
    });
}

}  // namespace kernel_fixture
