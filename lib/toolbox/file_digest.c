/* File digests: one loop over the file for both algorithms, each with its piece size. */
#include <stdlib.h>

#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

#include "hex.h"
#include "kelo_check.h"
#include "md5_calc.h"
#include "sha256_calc.h"

#define MD5_PIECE 512u
#define SHA256_PIECE 32768u

/* Holds what differs between the algorithms. The untyped context lets digest_file run without
   knowing which mbedtls context it feeds. */
typedef struct {
    size_t piece;
    void (*update)(void* context, const uint8_t* data, size_t size);
} DigestLoop;

/* Reads the whole file through update; false on an open or read error. */
static bool digest_file(File* file, const char* path, const DigestLoop* loop, void* context, FS_Error* error) {
    kelo_check(file);
    kelo_check(path);
    bool result = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(result) {
        /* Taken from the heap because the larger piece, 32768 bytes, is a lot for a thread's
           stack. */
        uint8_t* piece = malloc(loop->piece);
        while(true) {
            size_t got = storage_file_read(file, piece, loop->piece);
            /* Tested before the count, since a failed read may also return 0 bytes and would then
               pass for the end of the file. */
            if(storage_file_get_error(file) != FSE_OK) {
                result = false;
                break;
            }
            /* A 70000-byte file read in SHA-256 pieces gives 32768, 32768 and 4464 bytes, then 0,
               which ends the loop. */
            if(got == 0) break;
            loop->update(context, piece, got);
        }
        free(piece);
    }
    /* Fetched before the close and on every path, so the caller also learns why an open failed. A
       NULL error means the caller does not want it. */
    if(error) *error = storage_file_get_error(file);
    storage_file_close(file);
    return result;
}

static void md5_update(void* context, const uint8_t* data, size_t size) {
    mbedtls_md5_update(context, data, size);
}

static void sha256_update(void* context, const uint8_t* data, size_t size) {
    mbedtls_sha256_update(context, data, size);
}

/* The digest is finished even after a failed read, so output then covers only the bytes read so
   far. Use it only when the result is true. */
bool md5_calc_file(File* file, const char* path, uint8_t output[16], FS_Error* error) {
    kelo_check(output);
    static const DigestLoop loop = {MD5_PIECE, md5_update};
    mbedtls_md5_context md5;
    mbedtls_md5_init(&md5);
    mbedtls_md5_starts(&md5);
    bool result = digest_file(file, path, &loop, &md5, error);
    mbedtls_md5_finish(&md5, output);
    mbedtls_md5_free(&md5);
    return result;
}

bool sha256_calc_file(File* file, const char* path, uint8_t output[32], FS_Error* error) {
    kelo_check(output);
    static const DigestLoop loop = {SHA256_PIECE, sha256_update};
    mbedtls_sha256_context sha256;
    mbedtls_sha256_init(&sha256);
    /* The 0 selects SHA-256; a 1 would select SHA-224. */
    mbedtls_sha256_starts(&sha256, 0);
    bool result = digest_file(file, path, &loop, &sha256, error);
    mbedtls_sha256_finish(&sha256, output);
    mbedtls_sha256_free(&sha256);
    return result;
}

/* The digest goes to a local array first, so output is left unchanged on failure. On success it
   holds 32 hex digits. */
bool md5_string_calc_file(File* file, const char* path, KeloString* output, FS_Error* error) {
    kelo_check(output);
    uint8_t digest[16];
    if(!md5_calc_file(file, path, digest, error)) return false;
    hex_bytes_to_string(digest, sizeof(digest), output);
    return true;
}

/* As for MD5, but with 64 digits. */
bool sha256_string_calc_file(File* file, const char* path, KeloString* output, FS_Error* error) {
    kelo_check(output);
    uint8_t digest[32];
    if(!sha256_calc_file(file, path, digest, error)) return false;
    hex_bytes_to_string(digest, sizeof(digest), output);
    return true;
}
