/*
 * The applications menu's settings: the application chosen last, in "/data/settings.json" of the
 * menu (version 1). Application thread only.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APPS_MENU_SETTINGS_PATH "/data/settings.json"
#define APPS_MENU_SETTINGS_VERSION 1
#define APPS_MENU_ACTIVE_APPLICATION_SIZE 33 /* at most 32 characters */

typedef struct {
    char active_application[APPS_MENU_ACTIVE_APPLICATION_SIZE]; /* an appid, or empty */
} AppsMenuSettingsV1;

/* The defaults (no choice) when the file is missing or unreadable. */
bool apps_menu_settings_load(AppsMenuSettingsV1* settings);
bool apps_menu_settings_save(const AppsMenuSettingsV1* settings);

#ifdef __cplusplus
}
#endif
