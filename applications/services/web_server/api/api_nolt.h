/*
 * The "nolt" module of the HTTP API: the focus timer's snapshot and its two profiles, read and
 * replaced through the timer service (record "nolt_timer") as the timer's JSON documents.
 *
 *   GET, PUT  snapshot            (the rest of the path is not looked at)
 *   GET, PUT  profiles/{slot}     slot "nolt" or "custom"
 *
 * Reads wait for the timer service; replacements only post to it, and it ignores a copy that is not
 * newer than its own. Runs in the "WebSrv" thread.
 */
#pragma once

#include "http_handler.h"
#include "nolt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Profile slot names by NoltTimerProfileId. */
extern const char* const api_nolt_profile_path_table[NoltTimerProfileIdMax];

extern const HttpHandler handlers_api_nolt[];
extern const size_t handlers_api_nolt_count;

/* The module context: the route list of handlers_api_nolt (api_module.h). */
void* api_nolt_alloc(void);

#ifdef __cplusplus
}
#endif
