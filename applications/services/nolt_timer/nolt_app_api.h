/*
 * What the timer service calls of the timer application (record "nolt_app"). The application's
 * record begins with a NoltAppApi; its thread takes NoltApiMessage items from `queue` (one slot),
 * handles each and then sets `done_bit` on `lock`.
 *
 * The calls wait at most NOLT_APP_API_TIMEOUT_MS for room and for the answer, because the caller is
 * the timer service thread and the application may itself be waiting in a timer request: on a time-out
 * they log an Error and return false, and the application's late answer sets a bit no later call
 * waits for. The config travels by value, so nothing of the caller's stack is touched late.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_event_flag.h"
#include "kelo_message_queue.h"
#include "nolt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NOLT_APP "nolt_app"
#define NOLT_APP_API_TIMEOUT_MS 2000U

typedef enum {
    NoltApiMessageTypeSetConfig = 0,
    NoltApiMessageTypeShowTimer = 1,
    NoltApiMessageTypeRequestExit = 2,
} NoltApiMessageType;

typedef struct {
    uint8_t type; /* NoltApiMessageType */
    union {
        struct {
            NoltAppConfig config;
        } set_config;
    } data;
    KeloEventFlag* lock;
    uint32_t done_bit;
} NoltApiMessage;

/* The head of the application's record. */
typedef struct {
    KeloMessageQueue* queue; /* 1 item of NoltApiMessage */
    /* Started with "timer": the instance the desktop opens for the timer service. Set before the
     * record is created. */
    bool is_timer_mode;
} NoltAppApi;

typedef struct NoltApp NoltApp;

/* True once the application handled it within the time-out. */
bool nolt_set_config(NoltApp* app, const NoltAppConfig* config);
bool nolt_show_timer(NoltApp* app);
bool nolt_request_exit(NoltApp* app);

#ifdef __cplusplus
}
#endif
