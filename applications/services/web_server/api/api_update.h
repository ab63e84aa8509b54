/*
 * The "update" module of the HTTP API: the update check and its result, the install of the version it
 * found, the automatic update window, and POST /api/update, which takes a whole update bundle as the
 * request body and streams it to "/ext/update/bundle.tar".
 *
 * One bundle upload at a time: a second one while the first lives is answered 409 at head time. An
 * accepted bundle is applied (the device restarts into the update) once the reply has left, that is
 * when the connection closes, or API_UPDATE_APPLY_DELAY_MS after the reply at the latest. Everything
 * runs in the "WebSrv" thread; the updater calls that unpack and prepare block it.
 */
#pragma once

#include <mg_net.h>
#include <stdbool.h>
#include <stddef.h>

#include "fetch_file_save.h"
#include "http_handler.h"
#include "kelo_thread.h"
#include "storage.h"
#include "updater.h"

#ifdef __cplusplus
extern "C" {
#endif

#define API_UPDATE_LOG_TAG "HttpApiUpdate"
#define API_UPDATE_BUNDLE_PATH "/ext/update/bundle.tar"
#define API_UPDATE_MAX_BUNDLE_SIZE 104857600u /* 100 MiB */
/* The buffer of the version variable, terminator included. */
#define API_UPDATE_VERSION_VAR_SIZE 64
#define API_UPDATE_APPLY_DELAY_MS 2000u

/* One per bundle upload, in its ConnectionContext. */
typedef struct {
    Storage* storage;
    Updater* updater;
    FetchFileSave* file_save; /* open while the body is written */
    KeloThreadPriority original_thread_priority;
    size_t total_file_size;
    size_t received_file_size;
    bool file_fully_received;
    bool priority_lowered;
    bool apply_pending; /* accepted: apply once the connection closes */
} HttpUpdateHandlerCtx;

/* The module's route list (api_module.h). */
void* api_update_alloc(void);

/* The names of the status report; "unknown" beyond each table. */
const char* api_update_event_name(unsigned event);
const char* api_update_action_name(unsigned action);
const char* api_update_status_name(unsigned status);
const char* api_update_check_event_name(unsigned event);
const char* api_update_check_result_name(unsigned result);

/* A time of the day as "%d:%d" (hours 0-23, minutes 0-59, nothing after): its minute of the day, or -1. */
int api_update_parse_time(const char* text);
/* The body of POST /api/update/autoupdate over settings: optional "is_enabled" (bool), "interval_start"
 * and "interval_end" (times). False (settings untouched) when the body is no JSON object, a member
 * has the wrong type or a time does not parse. */
bool api_update_parse_autoupdate_body(struct mg_str body, UpdaterSettings* settings);

#ifdef __cplusplus
}
#endif
