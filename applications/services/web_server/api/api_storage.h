/*
 * The "storage" module of the HTTP API: files of the main partition read, written (streamed), listed,
 * renamed, made and removed, and the partition's space. Every path is the query variable "path" (at
 * most 63 characters once URL-decoded) checked by api_path_storage_normalize; remove and rename refuse
 * "/ext" itself. The routes reach every application's data folder: who may call them is the access
 * mode's decision.
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>
#include <stddef.h>

#include "http_handler.h"
#include "upload_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define API_STORAGE_LOG_TAG "HttpStorage"
/* The buffer of a path variable, terminator included. */
#define API_STORAGE_PATH_VAR_SIZE 64

typedef UploadStreamCtx WriteClientCtx;

/* The module's route list (api_module.h). */
void* api_storage_alloc(void);

/* The URL-decoded query variable into out: false when it is absent, malformed, does not fit or holds
 * a NUL byte. */
bool api_query_var(struct mg_http_message* hm, const char* name, char* out, size_t size);

#ifdef __cplusplus
}
#endif
