/*
 * Runs callbacks as kernel tasks, each described by a record that holds its stack, state and
 * standard streams. Starting a thread creates the task, whose body stores the record in a task
 * slot, runs the callback and finally queues the record. The scrub loop takes it from the queue,
 * deletes the task and marks the record Stopped, which is what a join waits for. So
 * kelo_thread_init must come first, and some thread has to run kelo_thread_scrub for others to
 * finish. Most settings can be changed only while a thread is stopped.
 */
#include "kelo_thread.h"

#include <rtos.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_memory.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_string.h"
#include "memmgr.h"

#define TAG "KeloThread"

/* kelo_thread_body keeps the record's address here, and finding the current thread depends on it.
   That is why the public slot functions accept index 0 only. */
#define THREAD_TLS_INDEX_SELF 1U /* slot 0 is free for users */
#define THREAD_NOTIFY_INDEX_FLAGS 1U
/* Setting and waiting both refuse this bit, which leaves 31 flags for use. */
#define THREAD_FLAGS_INVALID_BITS 0x80000000U
/* Equals 0xFFFF words of 4 bytes, the unit in which kelo_thread_start gives the size to the
   kernel. */
#define THREAD_STACK_SIZE_MAX 0x3FFFCU
#define THREAD_SCRUB_QUEUE_LENGTH 8U
#define THREAD_JOIN_POLL_TICKS 2U

typedef struct {
    KeloThreadStdoutWriteCallback write_callback;
    /* Holds output of a line not yet ended, until a newline or a flush; created and freed together
       with the record. */
    KeloString* buffer;
    void* context;
} KeloThreadStdout;

typedef struct {
    KeloThreadStdinReadCallback read_callback;
    void* context;
} KeloThreadStdin;

struct KeloThread {
    RtosTask container; /* first: the record's address is the task id */
    uint32_t* stack_buffer;
    /* Runs from Stopped through Starting, Running and Stopping back to Stopped. It is volatile
       because kelo_thread_join polls it while another thread changes it. */
    volatile KeloThreadState state;
    int32_t ret;
    KeloThreadCallback callback;
    void* context;
    KeloThreadStateCallback state_callback;
    void* state_context;
    KeloThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    KeloThreadPriority priority;
    size_t stack_size;
    size_t heap_size;
    KeloThreadStdout output;
    KeloThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

static KeloMessageQueue* kelo_thread_scrub_message_queue = NULL;

/* The callback runs on whichever thread makes the change: the starter for Starting, the thread
   itself for Running and Stopping, the scrub loop for Stopped. The state is stored first, so the
   callback already reads the new value. */
static void kelo_thread_set_state(KeloThread* thread, KeloThreadState state) {
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

/* A task passes only once kelo_thread_body has stored its record, whose address equals the id.
   Tasks created in other ways have no such record, so this test must come before an id is read as
   a KeloThread. */
static bool kelo_thread_is_thread(KeloThreadId id) {
    return id && rtos_task_tls_get((RtosTask*)id, THREAD_TLS_INDEX_SELF) == id;
}

static void kelo_thread_check_stopped(const KeloThread* thread) {
    kelo_check(thread);
    kelo_check(thread->state == KeloThreadStateStopped);
}

/* The record owns a copy, so the caller's text need not outlive the call. NULL leaves the field
   without a text. */
static char* kelo_thread_copy_text(char* old, const char* text) {
    free(old);
    return text ? strdup(text) : NULL;
}

void kelo_thread_init(void) {
    /* A second call would replace the queue that ending threads and the scrub loop already share. */
    kelo_check(!kelo_thread_scrub_message_queue);
    kelo_thread_scrub_message_queue = kelo_message_queue_alloc(THREAD_SCRUB_QUEUE_LENGTH, sizeof(KeloThread*));
}

static void kelo_thread_setup(KeloThread* thread) {
    thread->output.buffer = kelo_string_alloc();
    KeloThread* creator = kelo_thread_get_current();
    /* Records made before the scheduler runs get "driver". Later ones inherit the creator's appid,
       and "unknown" is left for a creator that has none or is not a KeloThread. */
    if(rtos_scheduler_state() == RtosSchedulerNotStarted) {
        thread->appid = strdup("driver");
    } else if(creator && creator->appid) {
        thread->appid = strdup(creator->appid);
    } else {
        thread->appid = strdup("unknown");
    }
    thread->priority = KeloThreadPriorityNormal;
    switch(kelo_hal_memory_get_heap_track_mode()) {
    case KeloHalMemoryHeapTrackModeAll:
        thread->heap_trace_enabled = true;
        break;
    case KeloHalMemoryHeapTrackModeTree:
        /* Tracing passes from a thread to the ones it allocates. This is settled at allocation,
           not at start, though it can still be changed while the thread is stopped. */
        thread->heap_trace_enabled = creator ? creator->heap_trace_enabled : false;
        break;
    default:
        thread->heap_trace_enabled = false;
        break;
    }
}

KeloThread* kelo_thread_alloc(void) {
    KeloThread* thread = malloc(sizeof(KeloThread));
    kelo_thread_setup(thread);
    return thread;
}

KeloThread* kelo_thread_alloc_ex(const char* name, uint32_t stack_size, KeloThreadCallback callback, void* context) {
    KeloThread* thread = kelo_thread_alloc();
    kelo_thread_set_name(thread, name);
    kelo_thread_set_stack_size(thread, stack_size);
    kelo_thread_set_callback(thread, callback);
    kelo_thread_set_context(thread, context);
    return thread;
}

KeloThread* kelo_thread_alloc_service(const char* name, uint32_t stack_size, KeloThreadCallback callback,
                                      void* context) {
    /* Record and stack come from the pool, and kelo_thread_free refuses services, so neither
       reaches free. The stack is assigned directly because kelo_thread_set_stack_size allocates
       with malloc and refuses services. */
    KeloThread* thread = memmgr_alloc_from_pool(sizeof(KeloThread));
    kelo_thread_setup(thread);
    thread->stack_buffer = memmgr_alloc_from_pool(stack_size);
    thread->stack_size = stack_size;
    thread->is_service = true;
    kelo_thread_set_name(thread, name);
    kelo_thread_set_callback(thread, callback);
    kelo_thread_set_context(thread, context);
    return thread;
}

void kelo_thread_free(KeloThread* thread) {
    kelo_check(thread);
    kelo_check(!thread->is_service);
    /* Until the thread is stopped, the kernel may still be using the stack and the task inside the
       record. */
    kelo_check(thread->state == KeloThreadStateStopped);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    kelo_string_free(thread->output.buffer);
    free(thread);
}

void kelo_thread_set_name(KeloThread* thread, const char* name) {
    kelo_thread_check_stopped(thread);
    thread->name = kelo_thread_copy_text(thread->name, name);
}

void kelo_thread_set_appid(KeloThread* thread, const char* appid) {
    kelo_thread_check_stopped(thread);
    thread->appid = kelo_thread_copy_text(thread->appid, appid);
}

void kelo_thread_set_stack_size(KeloThread* thread, size_t stack_size) {
    kelo_thread_check_stopped(thread);
    /* The size is in bytes but reaches the kernel in words of 4, so a remainder would be lost in
       the division. */
    kelo_check(stack_size > 0 && stack_size <= THREAD_STACK_SIZE_MAX && stack_size % 4 == 0);
    kelo_check(!thread->is_service);
    free(thread->stack_buffer);
    thread->stack_buffer = malloc(stack_size);
    thread->stack_size = stack_size;
}

void kelo_thread_set_callback(KeloThread* thread, KeloThreadCallback callback) {
    kelo_thread_check_stopped(thread);
    thread->callback = callback;
}

void kelo_thread_set_context(KeloThread* thread, void* context) {
    kelo_thread_check_stopped(thread);
    thread->context = context;
}

void kelo_thread_set_priority(KeloThread* thread, KeloThreadPriority priority) {
    kelo_thread_check_stopped(thread);
    kelo_check(priority <= KeloThreadPriorityIsr);
    thread->priority = priority;
}

void kelo_thread_set_state_callback(KeloThread* thread, KeloThreadStateCallback callback) {
    kelo_thread_check_stopped(thread);
    thread->state_callback = callback;
}

void kelo_thread_set_state_context(KeloThread* thread, void* context) {
    kelo_thread_check_stopped(thread);
    thread->state_context = context;
}

void kelo_thread_enable_heap_trace(KeloThread* thread) {
    kelo_thread_check_stopped(thread);
    thread->heap_trace_enabled = true;
}

void kelo_thread_disable_heap_trace(KeloThread* thread) {
    kelo_thread_check_stopped(thread);
    thread->heap_trace_enabled = false;
}

void kelo_thread_set_signal_callback(KeloThread* thread, KeloThreadSignalCallback callback, void* context) {
    kelo_check(thread);
    /* A running thread may change its own handler; for other threads it must be stopped. */
    kelo_check(thread->state == KeloThreadStateStopped || thread == kelo_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

KeloThreadSignalCallback kelo_thread_get_signal_callback(const KeloThread* thread) {
    kelo_check(thread);
    return thread->signal_callback;
}

static void kelo_thread_body(void* argument) {
    KeloThread* thread = argument;
    kelo_check(thread);
    RtosTask* task = rtos_task_current();
    kelo_check(rtos_task_tls_get(task, THREAD_TLS_INDEX_SELF) == NULL);
    /* This has to precede the state callback and the thread's main callback, since both may ask
       for the current thread. */
    rtos_task_tls_set(task, THREAD_TLS_INDEX_SELF, thread);

    kelo_check(thread->state == KeloThreadStateStarting);
    kelo_thread_set_state(thread, KeloThreadStateRunning);

    /* Tracing begins before the callback so that its allocations are counted, and the balance is
       read before tracing is turned off again. */
    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace((KeloThreadId)thread);

    thread->ret = thread->callback(thread->context);

    if(thread->is_service) kelo_crash("Service threads MUST NOT return");

    if(thread->heap_trace_enabled) {
        kelo_delay_ms(33);
        thread->heap_size = memmgr_heap_get_thread_memory((KeloThreadId)thread);
        kelo_log_print_format(thread->heap_size ? KeloLogLevelError : KeloLogLevelInfo, TAG,
                              "%s allocation balance: %zu", thread->name ? thread->name : "Thread", thread->heap_size);
        memmgr_heap_disable_thread_trace((KeloThreadId)thread);
    }

    kelo_check(thread->state == KeloThreadStateRunning);
    /* The flush must happen on this thread, because the output functions work on the current
       thread's record. */
    kelo_thread_stdout_flush();
    kelo_thread_set_state(thread, KeloThreadStateStopping);

    /* The queued item is the pointer to the record. If the queue is full, the ending thread waits
       here until the scrub loop takes an entry. */
    kelo_message_queue_put(kelo_thread_scrub_message_queue, &thread, KeloWaitForever);
    /* The task does not delete itself; it stops here and the scrub loop removes it. The next line
       is reached only if something resumes it. */
    rtos_task_suspend(NULL);
    kelo_crash("You are doing it wrong");
}

void kelo_thread_start(KeloThread* thread) {
    kelo_check(thread);
    kelo_check(thread->callback);
    kelo_check(thread->state == KeloThreadStateStopped);
    kelo_check(thread->stack_size > 0);
    /* Starting is set before the task exists, because the new task may run at once and its body
       insists on finding this state. */
    kelo_thread_set_state(thread, KeloThreadStateStarting);
    RtosTask* task = rtos_task_create_static(kelo_thread_body, thread->name, (uint32_t)(thread->stack_size / 4), thread,
                                             thread->priority, thread->stack_buffer, &thread->container);
    kelo_check(task == &thread->container);
}

/* A service is refused because it must not return and so would never stop; a thread joining itself
   would wait forever. There is no timeout, so the result is always true. */
bool kelo_thread_join(KeloThread* thread) {
    kelo_check(thread);
    kelo_check(!thread->is_service);
    kelo_check(thread != kelo_thread_get_current());
    while(thread->state != KeloThreadStateStopped) kelo_delay_tick(THREAD_JOIN_POLL_TICKS);
    return true;
}

KeloThreadState kelo_thread_get_state(KeloThread* thread) {
    kelo_check(thread);
    return thread->state;
}

int32_t kelo_thread_get_return_code(KeloThread* thread) {
    kelo_check(thread);
    /* The running thread writes ret, so it is final only once the thread has stopped. */
    kelo_check(thread->state == KeloThreadStateStopped);
    return thread->ret;
}

KeloThreadId kelo_thread_get_id(KeloThread* thread) {
    kelo_check(thread);
    return (KeloThreadId)thread;
}

/* The handler runs on the calling thread, not on the thread being signalled. False can mean that
   no handler is set or that the handler returned it. */
bool kelo_thread_signal(const KeloThread* thread, uint32_t signal, void* argument) {
    kelo_check(thread);
    if(!thread->signal_callback) return false;
    return thread->signal_callback(signal, argument, thread->signal_context);
}

/* Never returns, so the calling thread is given over to it. For a started thread, this loop is the
   only place that sets Stopped. */
void kelo_thread_scrub(void) {
    for(;;) {
        KeloThread* thread = NULL;
        kelo_check(kelo_message_queue_get(kelo_thread_scrub_message_queue, &thread, KeloWaitForever) == KeloStatusOk);
        /* Checked before the deletion: the kernel drops the task's slots with it. */
        kelo_check(rtos_task_tls_get(&thread->container, THREAD_TLS_INDEX_SELF) == thread);
        /* Deletion comes before Stopped, because a joining thread may free the record and its
           stack once it sees that state. */
        rtos_task_delete(&thread->container);
        kelo_thread_set_state(thread, KeloThreadStateStopped);
    }
}

/* NULL both when there is no current task and when the current task has no record, so callers must
   allow for it. */
KeloThread* kelo_thread_get_current(void) {
    RtosTask* task = rtos_task_current();
    if(!task) return NULL;
    return rtos_task_tls_get(task, THREAD_TLS_INDEX_SELF);
}

/* Gives an id for tasks without a record too, unlike kelo_thread_get_current; for a KeloThread
   both give the same address. */
KeloThreadId kelo_thread_get_current_id(void) {
    return (KeloThreadId)rtos_task_current();
}

const char* kelo_thread_get_name(KeloThreadId thread_id) {
    if(kelo_kernel_is_irq_or_masked() || !thread_id) return NULL;
    return rtos_task_name((RtosTask*)thread_id);
}

const char* kelo_thread_get_appid(KeloThreadId thread_id) {
    /* The record test comes last but before the cast, as a foreign task has no appid field to
       read. */
    if(kelo_kernel_is_irq_or_masked() || !thread_id || !kelo_thread_is_thread(thread_id)) return "system";
    const KeloThread* thread = thread_id;
    return thread->appid ? thread->appid : "system";
}

uint32_t kelo_thread_get_stack_space(KeloThreadId thread_id) {
    if(kelo_kernel_is_irq_or_masked() || !thread_id) return 0;
    /* The kernel counts in words of 4 bytes; callers get bytes. */
    return rtos_task_stack_high_water((RtosTask*)thread_id) * 4;
}

void kelo_thread_set_current_priority(KeloThreadPriority priority) {
    kelo_check(priority <= KeloThreadPriorityIsr);
    rtos_task_priority_set(NULL, priority);
}

KeloThreadPriority kelo_thread_get_current_priority(void) {
    return (KeloThreadPriority)rtos_task_priority_get(NULL);
}

void kelo_thread_yield(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    rtos_yield();
}

void kelo_thread_suspend(KeloThreadId thread_id) {
    kelo_check(thread_id);
    rtos_task_suspend((RtosTask*)thread_id);
}

void* kelo_thread_local_storage_pointer_get(KeloThreadId thread_id, uint32_t index) {
    kelo_check(index == 0);
    return rtos_task_tls_get((RtosTask*)thread_id, index);
}

void kelo_thread_local_storage_pointer_set(KeloThreadId thread_id, uint32_t index, void* value) {
    kelo_check(index == 0);
    rtos_task_tls_set((RtosTask*)thread_id, index, value);
}

bool kelo_thread_is_service(KeloThreadId thread_id) {
    /* The order matters: is_service may be read only after the id has proved to belong to a
       record. */
    return kelo_thread_is_thread(thread_id) && ((const KeloThread*)thread_id)->is_service;
}

uint32_t kelo_thread_flags_set(KeloThreadId thread_id, uint32_t flags) {
    if(!thread_id || (flags & THREAD_FLAGS_INVALID_BITS)) return KeloFlagErrorParameter;
    RtosTask* task = (RtosTask*)thread_id;
    if(kelo_kernel_is_irq_or_masked()) {
        /* In an interrupt the notification reports whether it woke a task, and that answer decides
           the switch requested on the next line. */
        bool woken = false;
        rtos_task_notify_from_isr(task, THREAD_NOTIFY_INDEX_FLAGS, flags, RtosNotifySetBits, &woken);
        rtos_yield_from_isr(woken);
    } else {
        rtos_task_notify(task, THREAD_NOTIFY_INDEX_FLAGS, flags, RtosNotifySetBits);
    }
    /* What the thread holds now: a woken waiter has already taken the bits it waited for. */
    return rtos_task_notify_value(task, THREAD_NOTIFY_INDEX_FLAGS);
}

uint32_t kelo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(kelo_kernel_is_irq_or_masked()) return KeloFlagErrorISR;
    if(flags & THREAD_FLAGS_INVALID_BITS) return KeloFlagErrorParameter;
    /* With KeloFlagNoClear no bits are cleared; otherwise only the awaited ones are, and other
       flags stay pending. */
    uint32_t clear = (options & KeloFlagNoClear) ? 0 : flags;
    uint32_t result = 0;
    uint32_t start = kelo_get_tick();
    uint32_t remaining = timeout;
    for(;;) {
        uint32_t value = 0;
        bool notified = rtos_task_notify_wait(THREAD_NOTIFY_INDEX_FLAGS, 0, clear, &value, remaining);
        /* With a timeout of 0 this was only a poll, so the result says that nothing was there
           rather than that time ran out. */
        if(!notified) return timeout ? KeloFlagErrorTimeout : KeloFlagErrorResource;
        /* Bits found earlier may have been cleared by the wait, so they are carried along. Waiting
           for all of 0x3, a first wake with 0x1 is not enough; a second with 0x2 gives 0x3 and
           ends the loop. */
        result = (result & flags) | value;
        bool done = (options & KeloFlagWaitAll) ? (result & flags) == flags : (result & flags) != 0;
        if(done) return result;
        if(timeout == 0) return KeloFlagErrorResource;
        if(timeout != KeloWaitForever) {
            /* Measuring from the start keeps wakes by other flags from extending the wait. The
               unsigned difference holds when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
               ticks, so a timeout of 100 has 68 left. */
            uint32_t elapsed = kelo_get_tick() - start;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
}

static KeloThread* kelo_thread_stdio_owner(void) {
    KeloThread* thread = kelo_thread_get_current();
    kelo_check(thread);
    return thread;
}

static void kelo_thread_stdout_send(KeloThread* thread, const char* data, size_t size) {
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        kelo_log_tx((const uint8_t*)data, size);
    }
}

static void kelo_thread_stdout_flush_buffer(KeloThread* thread) {
    KeloString* buffer = thread->output.buffer;
    if(kelo_string_size(buffer) == 0) return;
    kelo_thread_stdout_send(thread, kelo_string_get_cstr(buffer), kelo_string_size(buffer));
    /* The reset comes after the send, because the text handed out is the buffer's own storage. */
    kelo_string_reset(buffer);
}

size_t kelo_thread_stdout_write(const char* data, size_t size) {
    KeloThread* thread = kelo_thread_stdio_owner();
    if(size == 0 || !data) {
        kelo_thread_stdout_flush_buffer(thread);
        return 0;
    }
    /* A block that ends a line skips the buffer, but earlier held text must go out first to keep
       the order. The size was found to be nonzero above, so size - 1 does not wrap. */
    if(data[size - 1] == '\n') {
        kelo_thread_stdout_flush_buffer(thread);
        kelo_thread_stdout_send(thread, data, size);
        return size;
    }
    for(size_t i = 0; i < size; i++) {
        kelo_string_push_back(thread->output.buffer, data[i]);
        /* Complete lines go out and the rest waits: "ab\ncd" sends "ab\n" after any held text and
           keeps "cd". */
        if(data[i] == '\n') kelo_thread_stdout_flush_buffer(thread);
    }
    return size;
}

int32_t kelo_thread_stdout_flush(void) {
    kelo_thread_stdout_flush_buffer(kelo_thread_stdio_owner());
    return 0;
}

void kelo_thread_set_stdout_callback(KeloThreadStdoutWriteCallback callback, void* context) {
    KeloThread* thread = kelo_thread_stdio_owner();
    /* Text already held still goes to the old receiver, so this must precede the change. */
    kelo_thread_stdout_flush_buffer(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

size_t kelo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    KeloThread* thread = kelo_thread_stdio_owner();
    /* Without a callback there is no input source, and the call returns at once whatever the
       timeout. */
    if(!thread->input.read_callback) return 0;
    return thread->input.read_callback(buffer, size, timeout, thread->input.context);
}

void kelo_thread_set_stdin_callback(KeloThreadStdinReadCallback callback, void* context) {
    KeloThread* thread = kelo_thread_stdio_owner();
    thread->input.read_callback = callback;
    thread->input.context = context;
}
