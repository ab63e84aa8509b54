/*
 * Wraps a kernel stream buffer, with its control block, event loop link and byte storage in one
 * allocation. Send and receive use the from-ISR kernel calls in an interrupt or with interrupts
 * masked, where the timeout plays no part, and the calls that can wait otherwise. Each returns the
 * number of bytes moved and may signal the link: In after a send that leaves enough bytes stored,
 * Out after a receive or a reset. The contract at the end lets an event loop ask for the current
 * level.
 */
#include "kelo_stream_buffer.h"

#include <rtos.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"

struct KeloStreamBuffer {
    RtosStreamBuffer container;
    KeloEventLoopLink event_loop_link;
    uint8_t buffer[]; /* size + 1 bytes: the kernel keeps one free */
};

KeloStreamBuffer* kelo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    kelo_check(size != 0U);
    /* Strictly less, because the allocation adds one more byte: the largest size accepted makes
       the sum exactly SIZE_MAX. */
    kelo_check(size < SIZE_MAX - sizeof(KeloStreamBuffer));

    KeloStreamBuffer* stream_buffer = malloc(sizeof(KeloStreamBuffer) + size + 1U);
    RtosStreamBuffer* handle =
        rtos_stream_buffer_create_static(size, trigger_level, stream_buffer->buffer, &stream_buffer->container);
    kelo_check(handle == &stream_buffer->container);
    return stream_buffer;
}

void kelo_stream_buffer_free(KeloStreamBuffer* stream_buffer) {
    kelo_check(stream_buffer);
    /* The link is freed with the block, so nothing may still be attached to it. */
    kelo_check(stream_buffer->event_loop_link.item_in == NULL);
    kelo_check(stream_buffer->event_loop_link.item_out == NULL);

    rtos_stream_buffer_delete(&stream_buffer->container);
    free(stream_buffer);
}

/* The kernel's count is passed on without being compared with length, so the caller has to check
   whether everything went in. */
size_t kelo_stream_buffer_send(KeloStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout) {
    kelo_check(stream_buffer);

    size_t sent;
    if(kelo_kernel_is_irq_or_masked()) {
        bool woken = false;
        sent = rtos_stream_buffer_send_from_isr(&stream_buffer->container, data, length, &woken);
        rtos_yield_from_isr(woken);
    } else {
        sent = rtos_stream_buffer_send(&stream_buffer->container, data, length, timeout);
    }

    /* With a trigger level of 4, a send that brings the buffer to 3 bytes signals nothing, while
       one that brings it to 4 does. The amount is read after the send, so a reader may already
       have taken some of it. */
    if(sent > 0U && rtos_stream_buffer_bytes_available(&stream_buffer->container) >=
                        rtos_stream_buffer_trigger_level(&stream_buffer->container)) {
        kelo_event_loop_link_notify(&stream_buffer->event_loop_link, KeloEventLoopEventIn);
    }
    return sent;
}

size_t kelo_stream_buffer_receive(KeloStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout) {
    kelo_check(stream_buffer);

    size_t received;
    if(kelo_kernel_is_irq_or_masked()) {
        bool woken = false;
        received = rtos_stream_buffer_receive_from_isr(&stream_buffer->container, data, length, &woken);
        rtos_yield_from_isr(woken);
    } else {
        received = rtos_stream_buffer_receive(&stream_buffer->container, data, length, timeout);
    }

    /* A receive that got nothing freed no space, so there is no Out to signal. */
    if(received > 0U) {
        kelo_event_loop_link_notify(&stream_buffer->event_loop_link, KeloEventLoopEventOut);
    }
    return received;
}

size_t kelo_stream_buffer_bytes_available(KeloStreamBuffer* stream_buffer) {
    kelo_check(stream_buffer);
    return rtos_stream_buffer_bytes_available(&stream_buffer->container);
}

size_t kelo_stream_buffer_spaces_available(KeloStreamBuffer* stream_buffer) {
    kelo_check(stream_buffer);
    return rtos_stream_buffer_spaces_available(&stream_buffer->container);
}

KeloStatus kelo_stream_buffer_reset(KeloStreamBuffer* stream_buffer) {
    kelo_check(stream_buffer);
    /* When the kernel refuses the reset, no space was gained, so Out is signalled only after
       success. */
    if(!rtos_stream_buffer_reset(&stream_buffer->container)) {
        return KeloStatusError;
    }
    kelo_event_loop_link_notify(&stream_buffer->event_loop_link, KeloEventLoopEventOut);
    return KeloStatusOk;
}

static KeloEventLoopLink* kelo_stream_buffer_event_loop_get_link(KeloEventLoopObject* object) {
    KeloStreamBuffer* stream_buffer = object;
    kelo_assert(stream_buffer);
    return &stream_buffer->event_loop_link;
}

/* In holds from the first stored byte and does not look at the trigger level; Out holds while at
   least one more byte fits. With a size of 8 and 3 bytes stored both are true, with 8 stored only
   In. Any other event value crashes. */
static bool kelo_stream_buffer_event_loop_get_level(KeloEventLoopObject* object, KeloEventLoopEvent event) {
    KeloStreamBuffer* stream_buffer = object;
    kelo_assert(stream_buffer);
    if(event == KeloEventLoopEventIn) {
        return kelo_stream_buffer_bytes_available(stream_buffer) > 0U;
    } else if(event == KeloEventLoopEventOut) {
        return kelo_stream_buffer_spaces_available(stream_buffer) > 0U;
    }
    kelo_crash(NULL);
}

const KeloEventLoopContract kelo_stream_buffer_event_loop_contract = {
    .get_link = kelo_stream_buffer_event_loop_get_link,
    .get_level = kelo_stream_buffer_event_loop_get_level,
};
