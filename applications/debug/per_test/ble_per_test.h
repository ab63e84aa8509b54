/*
 * "Ble PER Test": the co-processor's BLE packet-error-rate program ("ble_per_test") driven from the
 * back display's settings list. Leaving it reboots the device, so the co-processor leaves its test mode.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    BLEPerCliSettingsModeTx = 0,
    BLEPerCliSettingsModeRx = 1,
} BLEPerCliSettingsMode;

typedef struct {
    uint8_t mode_work;
    uint8_t mode;
    uint8_t channel;
    uint8_t rate;
    uint8_t payload_len;
    uint8_t payload_type;
    uint8_t hopping;
    uint8_t tx_power;
} BlePerCliSettings;

/* The argument is not used. */
int32_t ble_per_test_app(void* arg);

#ifdef __cplusplus
}
#endif
