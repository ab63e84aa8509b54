#include "crc32_calc.h"

#include <stdlib.h>

#include "kelo_check.h"

#define CRC32_FILE_PIECE 512u

/* Four bits at a time: a 64-byte table instead of a 1 KiB one. */
static const uint32_t crc32_nibble_table[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    kelo_check(buffer || size == 0);
    const uint8_t* bytes = buffer;
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc = crc32_nibble_table[(crc ^ bytes[i]) & 0x0F] ^ (crc >> 4);
        crc = crc32_nibble_table[(crc ^ (bytes[i] >> 4)) & 0x0F] ^ (crc >> 4);
    }
    return ~crc;
}

uint32_t crc32_calc_file(File* file, FileCrcProgressCb cb, void* context) {
    kelo_check(file);
    kelo_check(storage_file_is_open(file));
    kelo_check(storage_file_seek(file, 0, true));

    uint8_t* piece = malloc(CRC32_FILE_PIECE);
    const uint64_t size = storage_file_size(file);
    uint64_t position = 0;
    uint32_t crc = 0;
    while(position < size) {
        size_t got = storage_file_read(file, piece, CRC32_FILE_PIECE);
        if(got == 0) break;
        crc = crc32_calc_buffer(crc, piece, got);
        position += got;
        if(cb && position % CRC32_FILE_PIECE == 0) {
            cb((uint8_t)(position * 100 / size), context);
        }
    }
    free(piece);
    return crc;
}
