/*
 * Shared state: one value of fixed size under a lock. Every set (or release after an in-place
 * change) calls every subscriber, oldest first, in the setting thread with the lock held; a new
 * subscriber gets the current value at once. A callback must not use its own state: the lock would
 * time out after 5000 ms and crash. Thread use only.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* value points to the stored value, valid only during the call. */
typedef void (*KeloStateCallback)(const void* value, void* context);

typedef struct KeloState KeloState;
typedef struct KeloStateSub KeloStateSub;

/* The value starts as item_size zero bytes. */
KeloState* kelo_state_alloc(size_t item_size);

/* Copies item_size bytes in and notifies every subscriber, even when the value did not change. */
void kelo_state_set(KeloState* state, const void* item);
void kelo_state_get(KeloState* state, void* out);

/* Takes the lock and returns the value for an in-place change; release notifies and unlocks. Both from
 * the same thread, always in pairs. */
void* kelo_state_acquire(KeloState* state);
void kelo_state_release(KeloState* state);

/* Appends the subscription and calls it once with the current value. */
KeloStateSub* kelo_state_subscribe(KeloState* state, KeloStateCallback callback, void* context);
/* Appends the subscription and copies the current value into out (when not NULL) instead of calling
 * it; no change can fall between the two. */
KeloStateSub* kelo_state_get_subscribe(KeloState* state, void* out, KeloStateCallback callback, void* context);
void kelo_state_unsubscribe(KeloStateSub* subscription);

#ifdef __cplusplus
}
#endif
