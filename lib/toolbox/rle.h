/*
 * Block run-length coding (animation frames, the streamed screen).
 *
 * A sequence of runs, each an opcode byte: bit 7 set, n = bits 0-6: n literal blocks follow; bit 7
 * clear: one block follows, repeated n times. Blocks are blk_size bytes, agreed by the format that
 * embeds the data. No header, length or terminator.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RLE_RUN_MAX 127u
#define RLE_LITERAL_FLAG 0x80u

/* True when the compressed form is shorter than dest_len; result_len gets its length (0 on failure).
 * A partial trailing block is left out. */
bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                  size_t* result_len);
/* False when the output would exceed dest_len or a run's data lies beyond src_len; nothing is written
 * past dest_len. result_len gets the bytes produced. */
bool rle_decompress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                    size_t* result_len);

#ifdef __cplusplus
}
#endif
