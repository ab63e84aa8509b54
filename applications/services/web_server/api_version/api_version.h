#pragma once

#include <kelo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Prints the HTTP API's version ("major.minor.patch") into out; out must not be NULL. */
void web_server_get_api_version(KeloString* out);

#ifdef __cplusplus
}
#endif
