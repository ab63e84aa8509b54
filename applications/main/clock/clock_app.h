/*
 * Clock application (name "Clock", application id "clock"): the local time on the front display,
 * after a small start menu (Start, Setup); Setup chooses whether the date and the seconds show.
 * Arguments: "-s" or "--skip-menu" opens the clock at once; other words are logged and ignored.
 * Automatic firmware updates are paused while it runs. It ends on the loader's Exit and hands over to
 * the applications menu on Back in its start menu.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* args: NULL or a text of words separated by spaces. */
int32_t clock_entry(void* args);

#ifdef __cplusplus
}
#endif
