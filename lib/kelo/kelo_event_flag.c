#include "kelo_event_flag.h"

#include <rtos.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"

#define KELO_EVENT_FLAG_MAX_BITS_EVENT_GROUPS 24U
#define KELO_EVENT_FLAG_INVALID_BITS (~((1UL << KELO_EVENT_FLAG_MAX_BITS_EVENT_GROUPS) - 1U))

struct KeloEventFlag {
    RtosEventGroup container;
    KeloEventLoopLink event_loop_link;
};

KeloEventFlag* kelo_event_flag_alloc(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());

    KeloEventFlag* flag = malloc(sizeof(KeloEventFlag));
    RtosEventGroup* handle = rtos_event_group_create_static(&flag->container);
    kelo_check(handle == &flag->container);
    return flag;
}

void kelo_event_flag_free(KeloEventFlag* flag) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(flag);
    kelo_check(flag->event_loop_link.item_in == NULL);
    kelo_check(flag->event_loop_link.item_out == NULL);

    rtos_event_group_delete(&flag->container);
    free(flag);
}

/* The change and its notification form one step for other threads and interrupts. A set notifies
 * In when one of the bits is set after it, a clear Out when one of them was set before it; each
 * returns the bits it tested. */
static uint32_t kelo_event_flag_change_and_notify(KeloEventFlag* flag, uint32_t flags, bool set) {
    __KeloCriticalInfo info = __kelo_critical_enter();
    uint32_t result =
        set ? rtos_event_group_set(&flag->container, flags) : rtos_event_group_clear(&flag->container, flags);
    if(result & flags) {
        kelo_event_loop_link_notify(&flag->event_loop_link, set ? KeloEventLoopEventIn : KeloEventLoopEventOut);
    }
    __kelo_critical_exit(info);
    return result;
}

/* Interrupts cannot change an event group directly: the timer task does it, and notifies only then,
 * so a subscriber never looks before the bits exist. */
static void kelo_event_flag_set_deferred(void* context, uint32_t flags) {
    kelo_event_flag_change_and_notify(context, flags, true);
}

static void kelo_event_flag_clear_deferred(void* context, uint32_t flags) {
    kelo_event_flag_change_and_notify(context, flags, false);
}

/* From an interrupt the change is deferred: a set then returns the bits asked for, a clear the bits
 * before it. */
static uint32_t kelo_event_flag_change(KeloEventFlag* flag, uint32_t flags, bool set) {
    kelo_check(flag);
    kelo_check((flags & KELO_EVENT_FLAG_INVALID_BITS) == 0U);

    if(!kelo_kernel_is_irq_or_masked()) {
        return kelo_event_flag_change_and_notify(flag, flags, set);
    }
    uint32_t result = set ? flags : rtos_event_group_get(&flag->container);
    bool woken = false;
    if(!rtos_timer_pend_call_from_isr(set ? kelo_event_flag_set_deferred : kelo_event_flag_clear_deferred, flag, flags,
                                      &woken)) {
        return (uint32_t)KeloFlagErrorResource;
    }
    rtos_yield_from_isr(woken);
    return result;
}

uint32_t kelo_event_flag_set(KeloEventFlag* flag, uint32_t flags) {
    return kelo_event_flag_change(flag, flags, true);
}

uint32_t kelo_event_flag_clear(KeloEventFlag* flag, uint32_t flags) {
    return kelo_event_flag_change(flag, flags, false);
}

uint32_t kelo_event_flag_get(KeloEventFlag* flag) {
    kelo_check(flag);
    return rtos_event_group_get(&flag->container);
}

uint32_t kelo_event_flag_wait(KeloEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(flag);
    kelo_check((flags & KELO_EVENT_FLAG_INVALID_BITS) == 0U);

    const bool wait_all = (options & KeloFlagWaitAll) != 0U;
    const bool clear = (options & KeloFlagNoClear) == 0U;
    uint32_t result = rtos_event_group_wait(&flag->container, flags, clear, wait_all, timeout);

    const bool met = wait_all ? (result & flags) == flags : (result & flags) != 0U;
    if(!met) {
        return (uint32_t)(timeout == 0U ? KeloFlagErrorResource : KeloFlagErrorTimeout);
    }
    kelo_event_loop_link_notify(&flag->event_loop_link, KeloEventLoopEventOut);
    return result;
}

static KeloEventLoopLink* kelo_event_flag_event_loop_get_link(KeloEventLoopObject* object) {
    KeloEventFlag* flag = object;
    kelo_assert(flag);
    return &flag->event_loop_link;
}

static bool kelo_event_flag_event_loop_get_level(KeloEventLoopObject* object, KeloEventLoopEvent event) {
    KeloEventFlag* flag = object;
    kelo_assert(flag);
    const uint32_t all_bits = ~KELO_EVENT_FLAG_INVALID_BITS;
    if(event == KeloEventLoopEventIn) {
        return (kelo_event_flag_get(flag) & all_bits) != 0U;
    } else if(event == KeloEventLoopEventOut) {
        return (kelo_event_flag_get(flag) & all_bits) != all_bits;
    }
    kelo_crash(NULL);
}

const KeloEventLoopContract kelo_event_flag_event_loop_contract = {
    .get_link = kelo_event_flag_event_loop_get_link,
    .get_level = kelo_event_flag_event_loop_get_level,
};
