/*
 * Wraps a kernel mutex whose storage sits inside the handle, so one allocation holds both the lock
 * and its event loop link. Acquire and release turn the kernel's yes or no into a status and, on
 * success, signal the link: Out after a take, In after a give. Freeing requires both slots of the
 * link to be empty.
 */
#include "kelo_mutex.h"

#include <rtos.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_event_loop_link.h"
#include "kelo_kernel.h"

struct KeloMutex {
    RtosMutex container;
    KeloEventLoopLink event_loop_link;
};

KeloMutex* kelo_mutex_alloc(KeloMutexType type) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    if(type != KeloMutexTypeNormal && type != KeloMutexTypeRecursive) {
        kelo_crash(NULL);
    }

    KeloMutex* mutex = malloc(sizeof(KeloMutex));
    RtosMutex* handle = rtos_mutex_create_static(type == KeloMutexTypeRecursive, &mutex->container);
    /* The kernel must build the mutex in the storage it was given, because later calls pass that
       address and not the returned handle. */
    kelo_check(handle == &mutex->container);
    return mutex;
}

void kelo_mutex_free(KeloMutex* mutex) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(mutex);
    kelo_check(mutex->event_loop_link.item_in == NULL);
    kelo_check(mutex->event_loop_link.item_out == NULL);

    rtos_mutex_delete(&mutex->container);
    free(mutex);
}

KeloStatus kelo_mutex_acquire(KeloMutex* mutex, uint32_t timeout) {
    kelo_check(mutex);
    if(kelo_kernel_is_irq_or_masked()) {
        return KeloStatusErrorISR;
    }
    if(rtos_mutex_take(&mutex->container, timeout)) {
        kelo_event_loop_link_notify(&mutex->event_loop_link, KeloEventLoopEventOut);
        return KeloStatusOk;
    }
    /* A zero timeout is a poll, so a held mutex gives ErrorResource; with a timeout of 10 the same
       failure is ErrorTimeout. */
    return timeout == 0 ? KeloStatusErrorResource : KeloStatusErrorTimeout;
}

KeloStatus kelo_mutex_release(KeloMutex* mutex) {
    kelo_check(mutex);
    if(kelo_kernel_is_irq_or_masked()) {
        return KeloStatusErrorISR;
    }
    if(!rtos_mutex_give(&mutex->container)) {
        return KeloStatusErrorResource;
    }
    kelo_event_loop_link_notify(&mutex->event_loop_link, KeloEventLoopEventIn);
    return KeloStatusOk;
}

KeloThreadId kelo_mutex_get_owner(KeloMutex* mutex) {
    kelo_check(mutex);
    return (KeloThreadId)rtos_mutex_holder(&mutex->container);
}
