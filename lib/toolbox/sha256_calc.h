/*
 * SHA-256 of a file through mbed TLS.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_string.h"
#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens path on the given closed handle for reading (existing files only), digests it in 32 KiB
 * pieces and closes it. False on an open or read error (out then holds the digest of what was
 * read); error (may be NULL) gets the file's last error. */
bool sha256_calc_file(File* file, const char* path, uint8_t output[32], FS_Error* error);
/* As sha256_calc_file; on success out becomes 64 lower-case hex digits, on failure it is untouched. */
bool sha256_string_calc_file(File* file, const char* path, KeloString* output, FS_Error* error);

#ifdef __cplusplus
}
#endif
