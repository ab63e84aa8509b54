// The graphics layer's OS hooks over the host kernel, as the GUI service supplies them on the device:
// threads at the kernel priorities 14..18, plain mutexes, and a thread sync with one waiter and a pending
// flag that wakes the waiter through a task notification.
#include <rtos.h>

#include <gfx/lv.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Indexed directly by lv_thread_prio_t. lv_thread_init rejects values above LV_THREAD_PRIO_HIGHEST
// before using it.
constexpr uint32_t kPriorities[] = {14, 15, 16, 17, 18};
constexpr uint32_t kSyncSlot = 0;
constexpr uint32_t kSyncFlag = 1;

// The storage that static task creation needs: the control block and stack must stay in place for
// as long as the task exists, so they live on the heap and not in the caller's frame.
struct HostThread {
    RtosTask tcb;
    uint32_t* stack;
    void (*callback)(void*);
    void* user_data;
};

void thread_trampoline(void* arg) {
    auto* t = static_cast<HostThread*>(arg);
    t->callback(t->user_data);
    rtos_task_delete(nullptr);  // the thread ends when its body returns
}

}  // namespace

extern "C" {

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data) {
    if (thread == nullptr || callback == nullptr || prio > LV_THREAD_PRIO_HIGHEST) abort();
    auto* t = new HostThread{};
    // The kernel takes the stack depth in words. The division rounds down: 4098 bytes give 1024
    // words.
    uint32_t words = static_cast<uint32_t>(stack_size / sizeof(uint32_t));
    t->stack = new uint32_t[words];
    t->callback = callback;
    t->user_data = user_data;
    // Stored before the task is created, because a task of higher priority may start running
    // before the create call returns.
    thread->thread = t;
    rtos_task_create_static(thread_trampoline, name, words, t, kPriorities[prio], t->stack, &t->tcb);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t*) {
    fprintf(stderr, "OS layer: Cannot delete threads\n");
    abort();
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    auto* m = new RtosMutex{};
    rtos_mutex_create_static(false, m);
    mutex->mutex = m;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    return rtos_mutex_take(static_cast<RtosMutex*>(mutex->mutex), RTOS_WAIT_FOREVER) ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
    return rtos_mutex_take(static_cast<RtosMutex*>(mutex->mutex), timeout_ms) ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    return rtos_mutex_give(static_cast<RtosMutex*>(mutex->mutex)) ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    auto* m = static_cast<RtosMutex*>(mutex->mutex);
    rtos_mutex_delete(m);
    delete m;
    mutex->mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->waiter = nullptr;
    sync->pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    // Checking pending and registering as waiter must be one step. A signal between the two would
    // find no waiter and set pending, and this task would then sleep although it had been
    // signalled.
    rtos_critical_enter();
    bool was_pending = sync->pending;
    sync->pending = false;
    if (!was_pending) sync->waiter = rtos_task_current();
    rtos_critical_exit();
    if (was_pending) return LV_RESULT_OK;
    uint32_t value = 0;
    // A notification without the sync flag does not count as a signal, so the task goes back to
    // waiting.
    do {
        if (!rtos_task_notify_wait(kSyncSlot, 0, kSyncFlag, &value, RTOS_WAIT_FOREVER)) return LV_RESULT_INVALID;
    } while ((value & kSyncFlag) == 0);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    // Takes the waiter out under the same lock, so one wait gets one notification. With nobody
    // waiting the signal is kept as a flag, not a count: three signals before a wait release only
    // one wait.
    rtos_critical_enter();
    auto* waiter = static_cast<RtosTask*>(sync->waiter);
    sync->waiter = nullptr;
    if (waiter == nullptr) sync->pending = true;
    rtos_critical_exit();
    if (waiter != nullptr) rtos_task_notify(waiter, kSyncSlot, kSyncFlag, RtosNotifySetBits);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t*) { return LV_RESULT_OK; }

}  // extern "C"
