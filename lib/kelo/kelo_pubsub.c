/*
 * Keeps subscriptions in a singly linked list guarded by one mutex. Subscribe pushes at the head,
 * unsubscribe unlinks and frees, and publish walks the list, calling each callback before it
 * returns. The mutex stays held through the whole walk, so the list cannot change under it, and a
 * slow callback holds up other threads that use the channel.
 */
#include "kelo_pubsub.h"

#include <stdbool.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_mutex.h"

struct KeloPubSubSubscription {
    KeloPubSubCallback callback;
    void* callback_context;
    KeloPubSubSubscription* next;
};

struct KeloPubSub {
    KeloPubSubSubscription* items; /* newest first */
    KeloMutex* mutex;
};

static void kelo_pubsub_lock(KeloPubSub* pubsub) {
    kelo_check(kelo_mutex_acquire(pubsub->mutex, KeloWaitForever) == KeloStatusOk);
}

static void kelo_pubsub_unlock(KeloPubSub* pubsub) {
    kelo_check(kelo_mutex_release(pubsub->mutex) == KeloStatusOk);
}

KeloPubSub* kelo_pubsub_alloc(void) {
    KeloPubSub* pubsub = malloc(sizeof(KeloPubSub));
    pubsub->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    return pubsub;
}

KeloPubSubSubscription* kelo_pubsub_subscribe(KeloPubSub* pubsub, KeloPubSubCallback callback, void* context) {
    kelo_check(pubsub);
    kelo_check(callback);

    KeloPubSubSubscription* subscription = malloc(sizeof(KeloPubSubSubscription));
    subscription->callback = callback;
    subscription->callback_context = context;

    kelo_pubsub_lock(pubsub);
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    kelo_pubsub_unlock(pubsub);

    return subscription;
}

void kelo_pubsub_unsubscribe(KeloPubSub* pubsub, KeloPubSubSubscription* subscription) {
    kelo_assert(pubsub);
    kelo_assert(subscription);

    bool found = false;
    kelo_pubsub_lock(pubsub);
    /* link is the address of the pointer that leads to the current node, so the head and a later
       node are unlinked by the same assignment. With nodes 3, 2, 1 and 2 to be removed, link is
       the next field of 3 and receives 1. */
    for(KeloPubSubSubscription** link = &pubsub->items; *link; link = &(*link)->next) {
        if(*link == subscription) {
            *link = subscription->next;
            found = true;
            break;
        }
    }
    kelo_pubsub_unlock(pubsub);

    /* Checked before the free, so that a handle from another channel is not released while that
       channel still links to it. */
    kelo_check(found);
    free(subscription);
}

void kelo_pubsub_publish(KeloPubSub* pubsub, void* message) {
    kelo_check(pubsub);

    kelo_pubsub_lock(pubsub);
    for(KeloPubSubSubscription* item = pubsub->items; item; item = item->next) {
        item->callback(message, item->callback_context);
    }
    kelo_pubsub_unlock(pubsub);
}
