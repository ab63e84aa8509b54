/*
 * Thread list: a statistics snapshot of every kernel task, kept between calls so that each
 * enumeration gives the processor load of each task since the previous one.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    KeloThreadId thread;
    char* app_id; /* own copies: the task may be gone by the time the owner prints */
    char* name;
    KeloThreadPriority priority;
    uint32_t stack_address;
    size_t heap;
    uint32_t stack_size;
    uint32_t stack_min_free;
    const char* state;
    float cpu;
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;
} KeloThreadListItem;

typedef struct KeloThreadList KeloThreadList;

KeloThreadList* kelo_thread_list_alloc(void);
void kelo_thread_list_free(KeloThreadList* list);
size_t kelo_thread_list_size(const KeloThreadList* list);
KeloThreadListItem* kelo_thread_list_get_at(KeloThreadList* list, size_t index);
KeloThreadListItem* kelo_thread_list_get_or_insert(KeloThreadList* list, KeloThreadId thread);
void kelo_thread_list_process(KeloThreadList* list, uint32_t runtime, uint32_t tick);
float kelo_thread_list_get_isr_time(const KeloThreadList* list);
bool kelo_thread_enumerate(KeloThreadList* list);
const char* kelo_thread_state_name(uint32_t state);

#ifdef __cplusplus
}
#endif
