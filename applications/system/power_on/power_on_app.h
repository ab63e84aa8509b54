/*
 * Power On (application id "power_on"): the desktop's start-up application. It shows "Starting..."
 * on both displays when the system takes longer than 500 ms to come up (the desktop's Exit marks the
 * end of the start-up), and on the very first power-on holds a welcome animation until a key: a short
 * OK, Start or any move of the mode switch ends it and writes the marker "/data/done.txt"; a long
 * Back, or 15 minutes untouched, switches the device off (transport mode) and leaves the marker
 * unwritten, so the welcome shows again next time.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PowerOnAppThreadFlagExitToMenu = 1U << 0,
    PowerOnAppThreadFlagExitToTransportMode = 1U << 1,
    PowerOnAppThreadFlagDeviceStarted = 1U << 2,
} PowerOnAppThreadFlag;

typedef struct PowerOnApp PowerOnApp;

/* The thread entry; the argument is not used. Returns 0. */
int32_t power_on_app(void* arg);

/* Creates the empty marker (create-always); a failure is logged as a warning. */
void power_on_done_flag_create(PowerOnApp* app);

#ifdef __cplusplus
}
#endif
