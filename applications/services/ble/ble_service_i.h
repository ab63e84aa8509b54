/* Inside the GATT service objects: frames, characteristics and the service contexts. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble_i.h"
#include "ble_service.h"
#include "kelo_mutex.h"
#include "kelo_pubsub.h"
#include "kelo_semaphore.h"
#include "kelo_string.h"
#include "kelo_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_SERVICE_BASE_TAG "BleServiceBase"
#define BLE_SERVICE_U5_TAG "BleServiceU5"
#define BLE_SERVICE_FRAME_TAG "BleSrvFrame"
#define BLE_CHAR_TAG "BleChar"
#define BLE_DEVICE_EVENTS_TAG "BleDeviceEvents"

#define BLE_SERVICE_LOCK_TIMEOUT_MS 5000U
#define BLE_SERVICE_FRAME_LOCK_TIMEOUT_MS 500U
#define BLE_CHAR_LOCK_TIMEOUT_MS 250U
#define BLE_SERVICE_QUEUE_TIMEOUT_MS 100U
#define BLE_DEVICE_EVENTS_TX_TIMEOUT_MS 500U

typedef struct {
    bool pending;
    KeloSemaphore* lock;
    size_t size;
    uint8_t* buf;
    size_t free_offset;
} BleServiceFrame;

typedef struct {
    KeloSemaphore* lock; /* held while a value exchange is open */
    uint8_t state;       /* BleCharacteristicState */
    uint32_t sequence_num;
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t* data;
    BleDataUpdatedCallback update_cb;
    void* update_ctx;
    BleDataTransmitDoneCallback tx_done_cb;
    void* tx_done_ctx;
    const BleCharacteristicDescriptor* descriptor;
    BleServiceObject* service;
} BleCharacteristicObject;

struct BleServiceObject {
    bool ready;
    const BleServiceDescriptor* config;
    BleCharacteristicObject* chars;
    KeloMessageQueue* message_queue;
    KeloMutex* service_lock;
    IntercomChannel* intercom_ch;
    BleServiceFrame input_frame;
    BleServiceFrame output_frame;
    KeloString* error;
    void* context;
    uint32_t sequence_num;
};

/* The 3-byte value of "Battery Status": flags, then the state word (little-endian). */
typedef struct __attribute__((packed)) {
    uint8_t flags;
    uint16_t state;
} BatteryStatusInfo;

#define BLE_BATTERY_STATE_CHARGING 0x04A3U
#define BLE_BATTERY_STATE_DISCHARGING 0x04C1U

typedef struct {
    KeloPubSubSubscription* power_subscription;
    uint8_t prev_charge;
    BatteryStatusInfo prev_status;
} BleBatteryServiceContext;

typedef struct {
    bool waiting_tx_done;
    bool run_enqueued;
    KeloMutex* lock;
    KeloTimer* wait_tx_timer;
    uint32_t shadow;
    uint32_t sent_shadow;
} BleServiceDeviceEventContext;

/* A local value: false (value unchanged, the warning logged) when the characteristic stays locked
 * for 250 ms. The caller holds the service lock. */
bool ble_characteristic_set_data(BleCharacteristicObject* characteristic, const void* data, size_t size);
/* Walks the records of received service data (data of the given size); false at the first record that
 * does not fit the frame, the service, the value's maximum or the characteristic's state. */
bool ble_service_parse_intercom_service_data(BleServiceObject* service, const uint8_t* data, size_t size);
void ble_service_enqueue_message(BleServiceObject* service);
void ble_service_set_error(BleServiceObject* service, const char* error);

#ifdef __cplusplus
}
#endif
