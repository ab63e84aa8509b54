/*
 * The settings menu (appid "settings_menu"): a title card, then the menu of the settings applications
 * of this build, each row described by the application's own entry. Its argument is the application
 * id of the row to select; the menu then opens directly.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t settings_app(void* arg);

#ifdef __cplusplus
}
#endif
