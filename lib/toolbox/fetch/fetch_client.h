/*
 * One HTTP or HTTPS GET on a worker thread "FetchClient": the response head and then the raw body go to
 * callbacks, with progress figures every 96 received chunks and at the end.
 *
 * Failures reach the error callback: a refused URL ("Invalid URL"), the network library's connection,
 * TLS and protocol errors, a missing CA bundle for https ("Failed to read CA certificate bundle"), 5 s
 * without body data ("Inactivity timeout", counted from the start, so connecting and the head must fit
 * in it), a close before the head ("Connection closed before the response header") or before the
 * announced length ("Connection closed after %zu of %zu bytes"). The status code is not judged here:
 * the header callback sees the status line and the body of any status comes as data.
 *
 * Callbacks run on the worker thread. A NULL client is a broken contract, as is run or free while the
 * client runs.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FETCH_CLIENT_CA_BUNDLE_PATH "/ext/apps_assets/ca/cacert.pem"

typedef struct {
    size_t total_download_size;    /* the response's Content-Length, 0 when it has none */
    size_t received_download_size; /* body bytes so far */
    uint32_t speed_bytes_per_sec;
} FetchClientStatus;

typedef struct FetchClient FetchClient;

typedef void (*FetchClientRawDataCallback)(uint8_t* data, size_t size, void* context);
typedef void (*FetchClientHeaderCallback)(uint8_t* head, size_t size, void* context);
typedef void (*FetchClientErrorCallback)(const char* message, void* context);
typedef void (*FetchClientStatusCallback)(FetchClientStatus status, void* context);

FetchClient* fetch_client_alloc(void);
void fetch_client_free(FetchClient* client);

void fetch_client_set_context(FetchClient* client, void* context);
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback);
void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback);
void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback);
void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback);

/* Copies the URL and starts the worker; returns at once. */
void fetch_client_run(FetchClient* client, const char* url);
bool fetch_client_is_processing_done(FetchClient* client);
/* Asks the worker to end the connection at its next turn. */
void fetch_client_forced_done(FetchClient* client);

#ifdef __cplusplus
}
#endif
