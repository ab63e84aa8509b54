/*
 * Turns readiness of kernel objects, queued calls and custom bits into callbacks on one thread. A
 * notification finds the subscription item through the object's link, puts it on the waiting list
 * and then sets a wake bit in the owner's notification slot; kelo_event_loop_run sleeps on that
 * slot and dispatches by bit. The bits say what kind of work exists, while the lists and
 * custom.events hold the work itself, so work is stored first and the wake sent second. Critical
 * sections guard the waiting list, the links and the custom bits, which other threads and
 * interrupts reach; the pending queue is left to the owner thread.
 */
#include "kelo_event_loop.h"

#include <rtos.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_event_loop_i.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_thread.h"

#define TAG "KeloEventLoop"

/* ---- wake bits ---- */

void kelo_event_loop_notify(KeloEventLoop* loop, KeloEventLoopFlag flag) {
    /* The stored thread id is also the kernel task handle, so no lookup is needed and this can run
       in an interrupt. */
    RtosTask* task = (RtosTask*)loop->thread_id;
    if(kelo_kernel_is_irq_or_masked()) {
        bool woken = false;
        /* Bits are ORed into the slot, so repeated wakes of one kind merge into one. Handlers
           therefore cannot count wakes and must look at their list to learn how much is left. */
        rtos_task_notify_from_isr(task, KELO_EVENT_LOOP_NOTIFY_SLOT, flag, RtosNotifySetBits, &woken);
        rtos_yield_from_isr(woken);
    } else {
        rtos_task_notify(task, KELO_EVENT_LOOP_NOTIFY_SLOT, flag, RtosNotifySetBits);
    }
}

bool kelo_event_loop_is_owner_thread(const KeloEventLoop* loop) {
    return loop->thread_id == kelo_thread_get_current_id();
}

/* ---- items ---- */

static KeloEventLoopItem* kelo_event_loop_item_alloc(KeloEventLoop* owner, KeloEventLoopEvent event,
                                                     KeloEventLoopObject* object,
                                                     const KeloEventLoopContract* contract) {
    KeloEventLoopItem* item = malloc(sizeof(KeloEventLoopItem));
    item->owner = owner;
    item->event = event;
    item->object = object;
    item->contract = contract;
    return item;
}

static void kelo_event_loop_item_set_callback(KeloEventLoopItem* item, KeloEventLoopEventCallback callback,
                                              void* context) {
    kelo_assert(item->callback == NULL);
    item->callback = callback;
    item->callback_context = context;
}

/* A queued item must leave the waiting list before it is freed, or the list would keep a node in
   released memory. */
static void kelo_event_loop_item_free(KeloEventLoopItem* item) {
    kelo_assert(!item->waiting);
    free(item);
}

/* With the critical section held: queues the item once; the caller wakes the owner afterwards. */
static void kelo_event_loop_item_enqueue(KeloEventLoopItem* item) {
    kelo_assert(item->owner);
    /* The waiting flag keeps the node from being linked twice, which would corrupt the list. Three
       notifications before the next pass thus give one queue entry and one callback. */
    if(!item->waiting) {
        kelo_event_loop_list_push_back(&item->owner->waiting_list, &item->waiting_node);
        item->waiting = true;
    }
}

/* Queues an item again when its object is still ready after the callback. If the object notified
   during the callback the item is already waiting, and just the wake is repeated. */
static void kelo_event_loop_item_notify(KeloEventLoopItem* item) {
    __KeloCriticalInfo info = __kelo_critical_enter();
    KeloEventLoop* owner = item->owner;
    kelo_event_loop_item_enqueue(item);
    __kelo_critical_exit(info);
    kelo_event_loop_notify(owner, KeloEventLoopFlagEvent);
}

/* Called by the objects when their state changes, from threads, interrupts or inside their own
   critical section, as event flags do. Without a subscriber for the direction nothing happens. If
   both direction bits are passed, In wins. */
void kelo_event_loop_link_notify(KeloEventLoopLink* link, KeloEventLoopEvent event) {
    kelo_assert(link);

    KeloEventLoop* owner = NULL;
    __KeloCriticalInfo info = __kelo_critical_enter();
    KeloEventLoopItem* item;
    if(event & KeloEventLoopEventIn) {
        item = link->item_in;
    } else if(event & KeloEventLoopEventOut) {
        item = link->item_out;
    } else {
        kelo_crash(NULL);
    }
    if(item) {
        /* The owner is copied while the section is held, because once it ends the owner thread may
           unsubscribe and free the item. The wake below uses the copy and does not touch the item. */
        owner = item->owner;
        kelo_event_loop_item_enqueue(item);
    }
    __kelo_critical_exit(info);

    if(owner) {
        kelo_event_loop_notify(owner, KeloEventLoopFlagEvent);
    }
}

/* ---- object map ---- */

static KeloEventLoopItem* kelo_event_loop_tree_find(KeloEventLoop* loop, KeloEventLoopObject* object) {
    /* A linear search in subscription order. Callers hold the critical section around it, so the
       time spent with it held grows with the number of subscriptions. */
    for(KeloEventLoopListNode* node = loop->tree.head; node; node = node->next) {
        KeloEventLoopItem* item = KELO_EVENT_LOOP_CONTAINER_OF(node, KeloEventLoopItem, map_node);
        if(item->object == object) {
            return item;
        }
    }
    return NULL;
}

/* ---- life cycle ---- */

KeloEventLoop* kelo_event_loop_alloc(void) {
    KeloThread* thread = kelo_thread_get_current();
    kelo_check(thread);

    KeloEventLoop* loop = malloc(sizeof(KeloEventLoop));
    loop->thread_id = kelo_thread_get_current_id();

    /* Wake-ups left in the slot by an earlier loop of this thread mean nothing to this one. */
    RtosTask* task = (RtosTask*)loop->thread_id;
    /* Overwriting with 0 drops the old bits, where setting bits would keep them. */
    rtos_task_notify(task, KELO_EVENT_LOOP_NOTIFY_SLOT, 0U, RtosNotifyOverwrite);
    /* The overwrite itself counts as a notification, so the pending state is cleared too;
       otherwise the first wait could return at once with no bits. */
    rtos_task_notify_state_clear(task, KELO_EVENT_LOOP_NOTIFY_SLOT);

    /* A callback the thread already has is kept. Exit then stops this loop only if that callback
       passes the signal on or calls kelo_event_loop_stop itself. */
    if(kelo_thread_get_signal_callback(thread) == NULL) {
        kelo_thread_set_signal_callback(thread, kelo_event_loop_signal_callback, loop);
    }
    return loop;
}

void kelo_event_loop_free(KeloEventLoop* loop) {
    kelo_check(loop);
    kelo_check(kelo_event_loop_is_owner_thread(loop));
    /* The state stays Running while callbacks execute, so freeing the loop from one of its own
       callbacks crashes here instead of pulling it away from under kelo_event_loop_run. */
    kelo_check(loop->state == KeloEventLoopStateStopped);

    KeloThread* thread = kelo_thread_get_current();
    if(thread && kelo_thread_get_signal_callback(thread) == kelo_event_loop_signal_callback) {
        kelo_thread_set_signal_callback(thread, NULL, NULL);
    }

    /* Timer requests made since the last pass are still queued; they are handled before the timer
       list is checked. */
    kelo_event_loop_process_timer_queue(loop);
    kelo_check(kelo_event_loop_list_empty(&loop->timer_list));
    kelo_check(kelo_event_loop_list_empty(&loop->waiting_list));
    /* A remaining subscription would leave its object pointing into this freed loop. */
    kelo_check(kelo_event_loop_list_empty(&loop->tree));

    KeloEventLoopListNode* node;
    /* Calls still pending are dropped without being run, so whatever their contexts own is not
       released here. */
    while((node = kelo_event_loop_list_pop_front(&loop->pending_queue)) != NULL) {
        free(KELO_EVENT_LOOP_CONTAINER_OF(node, KeloEventLoopPendingQueueItem, node));
    }

    uint32_t flags = 0;
    /* A zero timeout makes this a poll that empties the slot. Bits can remain after a normal stop,
       for example from a second stop request or from the calls just dropped. */
    if(rtos_task_notify_wait(KELO_EVENT_LOOP_NOTIFY_SLOT, 0U, KeloEventLoopFlagAll, &flags, 0U)) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Some events were not processed: 0x%lx", (unsigned long)flags);
    }

    free(loop);
}

/* ---- processing ---- */

static void kelo_event_loop_unsubscribe_internal(KeloEventLoop* loop, KeloEventLoopObject* object);

static KeloEventLoopProcessStatus kelo_event_loop_process_event(KeloEventLoop* loop, KeloEventLoopItem* item) {
    /* Set before the Once handling, so that unsubscribing sees the item as current and leaves its
       memory alone. The item is still read below for its object, callback and context. */
    loop->current_item = item;
    /* Ending a Once subscription before the callback frees the object's link, so the callback can
       subscribe the same object again. */
    if(item->event & KeloEventLoopEventFlagOnce) {
        kelo_event_loop_unsubscribe_internal(loop, item->object);
    }

    KeloEventLoopProcessStatus status = KeloEventLoopProcessStatusComplete;
    const KeloEventLoopEvent direction = item->event & KeloEventLoopEventMask;
    /* Edge subscriptions are called for the notification itself. Level subscriptions test the
       object again, since it may have changed while the item was queued. Example with an event
       flag, In, bits 0x3, and a callback clearing one bit per call: after the first call 0x2 is
       left, so the status is Incomplete and the item is queued again; after the second the level
       is false and the status is Complete. */
    if(item->event & KeloEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if(item->contract->get_level(item->object, direction)) {
        item->callback(item->object, item->callback_context);
        /* A callback that ended the subscription may have freed the object too: do not touch it. */
        if(item->owner && item->contract->get_level(item->object, direction)) {
            status = KeloEventLoopProcessStatusIncomplete;
        }
    }

    loop->current_item = NULL;
    /* Unsubscribing the current item cleared its owner, through Once or from inside the callback.
       This overrides the other results, because the item must be freed and not queued again. */
    if(item->owner == NULL) {
        status = KeloEventLoopProcessStatusFreeLater;
    }
    return status;
}

static void kelo_event_loop_process_waiting_list(KeloEventLoop* loop) {
    __KeloCriticalInfo info = __kelo_critical_enter();
    KeloEventLoopListNode* node = kelo_event_loop_list_pop_front(&loop->waiting_list);
    KeloEventLoopItem* item = NULL;
    if(node) {
        item = KELO_EVENT_LOOP_CONTAINER_OF(node, KeloEventLoopItem, waiting_node);
        /* Cleared before the callback runs, so a notification arriving during the callback queues
           the item again instead of being lost. */
        item->waiting = false;
    }
    __kelo_critical_exit(info);
    /* A wake can find the list empty, for instance when the item was unsubscribed after its
       notification. */
    if(!item) {
        return;
    }

    switch(kelo_event_loop_process_event(loop, item)) {
    case KeloEventLoopProcessStatusComplete:
        break;
    case KeloEventLoopProcessStatusIncomplete:
        kelo_event_loop_item_notify(item);
        break;
    case KeloEventLoopProcessStatusFreeLater:
        kelo_event_loop_item_free(item);
        break;
    }

    /* One item per pass: the next one gets the next pass. */
    info = __kelo_critical_enter();
    const bool more = !kelo_event_loop_list_empty(&loop->waiting_list);
    __kelo_critical_exit(info);
    /* The wait already consumed the merged wake bit, so remaining items need a new one. With three
       ready objects and a single bit, the first pass handles one and wakes for the second, which
       in turn wakes for the third. */
    if(more) {
        kelo_event_loop_notify(loop, KeloEventLoopFlagEvent);
    }
}

static void kelo_event_loop_process_pending_callbacks(KeloEventLoop* loop) {
    /* Calls queued by these callbacks join the tail and run in this pass too. */
    while(!kelo_event_loop_list_empty(&loop->pending_queue)) {
        KeloEventLoopPendingQueueItem* entry =
            KELO_EVENT_LOOP_CONTAINER_OF(loop->pending_queue.head, KeloEventLoopPendingQueueItem, node);
        /* The entry stays at the head while its callback runs and is unlinked afterwards, so calls
           queued meanwhile land behind it. A stop requested here only sets a bit; the rest of the
           queue still runs first. */
        entry->callback(entry->context);
        kelo_event_loop_list_remove(&loop->pending_queue, &entry->node);
        free(entry);
    }
}

static void kelo_event_loop_process_custom_events(KeloEventLoop* loop) {
    /* The bits are kept until a callback is installed, which then wakes the loop for them. */
    if(loop->custom.callback == NULL) {
        return;
    }
    __KeloCriticalInfo info = __kelo_critical_enter();
    /* Reading and clearing are one step, so a bit raised during the callback waits for the next
       call. Raising 0x1 and then 0x4 before the pass gives one call with 0x5. A call with 0 is
       possible, because bits are stored and the wake is sent in separate steps. */
    const uint32_t events = loop->custom.events;
    loop->custom.events = 0;
    __kelo_critical_exit(info);
    loop->custom.callback(events, loop->custom.context);
}

/* Work whose wake bit a stop discarded is still queued: wake for it again. */
static void kelo_event_loop_rearm(KeloEventLoop* loop) {
    uint32_t flags = 0;
    __KeloCriticalInfo info = __kelo_critical_enter();
    if(!kelo_event_loop_list_empty(&loop->waiting_list)) {
        flags |= KeloEventLoopFlagEvent;
    }
    /* Bits without a callback cause no wake, as nothing could consume them yet. */
    if(loop->custom.callback && loop->custom.events) {
        flags |= KeloEventLoopFlagCustom;
    }
    __kelo_critical_exit(info);
    /* The timer and pending queues are filled by the owner thread, which is the one running here,
       so they are read outside the critical section. */
    if(!kelo_event_loop_list_empty(&loop->timer_queue)) {
        flags |= KeloEventLoopFlagTimer;
    }
    if(!kelo_event_loop_list_empty(&loop->pending_queue)) {
        flags |= KeloEventLoopFlagPending;
    }
    if(flags) {
        kelo_event_loop_notify(loop, (KeloEventLoopFlag)flags);
    }
}

void kelo_event_loop_run(KeloEventLoop* loop) {
    kelo_check(loop);
    kelo_check(kelo_event_loop_is_owner_thread(loop));

    kelo_event_loop_init_tick(loop);
    loop->state = KeloEventLoopStateRunning;
    kelo_event_loop_rearm(loop);

    while(true) {
        const uint32_t timer_wait = kelo_event_loop_get_timer_wait_time(loop);
        const uint32_t tick_wait = kelo_event_loop_get_tick_wait_time(loop);
        /* The sleep ends at the nearer deadline: with 30 until a timer and 100 until the tick, it
           waits 30. */
        const uint32_t wait = timer_wait < tick_wait ? timer_wait : tick_wait;

        uint32_t flags = 0;
        /* The wait takes and clears the whole set of bits at once. A timeout or an empty set skips
           the dispatch but still reaches the timers and the tick below. */
        if(rtos_task_notify_wait(KELO_EVENT_LOOP_NOTIFY_SLOT, 0U, KeloEventLoopFlagAll, &flags, wait) && flags) {
            /* Stop is tested first and discards the bits taken with it; their work stays queued
               for the rearm of a later run. A stop sent before kelo_event_loop_run ends that run
               at its first wait. */
            if(flags & KeloEventLoopFlagStop) {
                loop->state = KeloEventLoopStateStopped;
                return;
            }
            if(flags & KeloEventLoopFlagEvent) {
                kelo_event_loop_process_waiting_list(loop);
            }
            if(flags & KeloEventLoopFlagTimer) {
                kelo_event_loop_process_timer_queue(loop);
            }
            if(flags & KeloEventLoopFlagPending) {
                kelo_event_loop_process_pending_callbacks(loop);
            }
            if(flags & KeloEventLoopFlagCustom) {
                kelo_event_loop_process_custom_events(loop);
            }
        }

        /* Reached after handled wakes as well as timeouts, so a steady flow of events does not
           hold timers back. */
        if(!kelo_event_loop_process_expired_timers(loop)) {
            kelo_event_loop_process_tick(loop);
        }
    }
}

/* Only leaves a request, so the callbacks of the current pass finish first. The loop must still
   exist when this is called, as the owner may free it once its run has returned. */
void kelo_event_loop_stop(KeloEventLoop* loop) {
    kelo_check(loop);
    kelo_event_loop_notify(loop, KeloEventLoopFlagStop);
}

/* ---- subscriptions ---- */

static void kelo_event_loop_object_subscribe(KeloEventLoop* loop, KeloEventLoopObject* object,
                                             const KeloEventLoopContract* contract, KeloEventLoopEvent event,
                                             KeloEventLoopEventCallback callback, void* context) {
    kelo_check(loop);
    kelo_check(kelo_event_loop_is_owner_thread(loop));
    kelo_check(object);
    kelo_assert(contract);
    kelo_check(callback);

    /* Allocated and filled before the critical section, which keeps the allocator out of it and
       means the item is complete before a notification can find it. */
    KeloEventLoopItem* item = kelo_event_loop_item_alloc(loop, event, object, contract);
    kelo_event_loop_item_set_callback(item, callback, context);

    __KeloCriticalInfo info = __kelo_critical_enter();
    /* An object can be subscribed once per loop, whichever the direction, because unsubscribing
       identifies the item by its object alone. */
    kelo_check(kelo_event_loop_tree_find(loop, object) == NULL);

    KeloEventLoopLink* link = contract->get_link(object);
    /* With the option flags masked off, the direction must equal In or Out exactly; both together
       or neither crash below. */
    const KeloEventLoopEvent direction = event & KeloEventLoopEventMask;
    if(direction == KeloEventLoopEventIn) {
        /* A link has one place per direction, so two loops cannot both wait for In on the same
           object. */
        kelo_check(link->item_in == NULL);
        link->item_in = item;
    } else if(direction == KeloEventLoopEventOut) {
        kelo_check(link->item_out == NULL);
        link->item_out = item;
    } else {
        kelo_crash(NULL);
    }
    kelo_event_loop_list_push_back(&loop->tree, &item->map_node);

    /* Data that arrived before the subscription must not be missed. */
    bool wake = false;
    /* The level is tested in the same critical section that fills the link. A change before it is
       seen here, and a change after it finds the item and notifies. Edge subscriptions skip this
       and wait for the next change. */
    if(!(event & KeloEventLoopEventFlagEdge) && contract->get_level(object, direction)) {
        kelo_event_loop_item_enqueue(item);
        wake = true;
    }
    __kelo_critical_exit(info);

    if(wake) {
        kelo_event_loop_notify(loop, KeloEventLoopFlagEvent);
    }
}

void kelo_event_loop_subscribe_message_queue(KeloEventLoop* loop, KeloMessageQueue* queue, KeloEventLoopEvent event,
                                             KeloEventLoopEventCallback callback, void* context) {
    kelo_event_loop_object_subscribe(loop, queue, &kelo_message_queue_event_loop_contract, event, callback, context);
}

void kelo_event_loop_subscribe_stream_buffer(KeloEventLoop* loop, KeloStreamBuffer* stream_buffer,
                                             KeloEventLoopEvent event, KeloEventLoopEventCallback callback,
                                             void* context) {
    kelo_event_loop_object_subscribe(loop, stream_buffer, &kelo_stream_buffer_event_loop_contract, event, callback,
                                     context);
}

void kelo_event_loop_subscribe_semaphore(KeloEventLoop* loop, KeloSemaphore* semaphore, KeloEventLoopEvent event,
                                         KeloEventLoopEventCallback callback, void* context) {
    kelo_event_loop_object_subscribe(loop, semaphore, &kelo_semaphore_event_loop_contract, event, callback, context);
}

void kelo_event_loop_subscribe_event_flag(KeloEventLoop* loop, KeloEventFlag* flag, KeloEventLoopEvent event,
                                          KeloEventLoopEventCallback callback, void* context) {
    kelo_event_loop_object_subscribe(loop, flag, &kelo_event_flag_event_loop_contract, event, callback, context);
}

/* Detaches the item from the map, the link and the waiting list in one critical section, so
   afterwards no notification can reach it. An object that is not subscribed crashes, which
   includes one whose Once subscription has already fired. */
static void kelo_event_loop_unsubscribe_internal(KeloEventLoop* loop, KeloEventLoopObject* object) {
    bool release = false;

    __KeloCriticalInfo info = __kelo_critical_enter();
    KeloEventLoopItem* item = kelo_event_loop_tree_find(loop, object);
    kelo_check(item);
    kelo_check(item->owner == loop);
    kelo_event_loop_list_remove(&loop->tree, &item->map_node);

    KeloEventLoopLink* link = item->contract->get_link(object);
    const KeloEventLoopEvent direction = item->event & KeloEventLoopEventMask;
    if(direction == KeloEventLoopEventIn) {
        kelo_check(link->item_in == item);
        link->item_in = NULL;
    } else if(direction == KeloEventLoopEventOut) {
        kelo_check(link->item_out == item);
        link->item_out = NULL;
    } else {
        kelo_crash(NULL);
    }

    if(item->waiting) {
        /* Left on the list, the item would be dispatched after being freed. */
        kelo_event_loop_list_remove(&loop->waiting_list, &item->waiting_node);
        item->waiting = false;
    }

    if(item == loop->current_item) {
        /* Its callback is running: the loop releases it afterwards. */
        item->owner = NULL;
    } else {
        /* Another object's item is not in use even inside a callback, since dispatch happens on
           this same thread; it can be freed as soon as the section ends. */
        release = true;
    }
    __kelo_critical_exit(info);

    if(release) {
        kelo_event_loop_item_free(item);
    }
}

void kelo_event_loop_unsubscribe(KeloEventLoop* loop, KeloEventLoopObject* object) {
    kelo_check(loop);
    kelo_check(kelo_event_loop_is_owner_thread(loop));
    kelo_event_loop_unsubscribe_internal(loop, object);
}

bool kelo_event_loop_is_subscribed(KeloEventLoop* loop, KeloEventLoopObject* object) {
    kelo_check(loop);
    kelo_check(kelo_event_loop_is_owner_thread(loop));

    __KeloCriticalInfo info = __kelo_critical_enter();
    const bool subscribed = kelo_event_loop_tree_find(loop, object) != NULL;
    __kelo_critical_exit(info);
    return subscribed;
}

/* ---- pending callbacks and custom events ---- */

void kelo_event_loop_pend_callback(KeloEventLoop* loop, KeloEventLoopPendingCallback callback, void* context) {
    kelo_check(loop);
    kelo_check(kelo_event_loop_is_owner_thread(loop));
    kelo_check(callback);

    KeloEventLoopPendingQueueItem* entry = malloc(sizeof(KeloEventLoopPendingQueueItem));
    entry->callback = callback;
    entry->context = context;
    /* The queue has no lock, which is why the owner check above matters. Called from a pending
       callback, the entry runs in that same pass, and the wake sent here later finds an empty
       queue. */
    kelo_event_loop_list_push_back(&loop->pending_queue, &entry->node);
    kelo_event_loop_notify(loop, KeloEventLoopFlagPending);
}

void kelo_event_loop_set_custom_event_callback(KeloEventLoop* loop, KeloEventLoopCustomCallback callback,
                                               void* context) {
    kelo_check(loop);
    kelo_check(kelo_event_loop_is_owner_thread(loop));
    kelo_check(callback);

    __KeloCriticalInfo info = __kelo_critical_enter();
    loop->custom.callback = callback;
    loop->custom.context = context;
    /* Bits raised before a callback existed may have used up their wake already, so a new one is
       sent for them. */
    const bool pending = loop->custom.events != 0U;
    __kelo_critical_exit(info);

    if(pending) {
        kelo_event_loop_notify(loop, KeloEventLoopFlagCustom);
    }
}

void kelo_event_loop_set_custom_event(KeloEventLoop* loop, uint32_t events) {
    kelo_check(loop);

    __KeloCriticalInfo info = __kelo_critical_enter();
    /* The bits are stored before the wake; in the reverse order the loop could run, find nothing
       and leave them until some later wake. */
    loop->custom.events |= events;
    __kelo_critical_exit(info);

    kelo_event_loop_notify(loop, KeloEventLoopFlagCustom);
}

/* Exit becomes an ordinary stop request, so the loop ends between passes and not in the middle of
   a callback. The context must be the loop, as kelo_event_loop_alloc passes it; other signals
   return false and have no effect here. */
bool kelo_event_loop_signal_callback(uint32_t signal, void* argument, void* context) {
    (void)argument;
    kelo_assert(context);
    if(signal == KeloSignalExit) {
        kelo_event_loop_stop(context);
        return true;
    }
    return false;
}
