/*
 * The applications menu ("AppsMenu", appid "apps_menu"): the applications of the mode switch's Apps
 * position (the clock). Without an argument it resumes the application chosen last, started with
 * "-s" so that it skips its own menu; with any argument (an application returning to the menu) it
 * forgets that choice and opens on the menu.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t apps_menu_app(void* arg);

#ifdef __cplusplus
}
#endif
