/*
 * Status bar: a 12-pixel column of state icons (Bluetooth, Wi-Fi, sound, USB power, battery) on the
 * back display's System layer, over every application. It follows the power and audio services and
 * applies every change in its own thread under the GUI lock.
 *
 * Without Wi-Fi and BLE services in the firmware their indicators show disconnected.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_BAR "status_bar"

typedef struct StatusBar StatusBar;

/* Bits of the loop's custom events; the pending ones arrive ORed together. */
typedef enum {
    StatusBarUpdateEventPowerChargingState = 1,
    StatusBarUpdateEventPowerChargeAmount = 2,
    StatusBarUpdateEventAudioVolume = 4,
    StatusBarUpdateEventUsbConnectionState = 8,
    StatusBarUpdateEventAnyPower = 3,
} StatusBarUpdateEvent;

/* Service entry: builds the column, publishes "status_bar" and runs the loop forever. */
int32_t status_bar_srv(void* context);

#ifdef __cplusplus
}
#endif
