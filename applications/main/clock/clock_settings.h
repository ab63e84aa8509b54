/*
 * The clock's settings: what the Clock scene shows besides the time. Kept in "/data/settings.json" of
 * the application's folder (version 1); a missing or invalid file gives the defaults. Calls from the
 * application's thread; a NULL record crashes.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLOCK_SETTINGS_PATH "/data/settings.json"
#define CLOCK_SETTINGS_VERSION 1

typedef struct {
    bool show_date;    /* default true */
    bool show_seconds; /* default false */
} ClockSettingsV1;

typedef ClockSettingsV1 ClockSettings;

/* Fills every field (defaults where the file has none or a bad value, and rewrites the file then);
 * false when that rewrite failed. */
bool clock_settings_load(ClockSettings* settings);
/* False when the file could not be written. */
bool clock_settings_save(const ClockSettings* settings);

#ifdef __cplusplus
}
#endif
