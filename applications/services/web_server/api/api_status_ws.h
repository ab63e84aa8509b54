/*
 * The WebSocket state stream, route "status/ws" of the HTTP API (tag "StatusStream"): up to four
 * clients, each streaming the state publisher's encoded State messages as binary frames once it sends
 * the text {"enable":true} ({"enable":false} stops it). The access and version checks of the upgrade
 * ran in the API root before this route.
 *
 * Each client is pinged every 10 s; one that has not answered by the next heartbeat is closed. The
 * publisher's thread hands messages over through a queue of 8 and a wake-up: above 5 waiting the
 * client's transport is paused, at 2 or fewer it resumes, and a full queue drops the update. A fifth
 * client gets one FATAL / RESOURCE_LIMIT error message and a close. Stream messages are never logged.
 */
#pragma once

#include <stdbool.h>

#include "http_handler.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_STREAM_CLIENTS 4u
#define STATUS_STREAM_HEARTBEAT_MS 10000u
#define STATUS_STREAM_QUEUE_SIZE 8u
#define STATUS_STREAM_PAUSE_ABOVE 5u
#define STATUS_STREAM_RESUME_AT 2u
#define STATUS_STREAM_PUT_TIMEOUT_MS 10u
#define STATUS_STREAM_FRAME_INTERVAL_MS 100u
#define STATUS_STREAM_RATE_PERIOD_MS 1000u
#define STATUS_STREAM_RATE_MAX_PACKETS 11u

void* http_api_status_ws_alloc(void);
void http_api_status_ws_free(void* context);
bool http_api_status_ws_callback(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                 struct mg_http_message* hm, void* context);

#ifdef __cplusplus
}
#endif
