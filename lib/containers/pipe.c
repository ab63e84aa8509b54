/*
 * Two stream buffers, one per direction, are crossed between a pair of side objects, so each side
 * sends into the buffer the other reads. Both sides point to one shared block with the liveness
 * semaphores, the forced-break flag and the count of living sides. A break takes both semaphores
 * for good; blocking transfers notice it by checking the state after an empty wait, event-loop
 * users through a subscription on their side's semaphore. Callbacks need attach first, and detach
 * must precede the freeing of a side. Whichever side is freed last releases the buffers and the
 * shared block.
 */
#include "pipe.h"

#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_mutex.h"
#include "kelo_semaphore.h"
#include "kelo_stream_buffer.h"
#include "kelo_thread.h"

#define PIPE_STATE_CHECK_PERIOD_MS 100U

/* One block per pipe, reached from both sides and therefore from two threads. The flag is atomic
   because it is read without the mutex, and after allocation sides_alive changes only while
   state_transition is held. */
typedef struct {
    KeloSemaphore* instance_count;      /* liveness, watched by Alice's side */
    KeloSemaphore* bobs_instance_count; /* liveness, watched by Bob's side */
    KeloMutex* state_transition;        /* serialises the freeing of sides */
    atomic_bool force_broken;
    int sides_alive;
} PipeShared;

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    KeloStreamBuffer* sending;
    KeloStreamBuffer* receiving;
    /* NULL while detached. Attaching, setting callbacks and freeing all check it, so it also
       enforces their order. */
    KeloEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    uint32_t state_check_period;
};

static PipeSide* pipe_side_alloc(PipeRole role, PipeShared* shared, KeloStreamBuffer* sending,
                                 KeloStreamBuffer* receiving) {
    PipeSide* side = malloc(sizeof(PipeSide));
    memset(side, 0, sizeof(PipeSide));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = kelo_ms_to_ticks(PIPE_STATE_CHECK_PERIOD_MS);
    return side;
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    KeloStreamBuffer* alice_to_bob = kelo_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    KeloStreamBuffer* bob_to_alice = kelo_stream_buffer_alloc(alice.capacity, alice.trigger_level);

    PipeShared* shared = malloc(sizeof(PipeShared));
    memset(shared, 0, sizeof(PipeShared));
    /* Both semaphores start at their maximum of 1, which means open. Nothing in the pipe releases
       them, so once taken they stay at 0 and a break cannot be undone. */
    shared->instance_count = kelo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = kelo_semaphore_alloc(1, 1);
    shared->state_transition = kelo_mutex_alloc(KeloMutexTypeNormal);
    atomic_init(&shared->force_broken, false);
    shared->sides_alive = 2;

    PipeSideBundle bundle = {
        .alices_side = pipe_side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice),
        .bobs_side = pipe_side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob),
    };
    return bundle;
}

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings = {.capacity = capacity, .trigger_level = trigger_level};
    return pipe_alloc_ex(settings, settings);
}

PipeState pipe_state(PipeSide* pipe) {
    kelo_check(pipe);
    /* pipe_close sets the flag before it takes the semaphores, so a forced close already reads as
       Broken between the two steps. */
    if(atomic_load(&pipe->shared->force_broken)) {
        return PipeStateBroken;
    }
    /* Breaking takes both liveness semaphores, so Alice's tells the state for both sides. */
    return kelo_semaphore_get_count(pipe->shared->instance_count) == 1 ? PipeStateOpen : PipeStateBroken;
}

/* Taking a liveness semaphore notifies its Out subscriber: the broken callback of the side watching it. */
static void pipe_take_liveness(PipeShared* shared) {
    /* The zero time-out and the ignored result make repeats harmless: after pipe_close, or on the
       second pipe_free, the count is already 0 and the call must not wait. */
    kelo_semaphore_acquire(shared->instance_count, 0);
    kelo_semaphore_acquire(shared->bobs_instance_count, 0);
}

void pipe_close(PipeSide* pipe) {
    kelo_check(pipe);
    atomic_store(&pipe->shared->force_broken, true);
    pipe_take_liveness(pipe->shared);
}

void pipe_free(PipeSide* pipe) {
    kelo_check(pipe);
    /* Freeing while attached is refused because the loop's subscriptions carry this side's pointer
       as their context and would outlive it. */
    kelo_check(pipe->event_loop == NULL);
    PipeShared* shared = pipe->shared;

    /* Two threads may free their sides at once. The decrement and the test must be one step, so
       that exactly one of them sees 0 and takes the clean-up path. */
    kelo_check(kelo_mutex_acquire(shared->state_transition, KeloWaitForever) == KeloStatusOk);
    pipe_take_liveness(shared);
    shared->sides_alive--;
    if(shared->sides_alive > 0) {
        /* The buffers and the shared block stay for the other side, which can still read what was
           sent before the break. */
        kelo_check(kelo_mutex_release(shared->state_transition) == KeloStatusOk);
        free(pipe);
        return;
    }

    /* The last side: its two buffers are the pipe's two buffers. */
    kelo_stream_buffer_free(pipe->sending);
    kelo_stream_buffer_free(pipe->receiving);
    kelo_semaphore_free(shared->instance_count);
    kelo_semaphore_free(shared->bobs_instance_count);
    kelo_check(kelo_mutex_release(shared->state_transition) == KeloStatusOk);
    kelo_mutex_free(shared->state_transition);
    free(shared);
    free(pipe);
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    kelo_check(pipe);
    const uint8_t* rest = data;
    size_t sent = 0;
    while(sent < length) {
        /* Each pass offers the unsent rest: if 4 of 10 bytes are taken, the next call starts at
           offset 4 with 6 bytes. */
        const size_t taken =
            kelo_stream_buffer_send(pipe->sending, rest + sent, length - sent, pipe->state_check_period);
        sent += taken;
        /* The state matters only after a period without progress. On an open pipe with a full
           buffer the loop therefore keeps waiting, with no overall time-out. */
        if(taken == 0 && pipe_state(pipe) == PipeStateBroken) {
            break;
        }
    }
    return sent;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    kelo_check(pipe);
    uint8_t* rest = data;
    size_t received = 0;
    while(received < length) {
        const size_t got =
            kelo_stream_buffer_receive(pipe->receiving, rest + received, length - received, pipe->state_check_period);
        received += got;
        /* Testing for a break only after an empty wait lets bytes queued before the break be read
           first. */
        if(got == 0 && pipe_state(pipe) == PipeStateBroken) {
            break;
        }
    }
    return received;
}

size_t pipe_bytes_available(PipeSide* pipe) {
    kelo_check(pipe);
    return kelo_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    kelo_check(pipe);
    return kelo_stream_buffer_spaces_available(pipe->sending);
}

static void pipe_stdout_write(const char* data, size_t size, void* context) {
    pipe_send(context, data, size);
}

static size_t pipe_stdin_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    (void)timeout;
    /* A count below size tells the reader that the pipe broke. */
    return pipe_receive(context, buffer, size);
}

void pipe_install_as_stdio(PipeSide* pipe) {
    kelo_check(pipe);
    kelo_thread_set_stdout_callback(pipe_stdout_write, pipe);
    kelo_thread_set_stdin_callback(pipe_stdin_read, pipe);
}

static KeloSemaphore* pipe_own_liveness(PipeSide* pipe) {
    return pipe->role == PipeRoleAlice ? pipe->shared->instance_count : pipe->shared->bobs_instance_count;
}

void pipe_attach_to_event_loop(PipeSide* pipe, KeloEventLoop* loop) {
    kelo_check(pipe);
    kelo_check(loop);
    kelo_check(pipe->event_loop == NULL);
    pipe->event_loop = loop;
}

static void pipe_unsubscribe(PipeSide* pipe, KeloEventLoopObject* object) {
    if(kelo_event_loop_is_subscribed(pipe->event_loop, object)) {
        kelo_event_loop_unsubscribe(pipe->event_loop, object);
    }
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    kelo_check(pipe);
    kelo_check(pipe->event_loop);
    pipe_unsubscribe(pipe, pipe->receiving);
    pipe_unsubscribe(pipe, pipe->sending);
    pipe_unsubscribe(pipe, pipe_own_liveness(pipe));
    /* Cleared last, since pipe_unsubscribe still needs the loop. */
    pipe->event_loop = NULL;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    kelo_check(pipe);
    pipe->callback_context = context;
}

static void pipe_dispatch_data_arrived(KeloEventLoopObject* object, void* context) {
    (void)object;
    kelo_assert(context);
    PipeSide* pipe = context;
    if(pipe->on_data_arrived) {
        pipe->on_data_arrived(pipe, pipe->callback_context);
    }
}

static void pipe_dispatch_space_freed(KeloEventLoopObject* object, void* context) {
    (void)object;
    kelo_assert(context);
    PipeSide* pipe = context;
    if(pipe->on_space_freed) {
        pipe->on_space_freed(pipe, pipe->callback_context);
    }
}

static void pipe_dispatch_broken(KeloEventLoopObject* object, void* context) {
    (void)object;
    kelo_assert(context);
    PipeSide* pipe = context;
    if(pipe->on_pipe_broken) {
        pipe->on_pipe_broken(pipe, pipe->callback_context);
    }
}

static void pipe_check_callback_call(PipeSide* pipe, KeloEventLoopEvent flags) {
    kelo_check(pipe);
    kelo_check(pipe->event_loop);
    /* Direction bits in flags are refused, because each setter adds its own In or Out. */
    kelo_check((flags & KeloEventLoopEventMask) == 0);
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, KeloEventLoopEvent flags) {
    pipe_check_callback_call(pipe, flags);
    /* The old subscription goes before the new one is made, so replacing a callback also replaces
       its flags. With a NULL callback only the removal happens. */
    pipe_unsubscribe(pipe, pipe->receiving);
    pipe->on_data_arrived = callback;
    if(callback) {
        kelo_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->receiving,
                                                (KeloEventLoopEvent)(flags | KeloEventLoopEventIn),
                                                pipe_dispatch_data_arrived, pipe);
    }
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, KeloEventLoopEvent flags) {
    pipe_check_callback_call(pipe, flags);
    /* Space frees up in the buffer this side sends into, when the peer reads from it; hence
       sending and the Out event. */
    pipe_unsubscribe(pipe, pipe->sending);
    pipe->on_space_freed = callback;
    if(callback) {
        kelo_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->sending,
                                                (KeloEventLoopEvent)(flags | KeloEventLoopEventOut),
                                                pipe_dispatch_space_freed, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, KeloEventLoopEvent flags) {
    pipe_check_callback_call(pipe, flags);
    /* The Out event on this semaphore comes from pipe_take_liveness, so a forced close and the
       freeing of the peer arrive through the same callback. */
    KeloSemaphore* liveness = pipe_own_liveness(pipe);
    pipe_unsubscribe(pipe, liveness);
    pipe->on_pipe_broken = callback;
    if(callback) {
        kelo_event_loop_subscribe_semaphore(pipe->event_loop, liveness,
                                            (KeloEventLoopEvent)(flags | KeloEventLoopEventOut), pipe_dispatch_broken,
                                            pipe);
    }
}
