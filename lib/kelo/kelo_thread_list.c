/*
 * Snapshots the kernel's tasks and derives each one's processor load from the change in its
 * run-time counter since the previous snapshot. kelo_thread_enumerate finds or creates a record
 * per task, refreshes it and stamps it with the current tick; kelo_thread_list_process then drops
 * records without that stamp and computes the loads. The whole pass runs with the scheduler
 * suspended, so the task set cannot change halfway. A load needs two enumerations of the same
 * list, and a record pointer is valid only until its task is dropped.
 */
#include "kelo_thread_list.h"

#include <rtos.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_interrupt.h"
#include "kelo_kernel.h"
#include "memmgr.h"

struct KeloThreadList {
    KeloThreadListItem** items; /* in the order tasks were first seen */
    size_t count;
    size_t capacity;
    uint32_t runtime_previous;
    uint32_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
};

static void kelo_thread_list_item_free(KeloThreadListItem* item) {
    free(item->app_id);
    free(item->name);
    free(item);
}

/* A NULL text is stored as an empty string, because strdup needs a real one. Unchanged text keeps
   its old copy and costs no allocation. */
static void kelo_thread_list_set_text(char** field, const char* text) {
    if(*field && text && strcmp(*field, text) == 0) return;
    free(*field);
    *field = strdup(text ? text : "");
}

KeloThreadList* kelo_thread_list_alloc(void) {
    /* The heap hands out zeroed memory, so the list starts with no items, no capacity and zero
       totals. */
    return malloc(sizeof(KeloThreadList));
}

void kelo_thread_list_free(KeloThreadList* list) {
    kelo_check(list);
    for(size_t i = 0; i < list->count; i++) kelo_thread_list_item_free(list->items[i]);
    free(list->items);
    free(list);
}

size_t kelo_thread_list_size(const KeloThreadList* list) {
    kelo_check(list);
    return list->count;
}

KeloThreadListItem* kelo_thread_list_get_at(KeloThreadList* list, size_t index) {
    kelo_check(list);
    kelo_check(index < list->count);
    return list->items[index];
}

KeloThreadListItem* kelo_thread_list_get_or_insert(KeloThreadList* list, KeloThreadId thread) {
    kelo_check(list);
    for(size_t i = 0; i < list->count; i++) {
        if(list->items[i]->thread == thread) return list->items[i];
    }
    if(list->count == list->capacity) {
        /* Capacity runs 16, 32, 64 and so on. Only the pointer array moves; the records stay where
           they are. */
        list->capacity = list->capacity ? list->capacity * 2 : 16;
        list->items = realloc(list->items, list->capacity * sizeof(KeloThreadListItem*));
    }
    /* Zeroed memory matters here too: the texts start as NULL, and a zero counter makes the first
       load 0. */
    KeloThreadListItem* item = malloc(sizeof(KeloThreadListItem));
    item->thread = thread;
    list->items[list->count++] = item;
    return item;
}

void kelo_thread_list_process(KeloThreadList* list, uint32_t runtime, uint32_t tick) {
    kelo_assert(list);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = kelo_hal_interrupt_get_time_in_isr_total();
    /* Unsigned subtraction survives one counter wrap: from 0xFFFFFFF0 to 0x10 gives 0x20. */
    uint32_t interval = list->runtime_current - list->runtime_previous;

    size_t kept = 0;
    for(size_t i = 0; i < list->count; i++) {
        KeloThreadListItem* item = list->items[i];
        if(item->tick != tick) {
            kelo_thread_list_item_free(item);
            continue;
        }
        uint32_t delta = item->counter_current - item->counter_previous;
        /* A zero previous counter means a newly seen task, whose whole lifetime would otherwise
           count as this interval. */
        if(delta == 0 || item->counter_current == 0 || item->counter_previous == 0 || interval == 0) {
            item->cpu = 0.0f;
        } else {
            /* In percent: a delta of 250 over an interval of 1000 gives 25. */
            item->cpu = (float)delta / (float)interval * 100.0f;
            if(item->cpu > 200.0f) item->cpu = 0.0f;
        }
        /* Compacts in place; kept never passes i, so no unread entry is overwritten and the order
           holds. */
        list->items[kept++] = item;
    }
    list->count = kept;
}

float kelo_thread_list_get_isr_time(const KeloThreadList* list) {
    kelo_check(list);
    uint32_t interval = list->runtime_current - list->runtime_previous;
    if(interval == 0) return 0.0f;
    /* A fraction, unlike the percentage in cpu: 50 out of 1000 gives 0.05. */
    return (float)(list->isr_current - list->isr_previous) / (float)interval;
}

const char* kelo_thread_state_name(uint32_t state) {
    static const char* const names[] = {"Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid"};
    return state < sizeof(names) / sizeof(names[0]) ? names[state] : "?";
}

bool kelo_thread_enumerate(KeloThreadList* list) {
    kelo_check(list);
    kelo_check(!kelo_kernel_is_irq_or_masked());
    rtos_scheduler_suspend();
    uint32_t tick = kelo_get_tick();
    uint32_t count = rtos_task_count();
    RtosTaskStatus* status = malloc(count * sizeof(RtosTaskStatus));
    uint32_t runtime = 0;
    count = rtos_task_system_state(status, count, &runtime);
    for(uint32_t i = 0; i < count; i++) {
        KeloThreadId id = (KeloThreadId)status[i].task;
        KeloThreadListItem* item = kelo_thread_list_get_or_insert(list, id);
        item->thread = id;
        kelo_thread_list_set_text(&item->app_id, kelo_thread_get_appid(id));
        kelo_thread_list_set_text(&item->name, status[i].name);
        item->priority = (KeloThreadPriority)status[i].current_priority;
        item->stack_address = (uint32_t)(uintptr_t)status[i].stack_base;
        size_t heap = memmgr_heap_get_thread_memory(id);
        /* The heap's marker for an untraced thread is shown as 0. */
        item->heap = heap == 0xFFFFFFFFU ? 0 : heap;
        item->stack_size = status[i].stack_words * 4;
        item->stack_min_free = kelo_thread_get_stack_space(id);
        item->state = kelo_thread_state_name(status[i].state);
        /* Must come before the new counter is stored, or the delta would be 0. */
        item->counter_previous = item->counter_current;
        item->counter_current = status[i].runtime_counter;
        item->tick = tick;
    }
    free(status);
    kelo_thread_list_process(list, runtime, tick);
    rtos_scheduler_resume();
    return true;
}
