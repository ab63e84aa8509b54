/*
 * Threads: a record around a statically allocated kernel task, with a name, an application id, a life
 * cycle with state callbacks, signals, a per-thread standard output and input, and optional heap
 * tracing.
 *
 * A finished thread's kernel task is deleted by the background thread (kelo_thread_scrub, the "Init"
 * thread after start-up), never by the thread itself. Services never return; every other thread runs
 * its body once and is then stopped, joined and freed by its creator.
 *
 * Setters need a non-NULL thread in KeloThreadStateStopped; anything else is a check failure.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeloThread KeloThread;

typedef enum {
    KeloThreadStateStopped = 0,
    KeloThreadStateStopping = 1,
    KeloThreadStateStarting = 2,
    KeloThreadStateRunning = 3,
} KeloThreadState;

typedef enum {
    KeloThreadPriorityIdle = 0,
    KeloThreadPriorityInit = 4,
    KeloThreadPriorityLowest = 14,
    KeloThreadPriorityLow = 15,
    KeloThreadPriorityNormal = 16,
    KeloThreadPriorityHigh = 17,
    KeloThreadPriorityHighest = 18,
    KeloThreadPriorityIsr = 31,
} KeloThreadPriority;

typedef enum {
    KeloSignalExit = 0,
    KeloSignalAboutToExit = 1,
    KeloSignalCustom = 100,
} KeloSignal;

typedef int32_t (*KeloThreadCallback)(void* context);
typedef void (*KeloThreadStateCallback)(KeloThread* thread, KeloThreadState state, void* context);
typedef bool (*KeloThreadSignalCallback)(uint32_t signal, void* argument, void* context);
typedef void (*KeloThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*KeloThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

/* Set-up. */
void kelo_thread_init(void);
KeloThread* kelo_thread_alloc(void);
KeloThread* kelo_thread_alloc_ex(const char* name, uint32_t stack_size, KeloThreadCallback callback, void* context);
KeloThread* kelo_thread_alloc_service(const char* name, uint32_t stack_size, KeloThreadCallback callback,
                                      void* context);
void kelo_thread_free(KeloThread* thread);
void kelo_thread_set_name(KeloThread* thread, const char* name);
void kelo_thread_set_appid(KeloThread* thread, const char* appid);
void kelo_thread_set_stack_size(KeloThread* thread, size_t stack_size);
void kelo_thread_set_callback(KeloThread* thread, KeloThreadCallback callback);
void kelo_thread_set_context(KeloThread* thread, void* context);
void kelo_thread_set_priority(KeloThread* thread, KeloThreadPriority priority);
void kelo_thread_set_state_callback(KeloThread* thread, KeloThreadStateCallback callback);
void kelo_thread_set_state_context(KeloThread* thread, void* context);
void kelo_thread_enable_heap_trace(KeloThread* thread);
void kelo_thread_disable_heap_trace(KeloThread* thread);
/* On a stopped thread, or on a running one by that thread itself. */
void kelo_thread_set_signal_callback(KeloThread* thread, KeloThreadSignalCallback callback, void* context);
KeloThreadSignalCallback kelo_thread_get_signal_callback(const KeloThread* thread);

/* Life cycle. */
void kelo_thread_start(KeloThread* thread);
bool kelo_thread_join(KeloThread* thread);
KeloThreadState kelo_thread_get_state(KeloThread* thread);
int32_t kelo_thread_get_return_code(KeloThread* thread);
KeloThreadId kelo_thread_get_id(KeloThread* thread);
/* Calls the thread's signal callback in the caller's thread; false when none is set. */
bool kelo_thread_signal(const KeloThread* thread, uint32_t signal, void* argument);
/* The background thread's endless work: deletes finished threads' tasks and reports them Stopped. */
void kelo_thread_scrub(void);

/* The calling thread and thread ids. */
KeloThread* kelo_thread_get_current(void);
KeloThreadId kelo_thread_get_current_id(void);
const char* kelo_thread_get_name(KeloThreadId thread_id);
const char* kelo_thread_get_appid(KeloThreadId thread_id);
uint32_t kelo_thread_get_stack_space(KeloThreadId thread_id);
void kelo_thread_set_current_priority(KeloThreadPriority priority);
KeloThreadPriority kelo_thread_get_current_priority(void);
void kelo_thread_yield(void);
void kelo_thread_suspend(KeloThreadId thread_id);
void* kelo_thread_local_storage_pointer_get(KeloThreadId thread_id, uint32_t index);
void kelo_thread_local_storage_pointer_set(KeloThreadId thread_id, uint32_t index, void* value);
/* Whether the thread is marked as a service (the launcher's rows, permanent workers). */
bool kelo_thread_is_service(KeloThreadId thread_id);

/* Thread flags: 31 event bits per thread (KeloFlag options and results). */
uint32_t kelo_thread_flags_set(KeloThreadId thread_id, uint32_t flags);
uint32_t kelo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

/* Standard output and input of the calling thread. */
size_t kelo_thread_stdout_write(const char* data, size_t size);
int32_t kelo_thread_stdout_flush(void);
void kelo_thread_set_stdout_callback(KeloThreadStdoutWriteCallback callback, void* context);
size_t kelo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);
void kelo_thread_set_stdin_callback(KeloThreadStdinReadCallback callback, void* context);

#ifdef __cplusplus
}
#endif
