/*
 * Downloads a URL into a file on a thread "FetchLoader" with a client and a file saver, reporting
 * progress, state texts and one final result.
 *
 * The result is Success only for a complete body of a 2xx response; a status outside 200-299 is a
 * Failure ("HTTP status %d" as state text) and its file is deleted, as is a partial file. A stop gives
 * Abort. The done callback comes exactly once per run, from the end of the loader's thread; the other
 * callbacks run on the loader's thread. A loader serves one download.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    size_t total_download_size;
    size_t received_download_size;
    uint32_t speed_bytes_per_sec;
} FetchLoaderStatus;

typedef enum {
    FetchLoaderDoneStatusSuccess = 0,
    FetchLoaderDoneStatusFailure = 1,
    FetchLoaderDoneStatusAbort = 2,
} FetchLoaderDoneStatus;

typedef struct FetchLoader FetchLoader;

typedef void (*FetchLoaderStatusCallback)(const FetchLoaderStatus* status, void* context);
typedef void (*FetchLoaderStateCallback)(const KeloString* text, void* context);
typedef void (*FetchLoaderDoneCallback)(FetchLoaderDoneStatus status, void* context);

FetchLoader* fetch_loader_alloc(void);
/* The loader must be idle, its thread ended. A loader still running after a stop that timed out is
 * refused (broken contract). */
void fetch_loader_free(FetchLoader* loader);

void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback, void* context);
void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback, void* context);
void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback, void* context);

/* False (with a Warn line) when it runs already. */
bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path);
/* Stops a running download and waits up to 5000 ms for the loader to end. */
void fetch_loader_forced_done(FetchLoader* loader);

#ifdef __cplusplus
}
#endif
