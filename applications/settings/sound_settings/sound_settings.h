/*
 * Sound settings (appid "sound_settings"): the speaker volume on a slider, 0 to 100 % in steps of 5,
 * applied and heard at every step. Back, OK and Start return to the settings menu.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A SettingsAppDescriptor fills the menu row ("Sound", the volume); no argument runs the application. */
int32_t sound_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
