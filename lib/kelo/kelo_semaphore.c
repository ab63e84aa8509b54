/*
 * Wraps a kernel counting semaphore stored inside the handle, next to the link through which an
 * event loop watches it. Acquire and release each have two paths: the from-ISR kernel calls in an
 * interrupt or with interrupts masked, and the ordinary calls otherwise. Both paths signal Out
 * after a take and In after a give. The contract at the end gives the loop the link and a test of
 * the current level.
 */
#include "kelo_semaphore.h"

#include <rtos.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"

struct KeloSemaphore {
    RtosSemaphore container;
    KeloEventLoopLink event_loop_link;
};

KeloSemaphore* kelo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(max_count > 0U);
    kelo_check(initial_count <= max_count);

    KeloSemaphore* semaphore = malloc(sizeof(KeloSemaphore));
    RtosSemaphore* handle = rtos_semaphore_create_static(max_count, initial_count, &semaphore->container);
    kelo_check(handle == &semaphore->container);
    return semaphore;
}

void kelo_semaphore_free(KeloSemaphore* semaphore) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(semaphore);
    /* Both slots must be empty, since the link is freed along with the semaphore. */
    kelo_check(semaphore->event_loop_link.item_in == NULL);
    kelo_check(semaphore->event_loop_link.item_out == NULL);

    rtos_semaphore_delete(&semaphore->container);
    free(semaphore);
}

KeloStatus kelo_semaphore_acquire(KeloSemaphore* semaphore, uint32_t timeout) {
    kelo_check(semaphore);

    if(kelo_kernel_is_irq_or_masked()) {
        /* This path cannot block, so a request to wait is refused before the count is touched. */
        if(timeout != 0U) {
            return KeloStatusErrorParameter;
        }
        bool woken = false;
        if(!rtos_semaphore_take_from_isr(&semaphore->container, &woken)) {
            return KeloStatusErrorResource;
        }
        kelo_event_loop_link_notify(&semaphore->event_loop_link, KeloEventLoopEventOut);
        /* The kernel call reported through woken whether a thread switch is due; it is requested
           last, after the event loop has been notified. */
        rtos_yield_from_isr(woken);
        return KeloStatusOk;
    }

    if(rtos_semaphore_take(&semaphore->container, timeout)) {
        kelo_event_loop_link_notify(&semaphore->event_loop_link, KeloEventLoopEventOut);
        return KeloStatusOk;
    }
    return timeout == 0U ? KeloStatusErrorResource : KeloStatusErrorTimeout;
}

KeloStatus kelo_semaphore_release(KeloSemaphore* semaphore) {
    kelo_check(semaphore);

    if(kelo_kernel_is_irq_or_masked()) {
        bool woken = false;
        if(!rtos_semaphore_give_from_isr(&semaphore->container, &woken)) {
            return KeloStatusErrorResource;
        }
        kelo_event_loop_link_notify(&semaphore->event_loop_link, KeloEventLoopEventIn);
        rtos_yield_from_isr(woken);
        return KeloStatusOk;
    }

    /* A give at the maximum fails and leaves the count as it was, so no In is signalled. */
    if(!rtos_semaphore_give(&semaphore->container)) {
        return KeloStatusErrorResource;
    }
    kelo_event_loop_link_notify(&semaphore->event_loop_link, KeloEventLoopEventIn);
    return KeloStatusOk;
}

uint32_t kelo_semaphore_get_count(KeloSemaphore* semaphore) {
    kelo_check(semaphore);
    return rtos_semaphore_count(&semaphore->container);
}

uint32_t kelo_semaphore_get_space(KeloSemaphore* semaphore) {
    kelo_assert(semaphore);
    /* With a maximum of 5 and a count of 2 the space is 3. The result is a snapshot that another
       thread may outdate at once. */
    return rtos_semaphore_max(&semaphore->container) - rtos_semaphore_count(&semaphore->container);
}

static KeloEventLoopLink* kelo_semaphore_event_loop_get_link(KeloEventLoopObject* object) {
    KeloSemaphore* semaphore = object;
    kelo_assert(semaphore);
    return &semaphore->event_loop_link;
}

/* In means that a take would succeed now, Out that a give would. With a maximum of 1 just one of
   them holds for a given count; with a maximum of 5 and a count of 2 both do. Any other event
   value crashes. */
static bool kelo_semaphore_event_loop_get_level(KeloEventLoopObject* object, KeloEventLoopEvent event) {
    KeloSemaphore* semaphore = object;
    kelo_assert(semaphore);
    if(event == KeloEventLoopEventIn) {
        return kelo_semaphore_get_count(semaphore) > 0U;
    } else if(event == KeloEventLoopEventOut) {
        return kelo_semaphore_get_space(semaphore) > 0U;
    }
    kelo_crash(NULL);
}

const KeloEventLoopContract kelo_semaphore_event_loop_contract = {
    .get_link = kelo_semaphore_event_loop_get_link,
    .get_level = kelo_semaphore_event_loop_get_level,
};
