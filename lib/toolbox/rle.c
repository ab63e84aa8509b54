#include "rle.h"

#include <string.h>

#include "kelo_check.h"

/* A stretch of more than this many equal neighbours ends a literal run: it is cheaper as a repeat. */
#define RLE_LITERAL_EQUAL_STOP 3u
/* Up to this many pixels a repeat run is stored block by block. */
#define RLE_SHORT_PIXEL_RUN 16u

static bool rle_block_equal(const uint8_t* a, const uint8_t* b, size_t blk_size) {
    return memcmp(a, b, blk_size) == 0;
}

/* How many times the block at index repeats in a row, at most RLE_RUN_MAX. */
static size_t rle_repeat_count(const uint8_t* src, size_t blocks, size_t index, size_t blk_size) {
    size_t count = 1;
    while(index + count < blocks && count < RLE_RUN_MAX &&
          rle_block_equal(src + index * blk_size, src + (index + count) * blk_size, blk_size)) {
        count++;
    }
    return count;
}

/* Blocks of a literal run from index: each block that differs from its successor joins with the
 * equal neighbours seen just before it; a stretch of more than three equal neighbours is left for a
 * repeat run, and the last block of the input joins the run. */
static size_t rle_literal_length(const uint8_t* src, size_t blocks, size_t index, size_t blk_size) {
    size_t length = 0;
    size_t equal = 0;
    size_t i = index;
    while(i < blocks && length + equal < RLE_RUN_MAX) {
        if(i + 1 == blocks) {
            length += equal + 1;
            break;
        }
        if(rle_block_equal(src + i * blk_size, src + (i + 1) * blk_size, blk_size)) {
            equal++;
            if(equal > RLE_LITERAL_EQUAL_STOP) break;
        } else {
            length += equal + 1;
            equal = 0;
        }
        i++;
    }
    if(length == 0) length = 1;
    return length > RLE_RUN_MAX ? RLE_RUN_MAX : length;
}

bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                  size_t* result_len) {
    kelo_check(src || src_len == 0);
    kelo_check(dest);
    kelo_check(blk_size > 0);
    kelo_check(result_len);
    *result_len = 0;
    const size_t blocks = src_len / blk_size;
    size_t index = 0;
    size_t out = 0;
    while(index < blocks) {
        size_t count = rle_repeat_count(src, blocks, index, blk_size);
        if(count >= 3) {
            if(out + 1 + blk_size >= dest_len) return false;
            dest[out++] = (uint8_t)count;
            memcpy(dest + out, src + index * blk_size, blk_size);
            out += blk_size;
            index += count;
        } else {
            size_t length = rle_literal_length(src, blocks, index, blk_size);
            if(out + 1 + length * blk_size >= dest_len) return false;
            dest[out++] = (uint8_t)(RLE_LITERAL_FLAG | length);
            memcpy(dest + out, src + index * blk_size, length * blk_size);
            out += length * blk_size;
            index += length;
        }
    }
    *result_len = out;
    return true;
}

/* Fills produced bytes (a whole number of blocks, at least one) with the block: the first block, then
 * the filled part copied onto what follows it, doubling each time. */
static void rle_repeat(uint8_t* dest, const uint8_t* block, size_t blk_size, size_t produced) {
    if(blk_size == 1) {
        memset(dest, block[0], produced);
        return;
    }
    /* Short runs of pixels (the animations' RGB): stored block by block, cheaper than the copies. */
    if(blk_size == 3 && produced <= RLE_SHORT_PIXEL_RUN * 3) {
        const uint8_t b0 = block[0], b1 = block[1], b2 = block[2];
        for(uint8_t* end = dest + produced; dest < end; dest += 3) {
            dest[0] = b0;
            dest[1] = b1;
            dest[2] = b2;
        }
        return;
    }
    memcpy(dest, block, blk_size);
    size_t done = blk_size;
    while(done < produced) {
        size_t chunk = done < produced - done ? done : produced - done;
        memcpy(dest + done, dest, chunk);
        done += chunk;
    }
}

bool rle_decompress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                    size_t* result_len) {
    kelo_check(src || src_len == 0);
    kelo_check(dest || dest_len == 0);
    kelo_check(blk_size > 0);
    kelo_check(result_len);
    size_t in = 0;
    size_t out = 0;
    while(in < src_len) {
        const uint8_t opcode = src[in++];
        const size_t n = opcode & 0x7F;
        const bool literal = (opcode & RLE_LITERAL_FLAG) != 0;
        const size_t produced = n * blk_size;
        const size_t data = literal ? produced : blk_size;
        if(produced > dest_len - out || data > src_len - in) {
            *result_len = out;
            return false;
        }
        if(literal) {
            memcpy(dest + out, src + in, produced);
        } else if(n > 0) {
            rle_repeat(dest + out, src + in, blk_size, produced);
        }
        out += produced;
        in += data;
    }
    *result_len = out;
    return true;
}
