/*
 * CRC-32 of buffers and files: the standard reflected polynomial 0xEDB88320, the same value as zlib's
 * crc32.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*FileCrcProgressCb)(uint8_t percent, void* context);

/* Start with crc 0; feed the previous result to continue over the next piece. */
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

/* The CRC-32 of a whole open file, read from its start in 512-byte pieces. cb (may be NULL) gets the
 * position in percent after each full piece. A file that is not open, or cannot be rewound, is a
 * broken contract. */
uint32_t crc32_calc_file(File* file, FileCrcProgressCb cb, void* context);

#ifdef __cplusplus
}
#endif
