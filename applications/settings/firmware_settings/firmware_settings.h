/* The firmware settings: check for an update, install a found one, and the updater's automatic
 * update (and, in developer mode, its release channel). The update work itself is the updater's. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* NULL runs the application; a SettingsAppDescriptor* is filled for the settings menu. Always 0. */
int32_t firmware_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
