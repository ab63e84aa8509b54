/*
 * Runs one-shot and periodic timers and a single periodic tick for an event loop. Start, restart,
 * stop and free only record a request in the loop's timer_queue and wake the loop;
 * kelo_event_loop_process_timer_queue later applies them, and it alone starts, stops or releases a
 * timer on request. Active timers sit in timer_list by remaining time, so the head alone decides
 * how long the loop may sleep and which callback is due. The tick is separate from both lists and
 * lives in the loop itself.
 */
#include "kelo_event_loop_timer.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_event_loop_i.h"
#include "kelo_kernel.h"

/* All arithmetic on unsigned differences, so the wrap of the tick counter changes nothing. */
static uint32_t kelo_event_loop_timer_remaining(const KeloEventLoopTimer* timer, uint32_t now) {
    /* With start_time 0xFFFFFFF0 and now 0x10 the difference is 0x20, so an interval of 100 leaves
       68 ticks even though the counter has wrapped. */
    const uint32_t elapsed = now - timer->start_time;
    return timer->interval > elapsed ? timer->interval - elapsed : 0U;
}

/* True exactly when the remaining time is 0. An interval of 0, allowed for one-shot timers, is due
   at once. */
static bool kelo_event_loop_timer_is_expired(const KeloEventLoopTimer* timer, uint32_t now) {
    return now - timer->start_time >= timer->interval;
}

static KeloEventLoopTimer* kelo_event_loop_timer_of_list_node(KeloEventLoopListNode* node) {
    return KELO_EVENT_LOOP_CONTAINER_OF(node, KeloEventLoopTimer, list_node);
}

/* Ties the timer to its loop and callback but links it into no list; it takes a start request to
   schedule it. */
KeloEventLoopTimer* kelo_event_loop_timer_alloc(KeloEventLoop* loop, KeloEventLoopTimerCallback callback,
                                                KeloEventLoopTimerType type, void* context) {
    kelo_check(loop);
    kelo_check(kelo_event_loop_is_owner_thread(loop));
    kelo_check(callback);
    kelo_check(type <= KeloEventLoopTimerTypePeriodic);

    KeloEventLoopTimer* timer = malloc(sizeof(KeloEventLoopTimer));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == KeloEventLoopTimerTypePeriodic;
    return timer;
}

static void kelo_event_loop_timer_enqueue_request(KeloEventLoopTimer* timer, KeloEventLoopTimerRequest request) {
    KeloEventLoop* loop = timer->owner;
    if(timer->request != KeloEventLoopTimerRequestNone) {
        /* After a Free the timer is as good as gone. */
        kelo_check(timer->request != KeloEventLoopTimerRequestFree);
        /* The queue node can be linked only once, so an earlier request is withdrawn and the new
           one goes to the back. A start followed by a stop in the same callback leaves just the
           stop. */
        kelo_event_loop_list_remove(&loop->timer_queue, &timer->queue_node);
    }
    timer->request = request;
    kelo_event_loop_list_push_back(&loop->timer_queue, &timer->queue_node);
    kelo_event_loop_notify(loop, KeloEventLoopFlagTimer);
}

static void kelo_event_loop_timer_check_call(const KeloEventLoopTimer* timer) {
    /* Must come before the owner check, which reads through the pointer. */
    kelo_check(timer);
    kelo_check(kelo_event_loop_is_owner_thread(timer->owner));
}

void kelo_event_loop_timer_free(KeloEventLoopTimer* timer) {
    kelo_event_loop_timer_check_call(timer);
    kelo_event_loop_timer_enqueue_request(timer, KeloEventLoopTimerRequestFree);
}

void kelo_event_loop_timer_start(KeloEventLoopTimer* timer, uint32_t interval) {
    kelo_event_loop_timer_check_call(timer);
    /* A periodic interval of 0 would be due in every pass and divides by zero when it fires. */
    kelo_check(!timer->periodic || interval > 0U);
    /* The running interval stays untouched until the request is applied, so the timer's place in
       timer_list and its remaining time remain valid. */
    timer->next_interval = interval;
    kelo_event_loop_timer_enqueue_request(timer, KeloEventLoopTimerRequestStart);
}

void kelo_event_loop_timer_restart(KeloEventLoopTimer* timer) {
    kelo_event_loop_timer_check_call(timer);
    kelo_check(!timer->periodic || timer->interval > 0U);
    /* Takes the interval in effect, not that of a start still queued: with 20 in effect, a start
       with 50 followed by a restart runs with 20. */
    timer->next_interval = timer->interval;
    kelo_event_loop_timer_enqueue_request(timer, KeloEventLoopTimerRequestStart);
}

void kelo_event_loop_timer_stop(KeloEventLoopTimer* timer) {
    kelo_event_loop_timer_check_call(timer);
    kelo_event_loop_timer_enqueue_request(timer, KeloEventLoopTimerRequestStop);
}

uint32_t kelo_event_loop_timer_get_remaining_time(const KeloEventLoopTimer* timer) {
    kelo_check(timer);
    /* Counts from the last applied start without looking at active, so a stopped timer's value
       still runs down to 0. */
    return kelo_event_loop_timer_remaining(timer, kelo_get_tick());
}

uint32_t kelo_event_loop_timer_get_interval(const KeloEventLoopTimer* timer) {
    kelo_check(timer);
    return timer->interval;
}

bool kelo_event_loop_timer_is_running(const KeloEventLoopTimer* timer) {
    kelo_check(timer);
    return timer->active;
}

/* Keeps timer_list sorted by remaining time; equal times keep their insertion order. */
static void kelo_event_loop_schedule_timer(KeloEventLoop* loop, KeloEventLoopTimer* timer, uint32_t now) {
    const uint32_t remaining = kelo_event_loop_timer_remaining(timer, now);
    KeloEventLoopListNode* position = loop->timer_list.tail;
    /* Searches from the tail and stops at the first timer that is not later. With 5, 20 and 30
       ticks left in the list, a new timer with 20 lands between 20 and 30. Overdue timers all
       count as 0, and the caller's single now keeps the comparisons consistent. */
    while(position && kelo_event_loop_timer_remaining(kelo_event_loop_timer_of_list_node(position), now) > remaining) {
        position = position->prev;
    }
    kelo_event_loop_list_insert_after(&loop->timer_list, position, &timer->list_node);
}

void kelo_event_loop_process_timer_queue(KeloEventLoop* loop) {
    KeloEventLoopListNode* node;
    while((node = kelo_event_loop_list_pop_front(&loop->timer_queue)) != NULL) {
        KeloEventLoopTimer* timer = KELO_EVENT_LOOP_CONTAINER_OF(node, KeloEventLoopTimer, queue_node);
        /* Unlinked before the switch changes interval and start_time, since the list is sorted by
           them. It also means that a freed timer is left in neither list. */
        if(timer->active) {
            kelo_event_loop_list_remove(&loop->timer_list, &timer->list_node);
        }

        switch(timer->request) {
        case KeloEventLoopTimerRequestStart: {
            const uint32_t now = kelo_get_tick();
            timer->active = true;
            timer->interval = timer->next_interval;
            timer->start_time = now;
            timer->request = KeloEventLoopTimerRequestNone;
            kelo_event_loop_schedule_timer(loop, timer, now);
            break;
        }
        case KeloEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = KeloEventLoopTimerRequestNone;
            break;
        case KeloEventLoopTimerRequestFree:
            free(timer);
            break;
        default:
            kelo_crash(NULL);
        }
    }
}

uint32_t kelo_event_loop_get_timer_wait_time(const KeloEventLoop* loop) {
    if(kelo_event_loop_list_empty(&loop->timer_list)) {
        return KeloWaitForever;
    }
    /* Gives 0 when the head is overdue, so the loop does not sleep past it. */
    return kelo_event_loop_timer_remaining(kelo_event_loop_timer_of_list_node(loop->timer_list.head), kelo_get_tick());
}

bool kelo_event_loop_process_expired_timers(KeloEventLoop* loop) {
    if(kelo_event_loop_list_empty(&loop->timer_list)) {
        return false;
    }
    KeloEventLoopTimer* timer = kelo_event_loop_timer_of_list_node(loop->timer_list.head);
    const uint32_t now = kelo_get_tick();
    if(!kelo_event_loop_timer_is_expired(timer, now)) {
        return false;
    }
    /* A callback earlier in the same pass may have asked for this stop or free, which is not
       applied yet; the timer must not fire any more. A pending start does not hold back an expiry
       of the old run. */
    if(timer->request == KeloEventLoopTimerRequestStop || timer->request == KeloEventLoopTimerRequestFree) {
        return false;
    }

    kelo_event_loop_list_remove(&loop->timer_list, &timer->list_node);
    if(timer->periodic) {
        /* Missed periods are skipped, and the timer keeps its phase. */
        timer->start_time += ((now - timer->start_time) / timer->interval) * timer->interval;
        /* Started at 100 with interval 30 and handled at 175, the timer skips to start_time 160
           and has 15 ticks left. At least one tick always remains, so it queues behind other
           overdue timers and cannot starve them. */
        kelo_event_loop_schedule_timer(loop, timer, now);
    } else {
        timer->active = false;
    }

    /* Called last, when the list and active are already up to date: the callback sees a one-shot
       timer as not running and may start it again. */
    timer->callback(timer->context);
    return true;
}

void kelo_event_loop_tick_set(KeloEventLoop* loop, uint32_t interval, KeloEventLoopTickCallback callback,
                              void* context) {
    kelo_check(loop);
    kelo_check(kelo_event_loop_is_owner_thread(loop));
    /* An interval of 0 would make the tick due in every pass; it is accepted only when the tick is
       being cleared. */
    kelo_check(callback == NULL || interval > 0U);

    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = kelo_get_tick();
}

void kelo_event_loop_init_tick(KeloEventLoop* loop) {
    if(loop->tick.callback) {
        /* Counts the first interval from here, so time that passed since the tick was set does not
           show up as missed ticks. */
        loop->tick.prev_time = kelo_get_tick();
    }
}

uint32_t kelo_event_loop_get_tick_wait_time(const KeloEventLoop* loop) {
    if(loop->tick.callback == NULL) {
        return KeloWaitForever;
    }
    const uint32_t elapsed = kelo_get_tick() - loop->tick.prev_time;
    return loop->tick.interval > elapsed ? loop->tick.interval - elapsed : 0U;
}

void kelo_event_loop_process_tick(KeloEventLoop* loop) {
    if(loop->tick.callback == NULL) {
        return;
    }
    if(kelo_get_tick() - loop->tick.prev_time >= loop->tick.interval) {
        /* One interval at a time: a stalled loop catches up tick by tick, without drift. */
        loop->tick.prev_time += loop->tick.interval;
        /* prev_time has moved on already, so a callback that sets a new tick keeps its fresh start
           time. With prev_time 100, interval 10 and now 135, three passes bring it to 130 and the
           next tick is 5 ticks away. */
        loop->tick.callback(loop->tick.callback_context);
    }
}
