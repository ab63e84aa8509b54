/*
 * The "assets" module of the HTTP API: files a client keeps for its own use (images, animations,
 * sounds) under "/ext/user_assets/<application_name>/". POST upload streams one file there; DELETE
 * upload removes the client's whole folder. The application name is one component of letters,
 * digits, ".", "_" and "-" (api_path_app_name_is_valid).
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>

#include "http_handler.h"
#include "upload_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define API_ASSETS_LOG_TAG "HttpAssets"
#define API_ASSETS_ROOT "/ext/user_assets"
/* The buffers of application_name and file, terminator included. */
#define API_ASSETS_VAR_SIZE 32

typedef UploadStreamCtx UploadClientCtx;

/* The module's route list (api_module.h). */
void* api_assets_alloc(void);
bool api_assets_callback(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                         void* ctx);

#ifdef __cplusplus
}
#endif
