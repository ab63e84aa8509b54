/*
 * The focus timer application "Nolt" (application id "nolt"): the timer on both displays. Started by
 * the desktop without arguments (main mode) or with "custom" (status mode, the custom profile), and by
 * the timer service with "timer" when a run is adopted from outside. Record "nolt_app" while it runs.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* args: NULL or a text; "timer" anywhere in it gives run mode Timer, "custom" the custom preset. */
int32_t nolt_app(void* args);

#ifdef __cplusplus
}
#endif
