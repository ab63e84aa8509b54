/*
 * The BLE state stream (log tag "BleStream"): while a phone is connected, the state publisher's State
 * messages go out on the BLE service's HM10 channel, each as consecutive writes of at most 237 bytes
 * with no header, length or delimiter, one message per second at most.
 *
 * The BLE service creates it and reports every peer status: Connected starts the thread "BleStream"
 * (reused by every start), which registers the transport; any other status stops it. Each chunk waits
 * up to 250 ms for the co-processor's transmit-done; a chunk that is not confirmed abandons the rest
 * of its message (the phone then sees it run into the next one). A stop during a long send ends it
 * after the current chunk. At most one message is pending; a newer one replaces it.
 *
 * Update, start and stop come from one thread (the BLE service's). A status outside the enumeration is
 * a broken contract.
 */
#pragma once

#include "ble.h"
#include "state_publisher.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BleStreaming BleStreaming;

/* The lock, the transmit-done semaphore and the thread object (not started); no transport. */
BleStreaming* ble_streaming_alloc(Ble* ble);
void ble_streaming_update(BleStreaming* instance, BleServiceStatus status);
void ble_streaming_start(BleStreaming* instance);
void ble_streaming_stop(BleStreaming* instance);
/* The transport's publish callback (the publisher's thread). */
void ble_stream_state_publisher_callback(SharedByteArray_t message, void* context);

#ifdef __cplusplus
}
#endif
