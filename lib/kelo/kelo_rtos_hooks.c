/* What the kernel asks of the firmware: its assertion handler and the memory of its own tasks. */
#include <rtos.h>

#include "kelo_check.h"
#include "memmgr.h"

#define KELO_IDLE_TASK_STACK_BYTES 512U
#define KELO_TIMER_TASK_STACK_BYTES 1024U

_Noreturn void rtos_assert_failed(const char* file, int line) {
    (void)file;
    (void)line;
    kelo_crash("FreeRTOS Assert");
}

/* Taken once and never returned; a restarted scheduler reuses the same memory. */
typedef struct {
    RtosTask* task;
    uint32_t* stack;
} KeloKernelTaskMemory;

static void kelo_kernel_task_memory_get(KeloKernelTaskMemory* memory, uint32_t stack_bytes, RtosTask** task,
                                        uint32_t** stack, uint32_t* stack_words) {
    if(memory->task == NULL) {
        memory->task = memmgr_alloc_from_pool(sizeof(RtosTask));
        memory->stack = memmgr_alloc_from_pool(stack_bytes);
    }
    *task = memory->task;
    *stack = memory->stack;
    *stack_words = stack_bytes / sizeof(uint32_t);
}

void rtos_get_idle_task_memory(RtosTask** task, uint32_t** stack, uint32_t* stack_words) {
    static KeloKernelTaskMemory memory;
    kelo_kernel_task_memory_get(&memory, KELO_IDLE_TASK_STACK_BYTES, task, stack, stack_words);
}

void rtos_get_timer_task_memory(RtosTask** task, uint32_t** stack, uint32_t* stack_words) {
    static KeloKernelTaskMemory memory;
    kelo_kernel_task_memory_get(&memory, KELO_TIMER_TASK_STACK_BYTES, task, stack, stack_words);
}
