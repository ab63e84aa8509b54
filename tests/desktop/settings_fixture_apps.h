#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Settings applications of the settings device's test tables, each one scene on the settings frame.
 * One: a status view whose additional text counts the OK/Start presses. Two: a menu whose choice
 * blocks the application thread 2 s in a call before it takes the GUI lock again. */
int32_t settings_fixture_one_entry(void* arg);
int32_t settings_fixture_two_entry(void* arg);

/* A debug application: logs the holders of the four frame records, shows its name until Exit. */
int32_t settings_fixture_debug_app(void* arg);

#ifdef __cplusplus
}
#endif
