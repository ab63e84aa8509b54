/*
 * The GATT services of the co-processor as this side models them: one service object per service with
 * one value per characteristic, kept in step with the co-processor by Service frames on channel Ble.
 *
 * A value exchange is open per characteristic until the other side acknowledges it: this side's
 * Request (a local write) holds the characteristic's lock until the co-processor's Response; the
 * phone's Request holds it until this side's Response has gone. Both sides count finished exchanges
 * per characteristic with one sequence number.
 *
 * Service work runs on the BLE thread (ble_service_process); received frames enter on the link's
 * receive thread (ble_service_process_mailbox); local writes come from any thread. A NULL object is a
 * broken contract.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble.h"
#include "intercom.h"
#include "kelo_message_queue.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    BleServiceIndexDeviceInfo = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexNordicUart = 2,
    BleServiceIndexHm10Uart = 3,
    BleServiceIndexDeviceEvents = 4,
    BleServiceIndexCount = 5,
} BleServiceIndex;

/* Characteristics by service. */
#define BLE_DEVICE_INFO_SERIAL_NUMBER 0U
#define BLE_DEVICE_INFO_HARDWARE_REVISION 1U
#define BLE_DEVICE_INFO_SOFTWARE_REVISION 2U
#define BLE_BATTERY_LEVEL 0U
#define BLE_BATTERY_STATUS 1U
#define BLE_UART_RX 0U
#define BLE_UART_TX 1U
#define BLE_UART_CNT 2U
#define BLE_DEVICE_EVENTS_FLAGS 0U

typedef enum {
    BleServiceDeviceEventFlagBitNameChange = 0,
    BleServiceDeviceEventFlagBitCount = 1,
    BleServiceDeviceEventFlagBitMax = 32,
} BleServiceDeviceEventFlagBit;

typedef enum {
    BleServiceInitMethodLocal = 0,
    BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

typedef enum {
    BleCharacteristicStateInit = 0,
    BleCharacteristicStateIdle = 1,
    BleCharacteristicStateModifiedLocal = 2,
    BleCharacteristicStateModifiedRemote = 3,
    BleCharacteristicStateWaitResponse = 4,
} BleCharacteristicState;

typedef struct BleServiceObject BleServiceObject;

typedef struct {
    uint16_t intercom_index;
    uint8_t initial_data_size; /* 0: sized by the first value */
    uint8_t security_permissions;
    const char* name;
} BleCharacteristicDescriptor;

typedef struct {
    uint8_t index; /* BleServiceIndex */
    uint8_t char_count;
    uint8_t init_method; /* BleServiceInitMethod */
    const BleCharacteristicDescriptor* char_descriptors;
    const char* name;
    bool (*init)(BleServiceObject* service);
    bool (*run)(BleServiceObject* service);
} BleServiceDescriptor;

/* The five descriptors, by BleServiceIndex. */
extern const BleServiceDescriptor service_config[BleServiceIndexCount];

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* descriptor, KeloMessageQueue* message_queue,
                                    IntercomChannel* channel);
/* On a link error: nothing is sent, open exchanges are dropped, the object is no longer ready. */
void ble_service_deinit(BleServiceObject* service);

/* A local write of characteristic index (index below the count, data not NULL, size 1 up to the
 * value's maximum), queued for sending. */
void ble_service_write_data(BleServiceObject* service, uint8_t index, const void* data, size_t size);
void ble_service_register_update_callback(BleServiceObject* service, uint16_t index, BleDataUpdatedCallback callback,
                                          void* context);
void ble_service_register_transmission_done_callback(BleServiceObject* service, uint16_t index,
                                                     BleDataTransmitDoneCallback callback, void* context);

/* The pending work (BLE thread only): false when it failed. */
bool ble_service_process(BleServiceObject* service);
/* A received Service frame (header and data), on the link's receive thread. */
void ble_service_process_mailbox(BleServiceObject* service, const void* frame, size_t size);
void ble_service_enqueue_init(BleServiceObject* service);
void ble_service_enqueue_run(BleServiceObject* service);

bool ble_service_is_ready(BleServiceObject* service);
const char* ble_service_get_name(BleServiceObject* service);
void ble_service_get_error(BleServiceObject* service, KeloString* error);

/* Device Events: raises a flag (only NameChange); sent with the next run. */
void ble_device_events_set_flag(BleServiceObject* service, BleServiceDeviceEventFlagBit bit);

#ifdef __cplusplus
}
#endif
