/*
 * The smart-home settings (appid "matter_settings"): pairing the device with a Matter controller by
 * its commissioning codes, and forgetting all pairings (a reset of the Matter stack and a restart).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A SettingsAppDescriptor fills the menu row; no argument runs the application. */
int32_t matter_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
