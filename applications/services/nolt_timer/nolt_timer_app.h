/*
 * App control: the timer service opens the timer application when a run is adopted from outside and
 * asks it to exit when the run ends from outside. Service thread only; every wait is bounded.
 */
#pragma once

#include "nolt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NoltTimer NoltTimer;

/* Makes sure the timer application runs (asking the desktop, when the build has one, to start it)
 * and shows the timer with this config. */
void nolt_timer_start_app(NoltTimer* timer, const NoltAppConfig* config);
#define NOLT_TIMER_APP_RETRY_MS 10U
#define NOLT_TIMER_APP_WAIT_MS 5000U

/* Polls every 10 ms for at most 5 s for a record: opening one that never comes would wait for ever. */
bool nolt_timer_app_wait_record(const char* name);
/* Asks the desktop to start the timer application, retrying a full request queue every 10 ms for at
 * most 5 s; true when the request was queued. */
bool nolt_timer_desktop_start_app(void);

/* Asks a running timer application to exit; nothing when it does not run. */
void nolt_timer_exit_app(void);

#ifdef __cplusplus
}
#endif
