/*
 * The "status" module of the HTTP API: GET /api/status answers the four sections (device, firmware,
 * system, power) in one object, GET /api/status/{section} one of them. Any other rest is passed on,
 * so the WebSocket route "status/ws" behind this row is reached. Texts that come from outside the
 * firmware (the OTP block, the co-processor) go out as escaped JSON strings.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "http_handler.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    HttpHandlersList handlers; /* empty: the module answers its rests itself */
    time_t boot_time;          /* the RTC's Unix time when the module was set up */
} ApiStatusCtx;

#define API_STATUS_UPTIME_SIZE 64U

/* "%02lud %02luh %02lum %02lus" of a count of whole seconds. */
void api_status_format_uptime(uint32_t seconds, char out[API_STATUS_UPTIME_SIZE]);

void* api_status_alloc(void);
void api_status_free(void* context);
bool api_status_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                        void* context);

#ifdef __cplusplus
}
#endif
