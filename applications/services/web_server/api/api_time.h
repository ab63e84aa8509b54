/*
 * The "time" module of the HTTP API: the local time, setting the clock from an ISO 8601 text, the
 * time zone (read, set) and the list of every zone, over record "time" and the RTC (always UTC).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* An ApiModuleCtx with the module's rows. */
void* api_time_alloc(void);

#ifdef __cplusplus
}
#endif
