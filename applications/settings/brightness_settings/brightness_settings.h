/*
 * Brightness settings (appid "brightness_settings"): automatic or manual display brightness, and the
 * manual level from 0 to 100 % in steps of 5. The status lights shine white while it is shown, so the
 * level can be judged on them too.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A SettingsAppDescriptor fills the menu row ("Brightness", "Auto" or the level); no argument runs the
 * application. */
int32_t brightness_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
