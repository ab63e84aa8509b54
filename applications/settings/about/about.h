/*
 * About (appid "about"): read-only pages of the device's identity and hardware, its firmware build
 * and its compliance marks, on the settings frame. Every page is built when it is entered and not
 * refreshed while it is shown.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A SettingsAppDescriptor fills the menu row; no argument runs the application. */
int32_t about_entry(void* arg);

#ifdef __cplusplus
}
#endif
