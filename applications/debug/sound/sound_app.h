/*
 * Sound test (debug application "Sound"): plays the card's sounds of "/ext/sound/START", "BACK"
 * and "OK" on a press of that button, the one chosen in the list for each. A long Back ends it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument is not used. */
int32_t sound_app(void* arg);

#ifdef __cplusplus
}
#endif
