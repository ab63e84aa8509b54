#include "api_version.h"

#include <kelo_check.h>

// Raised with every change a client of the HTTP API can see; peers compare the major number.
#define API_VERSION_MAJOR 18u
#define API_VERSION_MINOR 3u
#define API_VERSION_PATCH 0u

void web_server_get_api_version(KeloString* out) {
    kelo_check(out);
    kelo_string_printf(out, "%u.%u.%u", API_VERSION_MAJOR, API_VERSION_MINOR, API_VERSION_PATCH);
}
