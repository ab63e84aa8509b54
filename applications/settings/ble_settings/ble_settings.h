/*
 * The Bluetooth settings (appid "ble_settings"): pairing mode for a phone while none is paired,
 * "Forget device" once one is.
 */
#pragma once

#include <stdint.h>

#include "ble.h"
#include "settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The menu row's icons for a BLE status; an unknown status logs "Wrong state!" and gives Ready's. */
void ble_settings_set_icon_by_status(SettingsAppDescriptor* desc, BleServiceStatus status);

/* A SettingsAppDescriptor fills the menu row; no argument runs the application. */
int32_t ble_settings_entry(void* arg);

#ifdef __cplusplus
}
#endif
