/*
 * Graphics layer: the operating-system hooks it calls. The firmware supplies them (over its kernel);
 * the records below are the layer's, the backend keeps its own objects behind the pointers.
 *
 * Contract for the backend:
 * - lv_thread_init starts a thread at once that runs callback(user_data) and ends when it returns.
 * - Mutexes are plain (not recursive); lv_mutex_lock waits for ever. lv_mutex_lock_timeout gives up
 *   after the given milliseconds and then returns LV_RESULT_INVALID.
 * - A thread sync has one waiter. A signal given while nobody waits is kept: the next wait returns at
 *   once.
 * Every call returns LV_RESULT_OK on success.
 */
#pragma once

#include "gfx/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_THREAD_PRIO_LOWEST = 0,
    LV_THREAD_PRIO_LOW = 1,
    LV_THREAD_PRIO_MID = 2,
    LV_THREAD_PRIO_HIGH = 3,
    LV_THREAD_PRIO_HIGHEST = 4,
} lv_thread_prio_t;

typedef struct {
    void* thread;
} lv_thread_t;

typedef struct {
    void* mutex;
} lv_mutex_t;

typedef struct {
    void* waiter; /* the thread blocked in lv_thread_sync_wait, or NULL */
    bool pending; /* a signal arrived while nobody waited */
} lv_thread_sync_t;

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void* user_data), size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);

lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

#ifdef __cplusplus
}
#endif
