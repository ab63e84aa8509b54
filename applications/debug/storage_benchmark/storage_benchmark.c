/*
 * Measures how fast files on the card are written and read through the storage service, with the
 * log as its only output. After a status check and a count of the tree, each size is written and
 * then read back from the same file, so a read relies on the write just before it. Both sides use
 * the same byte pattern, which lets the read check its data. Times come from the processor's cycle
 * counter, and all steps run one after another in the caller's thread.
 */
#include "storage_benchmark.h"

#include <chip.h>
#include <stdlib.h>

#include "dir_walk.h"
#include "kelo_check.h"
#include "kelo_hal_cortex.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "storage.h"

#define TAG "StorageBenchmark"

#define STORAGE_BENCHMARK_PATH "/ext/benchmark.bin"
#define STORAGE_BENCHMARK_BLOCK 512U
#define STORAGE_BENCHMARK_ROUNDS 10U

/* Blocks per call, not bytes: 1 gives 512 bytes and 256 gives 131072, which must be available as
   one heap buffer. */
static const size_t storage_benchmark_blocks[] = {1, 2, 5, 10, 50, 64, 128, 256};

/* The counter has 32 bits and wraps. Unsigned subtraction still gives the right span across one
   wrap, as 0x100 minus 0xFFFFFF00 is 0x200, provided the ten rounds take fewer than 2^32 cycles. */
static uint32_t storage_benchmark_cycles(void) {
    return chip_reg_read(&CHIP_DWT->CYCCNT);
}

/* Seconds of one round from the cycles of all ten. */
static double storage_benchmark_round_seconds(uint32_t cycles) {
    /* Cycles divided by cycles per microsecond give microseconds, then seconds, then the share of
       one round. At 160 per microsecond, 16000000 cycles are 0.1 s in total and 0.01 s a round. */
    return (double)cycles / (double)kelo_hal_cortex_instructions_per_microsecond() / 1000000.0 /
           (double)STORAGE_BENCHMARK_ROUNDS;
}

/* size is that of one round, to match the time of one round: 512 bytes in 1 ms are 500 KiB/s, or
   0.49 MiB/s. */
static void storage_benchmark_log_speed(const char* what, size_t size, uint32_t cycles) {
    const double seconds = storage_benchmark_round_seconds(cycles);
    const double kib_s = (double)size / seconds / 1024.0;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "%s %zu bytes took %0.3f ms, speed %0.2f KiB/s (%0.2f MiB/s)", what,
                          size, seconds * 1000.0, kib_s, kib_s / 1024.0);
}

/* The walk ends at the first result other than DirWalkOK. When the folder cannot be opened the
   reason is logged and both totals are still printed, as zero. */
static void storage_benchmark_tree(Storage* storage) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Listing /ext directory");
    unsigned long files = 0;
    unsigned long directories = 0;
    DirWalk* walk = dir_walk_alloc(storage);
    if(dir_walk_open(walk, "/ext")) {
        FileInfo info;
        while(dir_walk_read(walk, NULL, &info) == DirWalkOK) {
            if(file_info_is_dir(&info)) {
                directories++;
            } else {
                files++;
            }
        }
    } else {
        kelo_log_print_format(KeloLogLevelError, TAG, "Storage error: %s\r\n",
                              storage_error_get_desc(dir_walk_get_error(walk)));
    }
    dir_walk_free(walk);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Total files: %lu", files);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Total directories: %lu", directories);
}

/* The rounds follow one another in the file without a seek, so it ends up ten times size long:
   5120 bytes for one block. */
static void storage_benchmark_write(Storage* storage, size_t blocks) {
    const size_t size = blocks * STORAGE_BENCHMARK_BLOCK;
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, STORAGE_BENCHMARK_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open file");
        storage_file_free(file);
        return;
    }
    uint8_t* buffer = malloc(size);
    kelo_check(buffer);
    /* size is a multiple of 512 and so of 256, which means the pattern restarts at 0 with each
       round and every chunk in the file is the same. */
    for(size_t i = 0; i < size; i++) buffer[i] = (uint8_t)(i % 256U);

    /* The clock starts after the buffer is allocated and filled, so that work is not measured. */
    const uint32_t start = storage_benchmark_cycles();
    bool written = true;
    for(size_t round = 0; round < STORAGE_BENCHMARK_ROUNDS && written; round++) {
        const size_t done = storage_file_write(file, buffer, size);
        if(done != size) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Tried to write %zu bytes, wrote %zu", size, done);
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to write %zu blocks", blocks);
            written = false;
        }
    }
    const uint32_t cycles = storage_benchmark_cycles() - start;
    /* A short write ends the rounds early; the time would then not cover ten of them, so no speed
       is logged. */
    if(written) storage_benchmark_log_speed("Write", size, cycles);
    free(buffer);
    storage_file_free(file);
}

static void storage_benchmark_read(Storage* storage, size_t blocks) {
    const size_t size = blocks * STORAGE_BENCHMARK_BLOCK;
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, STORAGE_BENCHMARK_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open file");
        storage_file_free(file);
        return;
    }
    uint8_t* buffer = malloc(size);
    kelo_check(buffer);

    const uint32_t start = storage_benchmark_cycles();
    bool read = true;
    for(size_t round = 0; round < STORAGE_BENCHMARK_ROUNDS && read; round++) {
        const size_t done = storage_file_read(file, buffer, size);
        if(done != size) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Tried to read %zu bytes, read %zu", size, done);
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to read %zu blocks", blocks);
            read = false;
        }
    }
    const uint32_t cycles = storage_benchmark_cycles() - start;
    if(read) {
        storage_benchmark_log_speed("Read", size, cycles);
        /* Runs after the clock has been read, so checking does not slow the result. The buffer
           holds the last round's data, and the index logged is the place within that buffer. One
           mismatch is enough; the rest would only flood the log. */
        for(size_t i = 0; i < size; i++) {
            if(buffer[i] != (uint8_t)(i % 256U)) {
                kelo_log_print_format(KeloLogLevelError, TAG, "Data mismatch at address %zu: %u != %u", i,
                                      (unsigned)buffer[i], (unsigned)(i % 256U));
                break;
            }
        }
    }
    free(buffer);
    storage_file_free(file);
}

int32_t storage_benchmark_app(void* args) {
    (void)args;
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    /* Stops before the benchmark file is touched when the card is not ready. The return value is 0
       here too, so only the log tells the outcomes apart. */
    if(storage_sd_status(storage, "/ext") != FSE_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "SD card is dead");
        kelo_record_close(RECORD_STORAGE);
        return 0;
    }
    kelo_log_print_format(KeloLogLevelInfo, TAG, "SD card is alive");
    storage_benchmark_tree(storage);
    for(size_t i = 0; i < sizeof(storage_benchmark_blocks) / sizeof(storage_benchmark_blocks[0]); i++) {
        /* The write must come first: it leaves exactly the ten chunks of this size that the read
           then asks for. */
        storage_benchmark_write(storage, storage_benchmark_blocks[i]);
        storage_benchmark_read(storage, storage_benchmark_blocks[i]);
    }
    kelo_record_close(RECORD_STORAGE);
    return 0;
}
