/*
 * Counting and binary semaphores. Subscribable by an event loop: In while a count can be taken, Out
 * while a release would succeed.
 */
#pragma once

#include "kelo_base.h"
#include "kelo_event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeloSemaphore KeloSemaphore;

extern const KeloEventLoopContract kelo_semaphore_event_loop_contract;

/* max_count 1 makes a binary semaphore; initial_count <= max_count. Not in an interrupt. */
KeloSemaphore* kelo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void kelo_semaphore_free(KeloSemaphore* semaphore);

/* Ok; ErrorResource (timeout 0) or ErrorTimeout when no count was available. In an interrupt the
 * timeout must be 0 (else ErrorParameter). */
KeloStatus kelo_semaphore_acquire(KeloSemaphore* semaphore, uint32_t timeout);
/* Ok, or ErrorResource when the count is at its maximum. Any context. */
KeloStatus kelo_semaphore_release(KeloSemaphore* semaphore);
uint32_t kelo_semaphore_get_count(KeloSemaphore* semaphore);
/* Maximum minus count. */
uint32_t kelo_semaphore_get_space(KeloSemaphore* semaphore);

#ifdef __cplusplus
}
#endif
