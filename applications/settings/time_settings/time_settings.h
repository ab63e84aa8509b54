/*
 * Time settings (appid "time_settings"): the time zone, chosen from every zone the tables know, and
 * the clock format (24-hour or 12-hour). Both are the time service's settings: a change is saved
 * there at once, so the command line and the clock show it straight away.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A SettingsAppDescriptor fills the menu row; no argument runs the application. */
int32_t time_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
