/*
 * App control: the timer service opens the timer application when a run is adopted from outside and
 * asks it to exit when the run ends from outside. Service thread only; every wait is bounded.
 */
#pragma once

#include "nolt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes sure the timer application runs and shows the timer with this config. */
void nolt_timer_start_app(const NoltAppConfig* config);
/* Asks a running timer application to exit; nothing when it does not run. */
void nolt_timer_exit_app(void);

#ifdef __cplusplus
}
#endif
