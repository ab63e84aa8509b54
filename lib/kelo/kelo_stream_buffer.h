/*
 * Stream buffers: bytes with one writer and one reader. A blocked reader wakes once trigger_level
 * bytes are available. Subscribable by an event loop: In while a byte is available, Out while a byte
 * is free.
 */
#pragma once

#include <stddef.h>

#include "kelo_base.h"
#include "kelo_event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeloStreamBuffer KeloStreamBuffer;

extern const KeloEventLoopContract kelo_stream_buffer_event_loop_contract;

/* size usable bytes (the kernel requires at least 4); a trigger level of 0 counts as 1. */
KeloStreamBuffer* kelo_stream_buffer_alloc(size_t size, size_t trigger_level);
void kelo_stream_buffer_free(KeloStreamBuffer* stream_buffer);

/* Takes as many bytes as fit, waiting up to timeout for room (never waits in an interrupt). */
size_t kelo_stream_buffer_send(KeloStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout);
/* Up to length bytes; on an empty buffer waits up to timeout for the trigger level. */
size_t kelo_stream_buffer_receive(KeloStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout);
size_t kelo_stream_buffer_bytes_available(KeloStreamBuffer* stream_buffer);
size_t kelo_stream_buffer_spaces_available(KeloStreamBuffer* stream_buffer);
/* Empties the buffer; KeloStatusError (nothing changed) while a thread is blocked on it. */
KeloStatus kelo_stream_buffer_reset(KeloStreamBuffer* stream_buffer);

#ifdef __cplusplus
}
#endif
