/*
 * Software Power Off (application id "soft_off"): the application of the mode switch's Off position.
 * It plays the turn-off animation once on the front display and keeps the back display asleep until
 * the loader's Exit ends it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The thread entry; the argument is not used. Returns 0. */
int32_t soft_off_app(void* arg);

#ifdef __cplusplus
}
#endif
