/*
 * Storage benchmark (name "StorageBenchmark", application id "storage_benchmark"): checks the card,
 * counts the files and folders of "/ext", then writes and reads "/ext/benchmark.bin" ten times at each
 * of eight sizes (1 to 256 blocks of 512 bytes) and logs the speeds and any data mismatch. It runs to
 * its end in seconds and cannot be stopped meanwhile; the file stays on the card.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument is not used. */
int32_t storage_benchmark_app(void* args);

#ifdef __cplusplus
}
#endif
