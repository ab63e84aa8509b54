/*
 * Pipe: a two-ended, in-memory, bidirectional byte channel between two threads.
 *
 * The two ends are Alice's and Bob's sides; what one sends, the other receives, in order, through a
 * stream buffer of fixed capacity per direction. A side is driven either by blocking calls (send,
 * receive, or installed as the calling thread's stdout and stdin), or attached to an event loop with
 * callbacks for data arrived, space freed and pipe broken (they run in that loop's thread).
 *
 * When either side is freed, or the pipe is closed by force, the pipe is Broken for good and both
 * sides see it. Blocking sends and receives notice a break within one check period (100 ms); data
 * already waiting is still delivered. A broken peer is no error: counts come back short.
 *
 * Each side is used by one thread at a time; each user frees its own side, and the shared parts go
 * with the last one. A NULL side, or an attach/detach/callback call out of order, is a broken contract.
 */
#pragma once

#include <stddef.h>

#include "kelo_event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

/* Settings of one direction, named after the side that receives. */
typedef struct {
    size_t capacity;      /* bytes the direction holds (at least 4) */
    size_t trigger_level; /* a blocked receiver or a data-arrived subscriber wakes at this many bytes */
} PipeSideReceiveSettings;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

/* Alice-to-Bob takes Bob's settings, Bob-to-Alice Alice's. */
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);

PipeState pipe_state(PipeSide* pipe);
/* Breaks the pipe without freeing anything. */
void pipe_close(PipeSide* pipe);
/* Frees one side, which must be detached from any event loop. */
void pipe_free(PipeSide* pipe);

/* Blocks until every byte is in the buffer, or until the pipe is Broken and the buffer stayed full
 * for a check period; returns the bytes taken. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
/* Blocks until length bytes came, or until the pipe is Broken and nothing came for a check period;
 * returns the bytes received. */
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

/* Makes the side the calling thread's stdout and stdin. Reads ignore their time-out: they return when
 * all bytes came or the pipe broke. */
void pipe_install_as_stdio(PipeSide* pipe);

/* Binds the side to a loop (it must not be bound already); subscribes nothing by itself. */
void pipe_attach_to_event_loop(PipeSide* pipe, KeloEventLoop* loop);
/* Removes the side's subscriptions; its callbacks stay stored but no longer fire. */
void pipe_detach_from_event_loop(PipeSide* pipe);

/* Handed to every callback; read at each call, so it may change at any time. */
void pipe_set_callback_context(PipeSide* pipe, void* context);
/* Set (or clear with NULL) a callback of an attached side. flags: only KeloEventLoopEventFlagEdge and
 * KeloEventLoopEventFlagOnce; the pipe adds the direction. */
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, KeloEventLoopEvent flags);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, KeloEventLoopEvent flags);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, KeloEventLoopEvent flags);

#ifdef __cplusplus
}
#endif
