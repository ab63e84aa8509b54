/*
 * Inside the BLE service: the frames of channel Ble, the command engine and the record. A frame on the
 * link is the 14-byte header followed by data_size bytes (little-endian).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble.h"
#include "ble_service.h"
#include "ble_streaming.h"
#include "intercom.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_message_queue.h"
#include "kelo_mutex.h"
#include "kelo_pubsub.h"
#include "kelo_semaphore.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_TAG "BLE"
#define BLE_SYSTEM_TAG "BLE_U5"
#define BLE_API_TAG "BleAPI"

/* Counts the header too: the service code sizes both of its frame buffers with this, so after the
   14-byte header at most 990 bytes of payload fit. */
#define BLE_FRAME_MAX 1004U
#define BLE_FRAME_DATA_MAX 1005U
#define BLE_LOCK_TIMEOUT_MS 100U
#define BLE_TX_TIMEOUT_MS 1000U
/* Init and Enable asked while BLE is still starting wait this long for it. */
#define BLE_COMMAND_ANSWER_TIMEOUT_MS 5000U
#define BLE_MESSAGE_QUEUE_SIZE 5U
#define BLE_COMMAND_BUFFER_INITIAL 15U

typedef enum {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
} BleIntercomFrameSource;

typedef enum {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameType;

typedef enum {
    BleSystemCommandUnknown = 0,
    BleSystemCommandInit = 1,
    BleSystemCommandDeinit = 2,
    BleSystemCommandEnable = 3,
    BleSystemCommandDisable = 4,
    BleSystemCommandGetStatus = 5,
    BleSystemCommandSetStatus = 6,
    BleSystemCommandForgetPairing = 7,
    BleSystemCommandSetDeviceName = 8,
    /* Not a command but the length of ble_commands; a new command takes its place and this value
       moves up by one. */
    BleSystemCommandCount = 9,
} BleSystemCommand;

typedef enum {
    BleServiceCommandUnknown = 0,
    BleServiceCommandInit = 1,
    BleServiceCommandDeinit = 2,
    BleServiceCommandRun = 3,
    BleServiceCommandUpdate = 4,
} BleServiceCommandEnum;

/* Copied to and from raw bytes with memcpy, so the packing and field order are the link format
   itself; the asserts below stop the build if either shifts. */
typedef struct __attribute__((packed)) {
    /* Zero reports a failure: ble_service_process then records an error and leaves the payload
       unread. Frames built by the service code carry 1. */
    uint8_t result;
    uint8_t command;
    uint16_t service_index;
    uint32_t num;
    uint8_t source;     /* BleIntercomFrameSource */
    uint8_t frame_type; /* BleIntercomFrameType */
    /* Bytes after the header. ble_service_process uses the smaller of this and what was really
       received. */
    uint32_t data_size;
} BleIntercomFrameHeader;

typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    uint8_t data[BLE_FRAME_DATA_MAX];
} BleIntercomFrameGeneric;

/* Precedes each characteristic value in a service payload, which starts with a 32-bit record
   count. One 3-byte value makes 4 + 9 + 3 = 16 bytes of payload and a 30-byte frame. */
typedef struct __attribute__((packed)) {
    /* Outgoing records take this from the descriptor's intercom_index, while incoming ones use it
       directly as a position in the service's chars array, so the two numberings have to agree. */
    uint16_t index;
    uint16_t data_size;
    uint8_t frame_type; /* BleIntercomFrameType */
    /* Counts finished exchanges of one characteristic, apart from the frame's num. A mismatch on
       an incoming value is logged and the value still accepted. */
    uint32_t seq_num;
} BleCharacteristicDataHeader;

#ifdef __cplusplus
/* C++ knows static_assert as a keyword and C11 knows _Static_assert; the macro lets the same
   checks build in both. */
#define BLE_STATIC_ASSERT static_assert
#else
#define BLE_STATIC_ASSERT _Static_assert
#endif
BLE_STATIC_ASSERT(sizeof(BleIntercomFrameHeader) == 14, "14-byte header");
BLE_STATIC_ASSERT(offsetof(BleIntercomFrameHeader, service_index) == 2, "offset 2");
BLE_STATIC_ASSERT(offsetof(BleIntercomFrameHeader, num) == 4, "offset 4");
BLE_STATIC_ASSERT(offsetof(BleIntercomFrameHeader, source) == 8, "offset 8");
BLE_STATIC_ASSERT(offsetof(BleIntercomFrameHeader, frame_type) == 9, "offset 9");
BLE_STATIC_ASSERT(offsetof(BleIntercomFrameHeader, data_size) == 10, "offset 10");
BLE_STATIC_ASSERT(sizeof(BleCharacteristicDataHeader) == 9, "9-byte record header");

/* Each value is a separate bit, so several events can be combined in one word; a new one needs the
   next free power of two, 128. */
typedef enum {
    BleEventTypeInitOnStart = 1,
    BleEventTypeEnableOnStart = 2,
    BleEventTypeApiCommand = 4,
    BleEventTypeFrameReceived = 8,
    BleEventTypeDeviceNameChanged = 16,
    BleEventTypeIntercomInit = 32,
    BleEventTypeIntercomDeinit = 64,
} BleEventType;

typedef enum {
    BleCommandSourceCommandBuffer = 0,
    BleCommandSourceIntercomBuffer = 1,
} BleCommandSource;

typedef bool (*BleCommandHandler)(BleIntercomFrameGeneric* frame, void* context);

typedef struct {
    BleCommandHandler request;
    BleCommandHandler response;
} BleCommandItem;

typedef struct {
    uint8_t commands_count;
    const BleCommandItem* commands;
    BleIntercomFrameGeneric* (*extract_frame)(Ble* ble, BleCommandSource source);
    Ble* ble;
} BleCommandEngine;

extern const BleCommandItem ble_commands[BleSystemCommandCount];

typedef void (*BleServicePostProcessCallback)(BleServiceObject* service, bool result, void* context);

typedef struct {
    bool enabled;
} BleSettingsV1;
typedef BleSettingsV1 BleSettings;

#define BLE_API_LOCK_DONE (1U << 1)

struct Ble {
    uint8_t status; /* BleServiceStatus */
    KeloMutex* ble_lock;
    KeloSemaphore* mailbox_lock;
    BleIntercomFrameGeneric mailbox;
    BleCommandEngine engine;
    KeloMessageQueue* message_queue;
    KeloEventLoop* event_loop;
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    KeloString* error;
    BleServiceObject* services[BleServiceIndexCount];
    char remote_device_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE];
    KeloPubSub* on_status_change;
    KeloEventFlag* current_command_api_lock;
    KeloMutex* current_command_lock;
    uint8_t* current_command;
    size_t current_command_size;
    BleServicePostProcessCallback service_post_process_callback;
    /* Ends an Init or Enable that waits for BLE to finish starting. */
    KeloEventLoopTimer* answer_timer;
    bool device_name_followed;
    BleStreaming* streaming;
};

void ble_settings_load(BleSettings* settings);
bool ble_settings_save(const BleSettings* settings);

#ifdef __cplusplus
}
#endif
