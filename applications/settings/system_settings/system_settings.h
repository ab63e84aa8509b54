/*
 * The system settings (appid "system_settings"): shut down, restart, a live power page, the developer
 * mode switch and the factory reset.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A SettingsAppDescriptor fills the menu row; no argument runs the application. */
int32_t system_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
