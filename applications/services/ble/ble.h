/*
 * The BLE service ("BleSrv", record "ble"): Bluetooth Low Energy runs on the network co-processor; this
 * service drives it over link channel Ble (5) and mirrors the GATT services the co-processor offers
 * (ble_service.h).
 *
 * On every link Ok it initialises BLE, the five GATT services and the advertised name, and enables
 * advertising when the saved setting ("/data/settings.json" of the service, key "enabled", default
 * false) says so. Status Error is final: nothing leaves it until the device restarts.
 *
 * The calls below run one at a time from any thread but the BLE thread; a second caller waits at most
 * 100 ms for its turn (false otherwise). A call made before the link has come up, or one whose request
 * cannot be sent, ends with false; Init and Enable that find BLE still starting end with false after
 * 5000 ms without an answer. A NULL record is a broken contract.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BLE "ble"

typedef enum {
    BleServiceStatusReset = 0,
    BleServiceStatusInitialization = 1,
    BleServiceStatusReady = 2,
    BleServiceStatusAdvertising = 3,
    BleServiceStatusConnectable = 4,
    BleServiceStatusConnected = 5,
    BleServiceStatusError = 6,
    BleServiceStatusCount = 7,
} BleServiceStatus;

#define BLE_REMOTE_DEVICE_ADDRESS_SIZE 18U

typedef struct __attribute__((packed)) {
    uint8_t status;                                             /* BleServiceStatus */
    char remote_device_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE]; /* the connected central, as text */
} BleState;

#ifdef __cplusplus
static_assert(sizeof(BleState) == 19, "19-byte state");
#else
_Static_assert(sizeof(BleState) == 19, "19-byte state");
#endif

typedef enum {
    BleUartChannelNordic = 0,
    BleUartChannelHM10 = 1,
    BleUartChannelCount = 2,
} BleUartChannel;

/* The longest value of a UART characteristic. */
#define BLE_UART_DATA_MAX 237U

/* A value the phone wrote; data is valid while the callback runs (on the BLE thread). */
typedef void (*BleDataUpdatedCallback)(size_t size, void* data, void* context);
/* The co-processor acknowledged a value of this side (on the BLE thread). */
typedef void (*BleDataTransmitDoneCallback)(void* context);

typedef struct Ble Ble;

/* The service entry of the service table. Never returns. */
int32_t ble_srv(void* context);

/* The co-processor's status and the connected central's address (output required). */
bool ble_get_state(Ble* ble, BleState* output);
/* Starts advertising (true at once while advertising or connected). */
bool ble_start(Ble* ble);
/* Stops advertising; the setting is saved as off even when the co-processor fails it. */
bool ble_stop(Ble* ble);
/* Forgets the co-processor's bonded devices; false without asking when its status is unknown, Reset
 * or Error. */
bool ble_forget(Ble* ble);
/* Channel of BleState, published on the BLE thread. */
KeloPubSub* ble_get_pubsub(Ble* ble);

/* Writes at most 237 bytes as the channel's Tx value (more is a broken contract) and hands it to the
 * BLE thread; waits only for the value's locks, not for delivery. */
void ble_uart_tx_data(Ble* ble, BleUartChannel channel, const void* data, size_t data_size);
/* NULL removes the callback. */
void ble_uart_set_rx_callback(Ble* ble, BleUartChannel channel, BleDataUpdatedCallback rx_cb, void* ctx);
void ble_uart_set_tx_done_callback(Ble* ble, BleUartChannel channel, BleDataTransmitDoneCallback tx_done_cb, void* ctx);
/* Values the phone writes into the Nordic service's 4-byte session counter; both required. */
void ble_uart_set_session_callback(Ble* ble, BleDataUpdatedCallback cb, void* ctx);
void ble_uart_session_set_value(Ble* ble, uint32_t session);

#ifdef __cplusplus
}
#endif
