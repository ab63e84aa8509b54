/*
 * Real-time kernel: the preemptive priority scheduler the core runtime runs on.
 *
 * Stands in for the device's kernel. Static allocation only: every object lives in storage the caller
 * provides (the record types below, opaque, of fixed size), and an object's handle is the address of
 * its storage. The kernel never allocates from the firmware heap.
 *
 * Guarantees:
 * - Priorities 0 (lowest) to 31. The highest-priority ready task runs; a call that readies a task of
 *   higher priority than the caller switches to it before it returns; equal priorities never preempt
 *   each other but take turns at the tick (round robin).
 * - Context switches happen only inside kernel calls, at interrupt exit and on cpu_poll; code between
 *   kernel calls takes no simulated time.
 * - Time: a 1 kHz tick counting from the scheduler start, brought by the core's SysTick exception
 *   (rtos_tick_handler). In virtual time, time moves only when every task is blocked, straight to the
 *   next deadline; a run in which every task waits for ever and nothing is due is reported as a
 *   deadlock.
 * - Calls ending in _from_isr are the only ones allowed in interrupt context; each reports through
 *   *woken whether a task of higher priority than the interrupted one became ready, and
 *   rtos_yield_from_isr(woken) switches to it at handler exit.
 * - Time-outs are in ticks; 0 polls and RTOS_WAIT_FOREVER waits without limit.
 * - Kernel assertions end in rtos_assert_failed, which the firmware supplies and which must not return.
 *
 * Memory the firmware supplies: rtos_get_idle_task_memory and rtos_get_timer_task_memory are called by
 * rtos_scheduler_start (the idle task at priority 0, the timer task at priority 2 with a command queue
 * of 32 entries).
 *
 * Left out: dynamic allocation, co-routines, queue sets, task tags, the MPU port.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rtos_noreturn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTOS_WAIT_FOREVER 0xFFFFFFFFu
#define RTOS_MAX_PRIORITIES 32u
#define RTOS_TICK_HZ 1000u
#define RTOS_MAX_TASK_NAME 32u /* name bytes kept, terminator included */
#define RTOS_NOTIFY_SLOTS 3u
#define RTOS_TLS_SLOTS 2u
#define RTOS_TIMER_TASK_PRIORITY 2u
#define RTOS_TIMER_QUEUE_LENGTH 32u
#define RTOS_SYSCALL_PRIORITY 0x50u /* BASEPRI used by critical sections from interrupts */

/* Opaque object storage. Sizes are fixed so the firmware can embed the records. */
#define RTOS_DECLARE_STORAGE(name, words) \
    typedef struct name {                 \
        uint32_t opaque[words];           \
    } name
RTOS_DECLARE_STORAGE(RtosTask, 48);
RTOS_DECLARE_STORAGE(RtosMutex, 16);
RTOS_DECLARE_STORAGE(RtosSemaphore, 16);
RTOS_DECLARE_STORAGE(RtosEventGroup, 16);
RTOS_DECLARE_STORAGE(RtosQueue, 20);
RTOS_DECLARE_STORAGE(RtosStreamBuffer, 20);
RTOS_DECLARE_STORAGE(RtosTimer, 20);

typedef void (*RtosTaskFunction)(void* argument);
typedef void (*RtosTimerCallback)(RtosTimer* timer);
typedef void (*RtosPendedFunction)(void* argument1, uint32_t argument2);

/* ---- assertion hook (firmware) ---- */
RTOS_NORETURN void rtos_assert_failed(const char* file, int line);

/* ---- memory hooks (firmware) ---- */
void rtos_get_idle_task_memory(RtosTask** task, uint32_t** stack, uint32_t* stack_words);
void rtos_get_timer_task_memory(RtosTask** task, uint32_t** stack, uint32_t* stack_words);
/* Idle hook, called by the idle task on every pass before the CPU idles (firmware; may be empty). */
void rtos_idle_hook(void);

/* ---- scheduler ---- */
typedef enum {
    RtosSchedulerNotStarted = 0,
    RtosSchedulerRunning = 1,
    RtosSchedulerSuspended = 2,
} RtosSchedulerState;

/* Starts scheduling. On the host it returns once a task called rtos_scheduler_end. */
void rtos_scheduler_start(void);
/* Deletes every task and returns control to the caller of rtos_scheduler_start (host builds only). */
RTOS_NORETURN void rtos_scheduler_end(void);
RtosSchedulerState rtos_scheduler_state(void);
void rtos_scheduler_suspend(void);
/* Returns true when resuming caused a switch. */
bool rtos_scheduler_resume(void);

void rtos_yield(void);
void rtos_yield_from_isr(bool woken);

/* Kernel critical section of a task: BASEPRI at the syscall level, nesting counted per task. */
void rtos_critical_enter(void);
void rtos_critical_exit(void);
/* Interrupt form: returns the previous BASEPRI for the matching exit. */
uint32_t rtos_critical_enter_from_isr(void);
void rtos_critical_exit_from_isr(uint32_t saved);

/* ---- time ---- */
/* The kernel's tick, run by the SysTick exception handler (cpu.h): counts every tick due by now and
 * readies the tasks whose time-outs ran out. Only in the SysTick handler; while the scheduler is
 * suspended the ticks wait for the resume. */
void rtos_tick_handler(void);
/* Tickless-idle hook, called by the idle task with the ticks until the next task time-out
 * (RTOS_WAIT_FOREVER: none) before the CPU idles (firmware; by default returns at once). */
void vPortSuppressTicksAndSleep(uint32_t expected_idle_ticks);
uint32_t rtos_tick_count(void);
uint32_t rtos_tick_count_from_isr(void);
/* Total run time of the run-time statistics (cycle-counter units). */
uint32_t rtos_runtime_total(void);

/* ---- tasks ---- */
typedef enum {
    RtosTaskStateRunning = 0,
    RtosTaskStateReady = 1,
    RtosTaskStateBlocked = 2,
    RtosTaskStateSuspended = 3,
    RtosTaskStateDeleted = 4,
    RtosTaskStateInvalid = 5,
} RtosTaskState;

typedef struct {
    RtosTask* task;
    const char* name;
    RtosTaskState state;
    uint32_t current_priority;
    uint32_t base_priority;
    uint32_t runtime_counter;
    uint32_t* stack_base; /* lowest address of the firmware's stack buffer */
    uint32_t stack_words;
    uint32_t stack_high_water; /* words */
} RtosTaskStatus;

/* Creates a ready task over the caller's storage; returns the handle (== storage). */
RtosTask* rtos_task_create_static(RtosTaskFunction function, const char* name, uint32_t stack_words, void* argument,
                                  uint32_t priority, uint32_t* stack, RtosTask* storage);
/* Deletes a task in any state; NULL deletes the caller (and does not return). */
void rtos_task_delete(RtosTask* task);
void rtos_task_delay(uint32_t ticks);
void rtos_task_suspend(RtosTask* task); /* NULL: the caller */
void rtos_task_resume(RtosTask* task);
bool rtos_task_resume_from_isr(RtosTask* task);
void rtos_task_priority_set(RtosTask* task, uint32_t priority); /* NULL: the caller */
uint32_t rtos_task_priority_get(RtosTask* task);                /* NULL: the caller */
RtosTask* rtos_task_current(void);
const char* rtos_task_name(RtosTask* task); /* NULL: the caller */
RtosTaskState rtos_task_state(RtosTask* task);
uint32_t rtos_task_stack_high_water(RtosTask* task);     /* words; NULL: the caller */
void* rtos_task_tls_get(RtosTask* task, uint32_t index); /* NULL for a deleted task */
void rtos_task_tls_set(RtosTask* task, uint32_t index, void* value);
RtosTask* rtos_task_idle_handle(void);
RtosTask* rtos_task_timer_handle(void);
uint32_t rtos_task_count(void);
/* Fills up to max records (in creation order); returns how many, and the run-time total. */
uint32_t rtos_task_system_state(RtosTaskStatus* status, uint32_t max, uint32_t* total_runtime);

/* Notifications: RTOS_NOTIFY_SLOTS slots of a 32-bit value and a pending flag per task. */
typedef enum {
    RtosNotifyNoAction = 0,
    RtosNotifySetBits = 1,
    RtosNotifyIncrement = 2,
    RtosNotifyOverwrite = 3,
    RtosNotifyNoOverwrite = 4, /* fails (returns false) while a notification is pending */
} RtosNotifyAction;

bool rtos_task_notify(RtosTask* task, uint32_t slot, uint32_t value, RtosNotifyAction action);
bool rtos_task_notify_from_isr(RtosTask* task, uint32_t slot, uint32_t value, RtosNotifyAction action, bool* woken);
/* Waits for a pending notification. The bits of clear_on_entry are cleared first (when none is
 * pending), those of clear_on_exit after one arrived. Returns false on time-out. */
bool rtos_task_notify_wait(uint32_t slot, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                           uint32_t timeout);
/* The slot's value now (any context). */
uint32_t rtos_task_notify_value(RtosTask* task, uint32_t slot);
/* Clears the pending flag of a slot; returns whether it was pending. */
bool rtos_task_notify_state_clear(RtosTask* task, uint32_t slot);

/* ---- mutexes (priority inheritance) ---- */
RtosMutex* rtos_mutex_create_static(bool recursive, RtosMutex* storage);
void rtos_mutex_delete(RtosMutex* mutex);
/* For a recursive mutex the holder may take it again; it is free after as many gives. */
bool rtos_mutex_take(RtosMutex* mutex, uint32_t timeout);
/* False when the caller does not hold it. */
bool rtos_mutex_give(RtosMutex* mutex);
RtosTask* rtos_mutex_holder(RtosMutex* mutex); /* any context */

/* ---- semaphores ---- */
RtosSemaphore* rtos_semaphore_create_static(uint32_t max_count, uint32_t initial_count, RtosSemaphore* storage);
void rtos_semaphore_delete(RtosSemaphore* semaphore);
bool rtos_semaphore_take(RtosSemaphore* semaphore, uint32_t timeout);
bool rtos_semaphore_give(RtosSemaphore* semaphore);
bool rtos_semaphore_take_from_isr(RtosSemaphore* semaphore, bool* woken);
bool rtos_semaphore_give_from_isr(RtosSemaphore* semaphore, bool* woken);
uint32_t rtos_semaphore_count(RtosSemaphore* semaphore); /* any context */
uint32_t rtos_semaphore_max(RtosSemaphore* semaphore);   /* any context */

/* ---- event groups: 24 bits ---- */
#define RTOS_EVENT_BITS_MASK 0x00FFFFFFu
RtosEventGroup* rtos_event_group_create_static(RtosEventGroup* storage);
void rtos_event_group_delete(RtosEventGroup* group);
/* Returns the bits after the set, less those cleared on exit by the waiters it woke. */
uint32_t rtos_event_group_set(RtosEventGroup* group, uint32_t bits);
/* Returns the bits before the clear. */
uint32_t rtos_event_group_clear(RtosEventGroup* group, uint32_t bits);
uint32_t rtos_event_group_get(RtosEventGroup* group); /* any context */
/* Returns the bits when the condition was met (before clearing) or, on time-out, the bits then. */
uint32_t rtos_event_group_wait(RtosEventGroup* group, uint32_t bits, bool clear_on_exit, bool wait_all,
                               uint32_t timeout);

/* ---- queues: fixed-size items, copied ---- */
RtosQueue* rtos_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* buffer, RtosQueue* storage);
void rtos_queue_delete(RtosQueue* queue);
bool rtos_queue_send(RtosQueue* queue, const void* item, uint32_t timeout); /* to the back */
bool rtos_queue_send_from_isr(RtosQueue* queue, const void* item, bool* woken);
bool rtos_queue_receive(RtosQueue* queue, void* item, uint32_t timeout);
bool rtos_queue_receive_from_isr(RtosQueue* queue, void* item, bool* woken);
uint32_t rtos_queue_messages_waiting(RtosQueue* queue); /* any context */
uint32_t rtos_queue_spaces_available(RtosQueue* queue); /* any context */
void rtos_queue_reset(RtosQueue* queue);

/* ---- stream buffers: bytes, one writer, one reader ---- */
/* buffer has size + 1 bytes; one stays free, so size bytes are usable. size >= 4, trigger <= size + 1,
 * a trigger of 0 counts as 1. */
RtosStreamBuffer* rtos_stream_buffer_create_static(size_t size, size_t trigger_level, uint8_t* buffer,
                                                   RtosStreamBuffer* storage);
void rtos_stream_buffer_delete(RtosStreamBuffer* stream);
size_t rtos_stream_buffer_send(RtosStreamBuffer* stream, const void* data, size_t length, uint32_t timeout);
size_t rtos_stream_buffer_send_from_isr(RtosStreamBuffer* stream, const void* data, size_t length, bool* woken);
size_t rtos_stream_buffer_receive(RtosStreamBuffer* stream, void* data, size_t length, uint32_t timeout);
size_t rtos_stream_buffer_receive_from_isr(RtosStreamBuffer* stream, void* data, size_t length, bool* woken);
size_t rtos_stream_buffer_bytes_available(RtosStreamBuffer* stream);
size_t rtos_stream_buffer_spaces_available(RtosStreamBuffer* stream);
size_t rtos_stream_buffer_trigger_level(RtosStreamBuffer* stream);
/* False (nothing changed) while a task is blocked on it. */
bool rtos_stream_buffer_reset(RtosStreamBuffer* stream);

/* ---- software timers, run by the timer task ---- */
RtosTimer* rtos_timer_create_static(const char* name, uint32_t period, bool auto_reload, void* id,
                                    RtosTimerCallback callback, RtosTimer* storage);
void* rtos_timer_get_id(RtosTimer* timer);
bool rtos_timer_is_active(RtosTimer* timer);
/* Commands to the timer task; false when the command could not be queued within the wait.
 * start: (re)starts with the current period, counted from when the timer task takes the command.
 * change_period: sets the period and starts. delete: the storage is free once the command was taken. */
bool rtos_timer_start(RtosTimer* timer, uint32_t wait);
bool rtos_timer_stop(RtosTimer* timer, uint32_t wait);
bool rtos_timer_change_period(RtosTimer* timer, uint32_t period, uint32_t wait);
bool rtos_timer_delete(RtosTimer* timer, uint32_t wait);
/* Runs function(argument1, argument2) in the timer task. */
bool rtos_timer_pend_call(RtosPendedFunction function, void* argument1, uint32_t argument2, uint32_t wait);
bool rtos_timer_pend_call_from_isr(RtosPendedFunction function, void* argument1, uint32_t argument2, bool* woken);

#ifdef __cplusplus
}
#endif
