/*
 * Power test (name "Power", application id "power_test"): a menu "Off", "Reboot", "Info" on both
 * displays; Info shows the charger's read-out, refreshed every 500 ms, and Ok there lights the whole
 * front white at full brightness until Back. Back goes one screen up, and from the menu it ends.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument is not used. */
int32_t power_test_app(void* args);

#ifdef __cplusplus
}
#endif
