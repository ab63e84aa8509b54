/*
 * Event loop: the main loop of a service or application thread.
 *
 * A loop belongs to the thread that created it and runs only there, sleeping on notification slot 2
 * of that thread. It wakes for subscribed kernel objects that became ready, requests on its timers,
 * pending callbacks, custom event bits and a stop request. Every callback runs in the owner thread,
 * never two at once. Each pass handles at most one subscribed object and at most one timer (else the
 * tick), so no kind of work starves the others.
 *
 * Owner thread only, unless noted: from other threads and interrupts only kelo_event_loop_stop,
 * kelo_event_loop_set_custom_event and (through the objects' own operations)
 * kelo_event_loop_link_notify may be called. Broken contracts crash.
 */
#pragma once

#include "kelo_base.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop_link.h"
#include "kelo_message_queue.h"
#include "kelo_semaphore.h"
#include "kelo_stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeloEventLoop KeloEventLoop;

/* Called with the subscribed object and the subscription's context. */
typedef void (*KeloEventLoopEventCallback)(KeloEventLoopObject* object, void* context);
typedef void (*KeloEventLoopPendingCallback)(void* context);
typedef void (*KeloEventLoopCustomCallback)(uint32_t events, void* context);

/* A stopped loop owned by the calling thread. Installs the loop's Exit-signal handler when the thread
 * has no signal callback yet. */
KeloEventLoop* kelo_event_loop_alloc(void);
/* The loop must be stopped, without started timers, waiting items or subscriptions. */
void kelo_event_loop_free(KeloEventLoop* loop);

/* Runs passes until a stop request arrives; may be called again later. */
void kelo_event_loop_run(KeloEventLoop* loop);
/* Any thread or interrupt; the loop leaves kelo_event_loop_run at its next wake. */
void kelo_event_loop_stop(KeloEventLoop* loop);

/* event: exactly one of In and Out, optionally with FlagEdge and FlagOnce. A level subscription
 * (no Edge) to an object that is already ready is called in the next pass. */
void kelo_event_loop_subscribe_message_queue(KeloEventLoop* loop, KeloMessageQueue* queue, KeloEventLoopEvent event,
                                             KeloEventLoopEventCallback callback, void* context);
void kelo_event_loop_subscribe_stream_buffer(KeloEventLoop* loop, KeloStreamBuffer* stream_buffer,
                                             KeloEventLoopEvent event, KeloEventLoopEventCallback callback,
                                             void* context);
void kelo_event_loop_subscribe_semaphore(KeloEventLoop* loop, KeloSemaphore* semaphore, KeloEventLoopEvent event,
                                         KeloEventLoopEventCallback callback, void* context);
void kelo_event_loop_subscribe_event_flag(KeloEventLoop* loop, KeloEventFlag* flag, KeloEventLoopEvent event,
                                          KeloEventLoopEventCallback callback, void* context);
/* Allowed inside any callback of the loop, the object's own included. */
void kelo_event_loop_unsubscribe(KeloEventLoop* loop, KeloEventLoopObject* object);
bool kelo_event_loop_is_subscribed(KeloEventLoop* loop, KeloEventLoopObject* object);

/* Runs callback(context) once in a later pass, in the order queued. */
void kelo_event_loop_pend_callback(KeloEventLoop* loop, KeloEventLoopPendingCallback callback, void* context);

/* The callback receives every custom bit raised since its last call, ORed together. */
void kelo_event_loop_set_custom_event_callback(KeloEventLoop* loop, KeloEventLoopCustomCallback callback,
                                               void* context);
/* Any thread or interrupt. */
void kelo_event_loop_set_custom_event(KeloEventLoop* loop, uint32_t events);

/* The handler the loop installs as its thread's signal callback: Exit stops the loop. */
bool kelo_event_loop_signal_callback(uint32_t signal, void* argument, void* context);

#ifdef __cplusplus
}
#endif
