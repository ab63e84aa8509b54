/*
 * The Bluetooth settings' model: the BLE service's state, the device name and the five-minute limit of
 * pairing mode. The state is copied from the BLE service's channel (on the BLE thread) under the
 * model's lock. The callback hears of each change on the thread that saw it (BLE, device-name or timer
 * thread), under that lock: it must only hand the event on, without waiting for long.
 *
 * A NULL model or string is a broken contract.
 */
#pragma once

#include <stdbool.h>

#include "ble.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long pairing mode may advertise without a phone. */
#define BLE_MODEL_PAIRING_TIMEOUT_MS 300000U

typedef enum {
    BleModelStateEventBleChanged = 0,
    BleModelStateEventNameChanged = 1,
    BleModelStateEventPairingTimeout = 2,
} BleModelStateEvent;

typedef void (*BleModelStateCallback)(BleModelStateEvent event, void* context);

typedef struct BleModel BleModel;

/* Opens "device_name" and "ble" and reads the BLE state; a refused read leaves the status Reset. */
BleModel* ble_model_alloc(void);
void ble_model_free(BleModel* model);

void ble_model_get_state(BleModel* model, BleState* out);
/* A phone is paired while the status is Connectable or Connected. */
bool ble_model_is_device_paired(BleModel* model);
void ble_model_get_name(BleModel* model, KeloString* name);
/* NULL removes the callback. */
void ble_model_set_state_callback(BleModel* model, BleModelStateCallback callback, void* context);

/* Starts advertising and the pairing limit; false (logged) when the service refused. The limit runs
 * either way, so pairing mode ends. */
bool ble_model_start(BleModel* model);
/* Stops advertising and the pairing limit; false (logged) when the service refused. */
bool ble_model_stop(BleModel* model);
/* Forgets the bonded phones; false (logged) when the service refused. */
bool ble_model_forget(BleModel* model);

#ifdef __cplusplus
}
#endif
