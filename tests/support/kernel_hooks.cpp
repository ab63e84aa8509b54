// What the kernel asks of the firmware, for test and benchmark binaries of the kernel alone: an
// assertion that aborts with its place, and static memory for the idle and timer tasks.
#include <rtos.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

void rtos_assert_failed(const char* file, int line) {
    fprintf(stderr, "kernel assertion at %s:%d\n", file, line);
    abort();
}

void rtos_get_idle_task_memory(RtosTask** task, uint32_t** stack, uint32_t* words) {
    static RtosTask tcb;
    static uint32_t memory[128];
    *task = &tcb;
    *stack = memory;
    *words = 128;
}

void rtos_get_timer_task_memory(RtosTask** task, uint32_t** stack, uint32_t* words) {
    static RtosTask tcb;
    static uint32_t memory[256];
    *task = &tcb;
    *stack = memory;
    *words = 256;
}

}  // extern "C"
