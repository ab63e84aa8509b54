/*
 * Wraps a fixed-size kernel queue of equally sized messages and lets an event loop subscribe to
 * it. A successful put reports the queue as readable and a successful get or reset reports it as
 * writable, after the queue has changed. The contract at the end gives the loop the subscription
 * link and the current level through an untyped pointer. Put and get work from threads and
 * interrupts, but they can wait only in a thread.
 */
#include "kelo_message_queue.h"

#include <rtos.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"

/* Kernel control block, subscription link and message storage share one allocation, so a single
   free releases them all. The buffer has to stay last as a flexible array member. */
struct KeloMessageQueue {
    RtosQueue container;
    KeloEventLoopLink event_loop_link;
    uint8_t buffer[]; /* msg_count * msg_size bytes */
};

KeloMessageQueue* kelo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(msg_count > 0U);
    kelo_check(msg_size > 0U);
    /* A wrapped size would give the kernel a buffer smaller than it fills. */
    kelo_check(msg_count <= (SIZE_MAX - sizeof(KeloMessageQueue)) / msg_size);

    KeloMessageQueue* queue = malloc(sizeof(KeloMessageQueue) + (size_t)msg_count * msg_size);
    /* The kernel builds its queue inside this memory and allocates nothing itself. For 8 messages
       of 12 bytes the buffer is 96 bytes long. */
    RtosQueue* handle = rtos_queue_create_static(msg_count, msg_size, queue->buffer, &queue->container);
    kelo_check(handle == &queue->container);
    return queue;
}

void kelo_message_queue_free(KeloMessageQueue* queue) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(queue);
    /* Both directions must be unsubscribed first, or an event loop would keep an item for an
       object that no longer exists. */
    kelo_check(queue->event_loop_link.item_in == NULL);
    kelo_check(queue->event_loop_link.item_out == NULL);

    rtos_queue_delete(&queue->container);
    free(queue);
}

KeloStatus kelo_message_queue_put(KeloMessageQueue* queue, const void* msg, uint32_t timeout) {
    kelo_check(queue);

    if(kelo_kernel_is_irq_or_masked()) {
        /* An interrupt cannot block, so any timeout other than 0 is refused as a parameter error. */
        if(msg == NULL || timeout != 0U) {
            return KeloStatusErrorParameter;
        }
        bool woken = false;
        if(!rtos_queue_send_from_isr(&queue->container, msg, &woken)) {
            return KeloStatusErrorResource;
        }
        /* Notified only after the message is in the queue, so a loop that checks the level finds
           it. The yield comes last, once all work on the queue is done. */
        kelo_event_loop_link_notify(&queue->event_loop_link, KeloEventLoopEventIn);
        rtos_yield_from_isr(woken);
        return KeloStatusOk;
    }

    if(msg == NULL) {
        return KeloStatusErrorParameter;
    }
    if(!rtos_queue_send(&queue->container, msg, timeout)) {
        /* A full queue gives a resource error when the caller did not want to wait and a timeout
           error when it waited in vain. */
        return timeout == 0U ? KeloStatusErrorResource : KeloStatusErrorTimeout;
    }
    kelo_event_loop_link_notify(&queue->event_loop_link, KeloEventLoopEventIn);
    return KeloStatusOk;
}

KeloStatus kelo_message_queue_get(KeloMessageQueue* queue, void* msg, uint32_t timeout) {
    kelo_check(queue);

    if(kelo_kernel_is_irq_or_masked()) {
        if(msg == NULL || timeout != 0U) {
            return KeloStatusErrorParameter;
        }
        bool woken = false;
        if(!rtos_queue_receive_from_isr(&queue->container, msg, &woken)) {
            return KeloStatusErrorResource;
        }
        /* Taking a message frees a slot, so the writable side is told here, the mirror image of
           put. */
        kelo_event_loop_link_notify(&queue->event_loop_link, KeloEventLoopEventOut);
        rtos_yield_from_isr(woken);
        return KeloStatusOk;
    }

    if(msg == NULL) {
        return KeloStatusErrorParameter;
    }
    if(!rtos_queue_receive(&queue->container, msg, timeout)) {
        return timeout == 0U ? KeloStatusErrorResource : KeloStatusErrorTimeout;
    }
    kelo_event_loop_link_notify(&queue->event_loop_link, KeloEventLoopEventOut);
    return KeloStatusOk;
}

uint32_t kelo_message_queue_get_count(KeloMessageQueue* queue) {
    kelo_check(queue);
    return rtos_queue_messages_waiting(&queue->container);
}

uint32_t kelo_message_queue_get_space(KeloMessageQueue* queue) {
    kelo_check(queue);
    return rtos_queue_spaces_available(&queue->container);
}

KeloStatus kelo_message_queue_reset(KeloMessageQueue* queue) {
    kelo_check(queue);
    if(kelo_kernel_is_irq_or_masked()) {
        return KeloStatusErrorISR;
    }
    rtos_queue_reset(&queue->container);
    /* Emptying the queue makes room, so only the writable side is notified, even if the queue was
       empty before. */
    kelo_event_loop_link_notify(&queue->event_loop_link, KeloEventLoopEventOut);
    return KeloStatusOk;
}

static KeloEventLoopLink* kelo_message_queue_event_loop_get_link(KeloEventLoopObject* object) {
    KeloMessageQueue* queue = object;
    kelo_assert(queue);
    return &queue->event_loop_link;
}

static bool kelo_message_queue_event_loop_get_level(KeloEventLoopObject* object, KeloEventLoopEvent event) {
    KeloMessageQueue* queue = object;
    kelo_assert(queue);
    /* Expects a single direction without flag bits; anything else ends in the crash below. With 1
       of 4 slots used both directions are ready, with none used only Out, with all 4 used only In. */
    if(event == KeloEventLoopEventIn) {
        return kelo_message_queue_get_count(queue) > 0U;
    } else if(event == KeloEventLoopEventOut) {
        return kelo_message_queue_get_space(queue) > 0U;
    }
    kelo_crash(NULL);
}

const KeloEventLoopContract kelo_message_queue_event_loop_contract = {
    .get_link = kelo_message_queue_event_loop_get_link,
    .get_level = kelo_message_queue_event_loop_get_level,
};
