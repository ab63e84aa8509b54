/*
 * The device stack's OS layer over the kernel objects of the core runtime.
 *
 * The stack's task runs under the stack lock (tusb_os_stack_lock, kept by the USB service) except while
 * it waits for events, so other threads (the IP stack sending frames) can call into the stack while
 * holding the same lock.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_kernel.h"
#include "kelo_message_queue.h"
#include "kelo_mutex.h"
#include "kelo_semaphore.h"

/* osal_queue_receive gives this lock up while it waits, so a thread that may wait there must
   already hold it. */
void tusb_os_stack_lock(void);
void tusb_os_stack_unlock(void);

/* The stack's "forever" is a marker, not a duration, so it is swapped for the kernel's own marker
   before the tick conversion could treat it as a number. */
static inline uint32_t tusb_os_ticks(uint32_t msec) {
    return msec == OSAL_TIMEOUT_WAIT_FOREVER ? KeloWaitForever : kelo_ms_to_ticks(msec);
}

static inline void osal_task_delay(uint32_t msec) {
    kelo_delay_ms(msec);
}

/* ---- semaphores ---- */

typedef struct {
    KeloSemaphore* semaphore;
} osal_semaphore_def_t;
typedef osal_semaphore_def_t* osal_semaphore_t;

/* The handle returned is def itself, so def must outlive the semaphore. It starts empty: the first
   wait blocks until a post. */
static inline osal_semaphore_t osal_semaphore_create(osal_semaphore_def_t* def) {
    def->semaphore = kelo_semaphore_alloc(1, 0);
    return def;
}

static inline bool osal_semaphore_delete(osal_semaphore_t semaphore) {
    kelo_semaphore_free(semaphore->semaphore);
    return true;
}

static inline bool osal_semaphore_post(osal_semaphore_t semaphore, bool in_isr) {
    (void)in_isr;
    return kelo_semaphore_release(semaphore->semaphore) == KeloStatusOk;
}

static inline bool osal_semaphore_wait(osal_semaphore_t semaphore, uint32_t msec) {
    return kelo_semaphore_acquire(semaphore->semaphore, tusb_os_ticks(msec)) == KeloStatusOk;
}

/* Takes without waiting until a take fails, so an old post cannot satisfy the next wait. */
static inline void osal_semaphore_reset(osal_semaphore_t semaphore) {
    while(kelo_semaphore_acquire(semaphore->semaphore, 0) == KeloStatusOk) {
    }
}

/* ---- mutexes ---- */

typedef struct {
    KeloMutex* mutex;
} osal_mutex_def_t;
typedef osal_mutex_def_t* osal_mutex_t;

/* Recursive, so the owner may lock again, with one unlock for each lock. */
static inline osal_mutex_t osal_mutex_create(osal_mutex_def_t* def) {
    def->mutex = kelo_mutex_alloc(KeloMutexTypeRecursive);
    return def;
}

static inline bool osal_mutex_delete(osal_mutex_t mutex) {
    kelo_mutex_free(mutex->mutex);
    return true;
}

static inline bool osal_mutex_lock(osal_mutex_t mutex, uint32_t msec) {
    return kelo_mutex_acquire(mutex->mutex, tusb_os_ticks(msec)) == KeloStatusOk;
}

static inline bool osal_mutex_unlock(osal_mutex_t mutex) {
    return kelo_mutex_release(mutex->mutex) == KeloStatusOk;
}

/* ---- queues ---- */

typedef struct {
    uint16_t depth;
    uint16_t item_size;
    KeloMessageQueue* queue;
} osal_queue_def_t;
typedef osal_queue_def_t* osal_queue_t;

/* Records only the sizes: depth 16 of a 12-byte type gives .depth 16 and .item_size 12. The queue
   stays NULL until osal_queue_create. */
#define OSAL_QUEUE_DEF(_int_set, _name, _depth, _type) \
    static osal_queue_def_t _name = {.depth = (_depth), .item_size = sizeof(_type), .queue = NULL}

static inline osal_queue_t osal_queue_create(osal_queue_def_t* def) {
    def->queue = kelo_message_queue_alloc(def->depth, def->item_size);
    return def;
}

static inline bool osal_queue_delete(osal_queue_t queue) {
    kelo_message_queue_free(queue->queue);
    queue->queue = NULL;
    return true;
}

/* Polls first, so a queued event or a zero time-out never gives up the stack lock. */
static inline bool osal_queue_receive(osal_queue_t queue, void* data, uint32_t msec) {
    if(kelo_message_queue_get(queue->queue, data, 0) == KeloStatusOk) return true;
    if(msec == 0) return false;
    /* Threads that need the lock to call into the stack could not run during the wait otherwise;
       stack state may have changed afterwards. */
    tusb_os_stack_unlock();
    bool got = kelo_message_queue_get(queue->queue, data, tusb_os_ticks(msec)) == KeloStatusOk;
    /* Taken back on a time-out too, since the caller goes on as the lock's holder. */
    tusb_os_stack_lock();
    return got;
}

/* Does not wait for room: on a full queue the item is not stored and the result is false. */
static inline bool osal_queue_send(osal_queue_t queue, void const* data, bool in_isr) {
    (void)in_isr;
    return kelo_message_queue_put(queue->queue, data, 0) == KeloStatusOk;
}

static inline bool osal_queue_empty(osal_queue_t queue) {
    return kelo_message_queue_get_count(queue->queue) == 0;
}
