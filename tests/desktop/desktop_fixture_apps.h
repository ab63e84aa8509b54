#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Applications of the virtual device's test tables. Each fills the front display with its own colour
 * and a text, and ends on Exit, except the stubborn one, which refuses every signal. */
int32_t desktop_fixture_power_on(void* args); /* dark blue, "ON"; ends on Exit */
int32_t desktop_fixture_app(void* args);      /* green, its application id; with "custom" it runs
                                               * "loader open \"Fixture App\" -x" */
int32_t desktop_fixture_message(void* args);  /* red, its argument */
int32_t desktop_fixture_stubborn(void* args); /* blue, "NO"; never ends */

#ifdef __cplusplus
}
#endif
