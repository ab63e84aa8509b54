#include "kelo_timer.h"

#include <rtos.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"

struct KeloTimer {
    RtosTimer container; /* its timer id is this record */
    KeloTimerCallback cb_func;
    void* cb_context;
};

static void kelo_timer_callback(RtosTimer* handle) {
    KeloTimer* timer = rtos_timer_get_id(handle);
    kelo_check(timer);
    timer->cb_func(timer->cb_context);
}

KeloTimer* kelo_timer_alloc(KeloTimerCallback callback, KeloTimerType type, void* context) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(callback);

    KeloTimer* timer = malloc(sizeof(KeloTimer));
    timer->cb_func = callback;
    timer->cb_context = context;

    /* The period is set by every start; 1 only keeps the dormant timer valid. */
    RtosTimer* handle =
        rtos_timer_create_static("", 1U, type != KeloTimerTypeOnce, timer, kelo_timer_callback, &timer->container);
    kelo_check(handle == &timer->container);
    return timer;
}

void kelo_timer_free(KeloTimer* timer) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(timer);

    kelo_check(rtos_timer_delete(&timer->container, RTOS_WAIT_FOREVER));
    /* The callback may still run until the timer task has taken the deletion. */
    kelo_timer_flush();
    free(timer);
}

KeloStatus kelo_timer_start(KeloTimer* timer, uint32_t ticks) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(timer);
    kelo_check(ticks != KeloWaitForever);

    if(!rtos_timer_change_period(&timer->container, ticks, RTOS_WAIT_FOREVER)) {
        return KeloStatusErrorResource;
    }
    return KeloStatusOk;
}

KeloStatus kelo_timer_stop(KeloTimer* timer) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(timer);

    kelo_check(rtos_timer_stop(&timer->container, RTOS_WAIT_FOREVER));
    return KeloStatusOk;
}

static void kelo_timer_flush_epilogue(void* context, uint32_t unused) {
    (void)unused;
    RtosEventGroup* group = context;
    kelo_assert(group);
    /* The waiter must not wake and delete the group before the set has finished with it. */
    rtos_scheduler_suspend();
    rtos_event_group_set(group, 1U);
    rtos_scheduler_resume();
}

void kelo_timer_flush(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());

    RtosEventGroup storage;
    RtosEventGroup* group = rtos_event_group_create_static(&storage);
    kelo_check(group == &storage);

    kelo_check(rtos_timer_pend_call(kelo_timer_flush_epilogue, group, 0U, RTOS_WAIT_FOREVER));
    kelo_check(rtos_event_group_wait(group, 1U, false, true, RTOS_WAIT_FOREVER) == 1U);

    rtos_event_group_delete(group);
}
