/*
 * The debug application list (appid "debug_app_list"): a settings-menu row, shown only in developer
 * mode (the non-volatile Debug flag), that lists the debug applications of this build and starts the
 * chosen one in its place.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A SettingsAppDescriptor fills the menu row; no argument runs the list. */
int32_t debug_app_list_entry(void* arg);

#ifdef __cplusplus
}
#endif
