/*
 * The "name" module of the HTTP API: GET /api/name reads the device name, POST /api/name sets it from
 * a JSON body {"name": "..."} through record "device_name", which checks it.
 */
#pragma once

#include <stdbool.h>

#include "device_name.h"
#include "http_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The reply text of a refused name; NULL for DeviceNameErrorNone. */
const char* api_name_error_message(DeviceNameError error);

/* The on_request of the module's root row (GET, POST). */
bool api_name_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                      void* context);

#ifdef __cplusplus
}
#endif
