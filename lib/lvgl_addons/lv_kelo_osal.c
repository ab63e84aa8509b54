// The graphics library's OS layer over the core runtime: threads at the kernel priorities 14..18,
// plain mutexes (the library's global one is the GUI lock) and a thread sync with one waiter.
#include <stdlib.h>

#include <gfx/lv.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_mutex.h"
#include "kelo_thread.h"

#define LV_KELO_SYNC_FLAG 1U

typedef struct {
    KeloThread* thread;
    void (*callback)(void* user_data);
    void* user_data;
} LvKeloThread;

static const KeloThreadPriority lv_kelo_priorities[] = {
    [LV_THREAD_PRIO_LOWEST] = KeloThreadPriorityLowest,   [LV_THREAD_PRIO_LOW] = KeloThreadPriorityLow,
    [LV_THREAD_PRIO_MID] = KeloThreadPriorityNormal,      [LV_THREAD_PRIO_HIGH] = KeloThreadPriorityHigh,
    [LV_THREAD_PRIO_HIGHEST] = KeloThreadPriorityHighest,
};

static int32_t lv_kelo_thread_trampoline(void* context) {
    LvKeloThread* t = context;
    t->callback(t->user_data);
    return 0;
}

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void* user_data), size_t stack_size, void* user_data) {
    kelo_check(thread);
    kelo_check(name);
    kelo_check(callback);
    kelo_check((uint32_t)prio <= LV_THREAD_PRIO_HIGHEST);
    // Kept for the whole run: the renderer never ends on the device (only a shut-down library in
    // tests returns from its body, and the signalling thread still reads the ended thread's flags).
    LvKeloThread* t = malloc(sizeof(LvKeloThread));
    t->callback = callback;
    t->user_data = user_data;
    t->thread = kelo_thread_alloc_ex(name, (uint32_t)stack_size, lv_kelo_thread_trampoline, t);
    kelo_thread_set_priority(t->thread, lv_kelo_priorities[prio]);
    thread->thread = t;
    kelo_thread_start(t->thread);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    (void)thread;
    kelo_crash("KeloOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    kelo_check(mutex);
    mutex->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    kelo_check(mutex);
    return kelo_mutex_acquire(mutex->mutex, KeloWaitForever) == KeloStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
    kelo_check(mutex);
    return kelo_mutex_acquire(mutex->mutex, kelo_ms_to_ticks(timeout_ms)) == KeloStatusOk ? LV_RESULT_OK
                                                                                          : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    kelo_check(mutex);
    return kelo_mutex_release(mutex->mutex) == KeloStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    kelo_check(mutex);
    kelo_mutex_free(mutex->mutex);
    mutex->mutex = NULL;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    kelo_check(sync);
    sync->waiter = NULL;
    sync->pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    kelo_check(sync);
    __KeloCriticalInfo info = __kelo_critical_enter();
    const bool pending = sync->pending;
    sync->pending = false;
    if(!pending) sync->waiter = kelo_thread_get_current_id();
    __kelo_critical_exit(info);

    // A signal given before this wait left the pending flag: it is taken without blocking.
    if(pending) return LV_RESULT_OK;
    const uint32_t result = kelo_thread_flags_wait(LV_KELO_SYNC_FLAG, KeloFlagWaitAny, KeloWaitForever);
    return (result & KeloFlagError) ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    kelo_check(sync);
    __KeloCriticalInfo info = __kelo_critical_enter();
    KeloThreadId waiter = sync->waiter;
    sync->waiter = NULL;
    if(waiter == NULL) sync->pending = true;
    // Set while still masked, so that the waiter runs only once the call is done with it (a waiter
    // that ends right away, as the renderer does when the library shuts down, is then gone).
    if(waiter != NULL) kelo_thread_flags_set(waiter, LV_KELO_SYNC_FLAG);
    __kelo_critical_exit(info);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    kelo_check(sync);
    return LV_RESULT_OK;
}

// A failed assertion of the library ends in the crash report with the library's message.
void lv_assert_handler(const char* message) {
    kelo_crash(message);
}
