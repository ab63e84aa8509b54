/*
 * Message queues of fixed-size messages, copied in and out. Subscribable by an event loop: In while a
 * message waits, Out while a slot is free. A thread running with interrupts masked is treated like an
 * interrupt: it may only poll.
 */
#pragma once

#include "kelo_base.h"
#include "kelo_event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeloMessageQueue KeloMessageQueue;

extern const KeloEventLoopContract kelo_message_queue_event_loop_contract;

KeloMessageQueue* kelo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void kelo_message_queue_free(KeloMessageQueue* queue);

/* Ok; ErrorParameter for a NULL message (or a non-zero timeout from an interrupt); ErrorResource
 * (timeout 0) or ErrorTimeout when the queue stayed full. */
KeloStatus kelo_message_queue_put(KeloMessageQueue* queue, const void* msg, uint32_t timeout);
/* As put, with "empty" for "full". */
KeloStatus kelo_message_queue_get(KeloMessageQueue* queue, void* msg, uint32_t timeout);
uint32_t kelo_message_queue_get_count(KeloMessageQueue* queue);
uint32_t kelo_message_queue_get_space(KeloMessageQueue* queue);
/* Drops every message; ErrorISR in an interrupt or masked. */
KeloStatus kelo_message_queue_reset(KeloMessageQueue* queue);

#ifdef __cplusplus
}
#endif
