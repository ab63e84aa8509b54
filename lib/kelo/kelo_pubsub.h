/*
 * Publish/subscribe channel: a publish calls every subscriber's callback synchronously in the
 * publisher's thread, newest subscription first, while the channel's mutex is held. A callback must
 * not use its own channel (the thread would wait for itself). Thread use only.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* message is valid only during the call. */
typedef void (*KeloPubSubCallback)(const void* message, void* context);

typedef struct KeloPubSub KeloPubSub;
typedef struct KeloPubSubSubscription KeloPubSubSubscription;

KeloPubSub* kelo_pubsub_alloc(void);
KeloPubSubSubscription* kelo_pubsub_subscribe(KeloPubSub* pubsub, KeloPubSubCallback callback, void* context);
/* The callback is not called again once this returns. An unknown handle crashes. */
void kelo_pubsub_unsubscribe(KeloPubSub* pubsub, KeloPubSubSubscription* subscription);
void kelo_pubsub_publish(KeloPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
