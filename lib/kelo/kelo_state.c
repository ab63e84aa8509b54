/*
 * Holds one value of fixed size and a doubly linked list of subscribers, both guarded by the same
 * mutex. Set copies a value in and walks the list before unlocking; acquire and release split that
 * in two, so that the caller edits the value in place between them. Subscribing happens under the
 * same mutex, so a change falls either wholly before or wholly after it.
 */
#include "kelo_state.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_mutex.h"
#include "kelo_thread.h"

#define KELO_STATE_LOCK_TIMEOUT_MS 5000U

struct KeloStateSub {
    /* Lets unsubscribe find the list and its lock from the handle alone. */
    KeloState* state;
    KeloStateCallback callback;
    void* context;
    KeloStateSub* prev;
    KeloStateSub* next;
};

struct KeloState {
    KeloMutex* mutex;
    struct {
        KeloStateSub* head; /* oldest */
        KeloStateSub* tail;
    } sub_list;
    size_t item_size;
    /* The value follows the struct in the same allocation and takes item_size bytes. */
    uint8_t item[];
};

/* A lock held this long is a deadlock (typically a callback using its own state): crash loudly. */
static void kelo_state_lock(KeloState* state) {
    kelo_assert(state);
    kelo_check(kelo_mutex_acquire(state->mutex, kelo_ms_to_ticks(KELO_STATE_LOCK_TIMEOUT_MS)) == KeloStatusOk);
}

static void kelo_state_unlock(KeloState* state) {
    kelo_assert(state);
    kelo_check(kelo_mutex_release(state->mutex) == KeloStatusOk);
}

/* Call with the lock held. next is read after the callback returns, so the node must outlive its
   own call; the lock ensures this, as unsubscribe needs it too. */
static void kelo_state_notify(KeloState* state) {
    for(KeloStateSub* sub = state->sub_list.head; sub; sub = sub->next) {
        sub->callback(state->item, sub->context);
    }
}

KeloState* kelo_state_alloc(size_t item_size) {
    kelo_check(item_size > 0U);
    /* Keeps the sum passed to malloc from wrapping round to a block that is too small. */
    kelo_check(item_size <= SIZE_MAX - sizeof(KeloState));

    KeloState* state = malloc(sizeof(KeloState) + item_size);
    state->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    state->item_size = item_size;
    return state;
}

void kelo_state_set(KeloState* state, const void* item) {
    kelo_check(state);
    kelo_check(item);

    kelo_state_lock(state);
    memcpy(state->item, item, state->item_size);
    kelo_state_notify(state);
    kelo_state_unlock(state);
}

void kelo_state_get(KeloState* state, void* out) {
    kelo_check(state);
    kelo_check(out);

    kelo_state_lock(state);
    memcpy(out, state->item, state->item_size);
    kelo_state_unlock(state);
}

/* Returns with the mutex still held. The pointer is for use until release only, and another thread
   that waits 5000 ms for this state in the meantime crashes. */
void* kelo_state_acquire(KeloState* state) {
    kelo_check(state);
    kelo_state_lock(state);
    return state->item;
}

void kelo_state_release(KeloState* state) {
    kelo_check(state);
    /* Only the thread that acquired it may notify with the value it changed. */
    kelo_check(kelo_mutex_get_owner(state->mutex) == kelo_thread_get_current_id());
    /* Notifies before unlocking, so that subscribers see the value just as this caller left it. */
    kelo_state_notify(state);
    kelo_state_unlock(state);
}

static KeloStateSub* kelo_state_sub_alloc(KeloState* state, KeloStateCallback callback, void* context) {
    KeloStateSub* sub = malloc(sizeof(KeloStateSub));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    return sub;
}

/* With the lock held. */
static void kelo_state_sub_append(KeloState* state, KeloStateSub* sub) {
    sub->prev = state->sub_list.tail;
    if(state->sub_list.tail) {
        state->sub_list.tail->next = sub;
    } else {
        state->sub_list.head = sub;
    }
    state->sub_list.tail = sub;
}

KeloStateSub* kelo_state_subscribe(KeloState* state, KeloStateCallback callback, void* context) {
    kelo_check(state);
    kelo_check(callback);

    /* The node is filled in before it is linked, so a walk cannot meet it half set. */
    KeloStateSub* sub = kelo_state_sub_alloc(state, callback, context);
    kelo_state_lock(state);
    kelo_state_sub_append(state, sub);
    /* Made under the lock, so no newer value can be delivered ahead of this first one. */
    callback(state->item, context);
    kelo_state_unlock(state);
    return sub;
}

KeloStateSub* kelo_state_get_subscribe(KeloState* state, void* out, KeloStateCallback callback, void* context) {
    kelo_check(state);
    kelo_check(callback);

    KeloStateSub* sub = kelo_state_sub_alloc(state, callback, context);
    kelo_state_lock(state);
    kelo_state_sub_append(state, sub);
    if(out) {
        memcpy(out, state->item, state->item_size);
    }
    kelo_state_unlock(state);
    return sub;
}

void kelo_state_unsubscribe(KeloStateSub* subscription) {
    kelo_check(subscription);
    KeloState* state = subscription->state;

    kelo_state_lock(state);
    /* A missing neighbour means that the node was at that end, so head or tail moves instead.
       Removing the sole node sets both to NULL. */
    if(subscription->prev) {
        subscription->prev->next = subscription->next;
    } else {
        state->sub_list.head = subscription->next;
    }
    if(subscription->next) {
        subscription->next->prev = subscription->prev;
    } else {
        state->sub_list.tail = subscription->prev;
    }
    kelo_state_unlock(state);

    /* Once unlinked under the lock, the node can no longer be reached by a walk, and none was in
       progress at that time. */
    free(subscription);
}
