/*
 * Compressed stream decoder: a heatshrink or gzip byte source read as plain bytes, in pieces of any
 * size, skipped forward and restarted.
 *
 * The compressed input is pulled through a read callback, so the decoder knows nothing of files.
 * Heatshrink data made on a host for this device comes in the ".hs" container (HeatshrinkStreamHeader
 * and the raw stream); its window and lookahead exponents come from outside, so a decoder is made only
 * for 4 <= window <= 15 and 3 <= lookahead < window. Gzip is a standard gzip member (not raw deflate,
 * not the zlib wrapper).
 *
 * A decoder belongs to one thread. Broken contracts (crash): NULL decoder or output, a NULL heatshrink
 * config, a NULL gzip read callback, a type outside CompressType, a backward seek.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
    CompressTypeMax = 2,
} CompressType;

typedef struct {
    uint16_t window_sz2;    /* base-2 logarithm of the window */
    uint16_t lookahead_sz2; /* base-2 logarithm of the lookahead */
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

/* Fills buffer with up to size bytes of compressed input: the count, 0 at the end, negative on error. */
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

#define HEATSHRINK_MAGIC "HSDS"
#define HEATSHRINK_WINDOW_SZ2_MIN 4u
#define HEATSHRINK_WINDOW_SZ2_MAX 15u
#define HEATSHRINK_LOOKAHEAD_SZ2_MIN 3u

/* The first seven bytes of a ".hs" file, little-endian; the raw stream follows to the end of the file. */
typedef struct __attribute__((packed)) {
    uint32_t magic;  /* the bytes "HSDS" */
    uint8_t version; /* ignored on reading */
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
} HeatshrinkStreamHeader;

#ifndef __cplusplus
_Static_assert(sizeof(HeatshrinkStreamHeader) == 7, "the container header is seven bytes");
#endif

typedef struct CompressStreamDecoder CompressStreamDecoder;

/* NULL when the heatshrink exponents are out of range or zlib refuses to initialise (logged). */
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);
/* Exactly size decompressed bytes; false if the data is corrupt or ends first. */
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
/* Forward to a count of decompressed bytes by decoding and dropping. */
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
/* Decompressed bytes produced so far. */
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);
/* Restarts at position 0; the caller rewinds its source to the compressed data at the same time. */
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);
/* Decodes and drops the rest of the stream: false unless it ends as its format says, with every check
 * the format carries passing (gzip: the trailer's CRC-32 and length). Heatshrink carries none. */
bool compress_stream_decoder_finish(CompressStreamDecoder* decoder);

#ifdef __cplusplus
}
#endif
