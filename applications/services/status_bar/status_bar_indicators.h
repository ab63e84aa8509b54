/*
 * The status bar's indicator widgets, each 100 % of the column wide and as high as its content. Under
 * the GUI lock; every function crashes on a NULL widget or parent.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_BAR_IMAGES "/ext/apps_assets/status_bar/images/"

typedef enum {
    BleStatusIndicatorStateUnknown = 0, /* hidden */
    BleStatusIndicatorStateDisconnected = 1,
    BleStatusIndicatorStateConnectable = 2,
    BleStatusIndicatorStateConnected = 3,
} BleStatusIndicatorState;

typedef enum {
    WifiStatusIndicatorStateUnknown = 0, /* hidden */
    WifiStatusIndicatorStateDisconnected = 1,
    WifiStatusIndicatorStateConnecting = 2,
    WifiStatusIndicatorStateConnected = 3,
} WifiStatusIndicatorState;

typedef struct BleStatusIndicator BleStatusIndicator;
typedef struct WifiStatusIndicator WifiStatusIndicator;
typedef struct AudioStatusIndicator AudioStatusIndicator;
typedef struct UsbStatusIndicator UsbStatusIndicator;
typedef struct BatteryStatusIndicator BatteryStatusIndicator;

/* Starts Unknown (hidden). A state above Connected crashes; the current state changes nothing. */
BleStatusIndicator* ble_status_indicator_alloc(Widget* parent);
void ble_status_indicator_set_state(BleStatusIndicator* indicator, BleStatusIndicatorState state);
Widget* ble_status_indicator_get_base(BleStatusIndicator* indicator);

/* As the BLE indicator. */
WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent);
void wifi_status_indicator_set_state(WifiStatusIndicator* indicator, WifiStatusIndicatorState state);
Widget* wifi_status_indicator_get_base(WifiStatusIndicator* indicator);

/* Sound on above 0, sound off otherwise. */
AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent);
void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume);
Widget* audio_status_indicator_get_base(AudioStatusIndicator* indicator);

/* Hidden while USB power is absent. */
UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent);
void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected);
Widget* usb_status_indicator_get_base(UsbStatusIndicator* indicator);

/* The battery with its charge bar, the charging mark, the error mark and the charge in percent. */
BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent);
/* Above 100 crashes. */
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t percent);
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging);
/* In error the bar is hidden and the error mark shown. */
void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error);
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator);

#ifdef __cplusplus
}
#endif
