/*
 * Runs a service thread that keeps a column of indicator widgets in step with the power, audio,
 * Wi-Fi and BLE services. News arrives by two paths: power and audio callbacks raise event bits,
 * and the loop then asks the service for its current value, while the Wi-Fi and BLE callbacks
 * queue a copy of the state itself. Both paths end in loop callbacks that change the widgets under
 * the GUI lock. Setup has to finish before the loop runs, because those callbacks use the
 * indicator pointers without checking them.
 */
#include "status_bar.h"

#include "status_bar_indicators.h"

#include <audio.h>
#include <ble.h>
#include <flex_box.h>
#include <gui.h>
#include <power.h>
#include <vantrel_app_tables.h>
#include <wifi.h>

#include <kelo_check.h>
#include <kelo_event_loop.h>
#include <kelo_message_queue.h>
#include <kelo_pubsub.h>
#include <kelo_record.h>

#include <stdlib.h>
#include <string.h>

#define STATUS_BAR_WIDTH 12
/* Wi-Fi and BLE share these slots. Both callbacks put with an unlimited wait, so once 16 events
   are pending the publishing thread blocks until the loop takes one out. */
#define STATUS_BAR_EVENT_QUEUE_SIZE 16

typedef enum {
    StatusBarEventTypeWifi = 0,
    StatusBarEventTypeBle = 1,
} StatusBarEventType;

typedef struct {
    WifiState state;
} StatusBarWifiEvent;

typedef struct {
    BleState state;
} StatusBarBleEvent;

/* The type says which union member is valid, so set it together with the matching member. The
   queue is created with the size of this struct and stores it by value, which means the loop needs
   nothing from the publisher's message after the callback has returned. */
typedef struct {
    StatusBarEventType type;
    union {
        StatusBarWifiEvent wifi;
        StatusBarBleEvent ble;
    };
} StatusBarEvent;

/* Publisher callbacks touch only the loop and the queue. The indicator pointers are used by the
   service thread, with the GUI lock held around each change. */
struct StatusBar {
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue;
    Gui* gui;
    Power* power;
    Audio* audio;
    BleStatusIndicator* ble_status_indicator;
    WifiStatusIndicator* wifi_status_indicator;
    AudioStatusIndicator* audio_status_indicator;
    UsbStatusIndicator* usb_status_indicator;
    BatteryStatusIndicator* battery_status_indicator;
};

/* Publishers' threads: only raise a bit, the status bar thread does the rest. */
static void status_bar_power_callback(const void* message, void* context) {
    StatusBar* bar = context;
    /* Only the kind of change is taken from the message. The loop reads the value later, so
       several charge updates raised before it runs merge into one bit and one redraw with the
       newest charge. */
    switch(((const PowerEvent*)message)->type) {
    case PowerEventChargingStateUpdate:
        kelo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventPowerChargingState);
        break;
    case PowerEventChargeAmountUpdate:
        kelo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventPowerChargeAmount);
        break;
    case PowerEventUsbConnectionStateUpdate:
        kelo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventUsbConnectionState);
        break;
    default:
        break;
    }
}

static void status_bar_audio_callback(const void* message, void* context) {
    StatusBar* bar = context;
    if(((const AudioEvent*)message)->type == AudioEventVolumeUpdate) {
        kelo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventAudioVolume);
    }
}

/* The Wi-Fi service's thread: a copy of the state goes into the queue. */
static void status_bar_wifi_callback(const void* value, void* context) {
    StatusBar* bar = context;
    StatusBarEvent event = {.type = StatusBarEventTypeWifi, .wifi = {((const WifiInfo*)value)->state}};
    kelo_check(kelo_message_queue_put(bar->event_queue, &event, KeloWaitForever) == KeloStatusOk);
}

/* Anything but the three named states shows as connecting, so a new WifiState value would appear
   that way too unless it gets its own case. */
static WifiStatusIndicatorState status_bar_wifi_indicator_state(WifiState state) {
    switch(state) {
    case WifiStateUnknown:
        return WifiStatusIndicatorStateUnknown;
    case WifiStateDisconnected:
        return WifiStatusIndicatorStateDisconnected;
    case WifiStateConnected:
        return WifiStatusIndicatorStateConnected;
    default:
        return WifiStatusIndicatorStateConnecting;
    }
}

/* The BLE thread: a copy of the whole state goes into the queue. */
static void status_bar_ble_callback(const void* message, void* context) {
    StatusBar* bar = context;
    StatusBarEvent event = {.type = StatusBarEventTypeBle};
    event.ble.state = *(const BleState*)message;
    kelo_check(kelo_message_queue_put(bar->event_queue, &event, KeloWaitForever) == KeloStatusOk);
}

/* Advertising and connectable share one icon. An error looks the same as a firmware with no BLE
   service, since both end as disconnected, and any unlisted status becomes unknown. */
static BleStatusIndicatorState status_bar_ble_indicator_state(uint8_t status) {
    switch(status) {
    case BleServiceStatusAdvertising:
    case BleServiceStatusConnectable:
        return BleStatusIndicatorStateConnectable;
    case BleServiceStatusConnected:
        return BleStatusIndicatorStateConnected;
    case BleServiceStatusError:
        return BleStatusIndicatorStateDisconnected;
    default:
        return BleStatusIndicatorStateUnknown;
    }
}

static void status_bar_event_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    StatusBar* bar = context;
    StatusBarEvent event;
    /* The zero timeout makes this drain whatever is queued and stop when it is empty, without
       blocking the loop. Events are applied in arrival order, so the last one decides the icon.
       The lock is taken per event, which lets other GUI users in between two of them. */
    while(kelo_message_queue_get(bar->event_queue, &event, 0) == KeloStatusOk) {
        gui_lock(bar->gui);
        if(event.type == StatusBarEventTypeWifi) {
            wifi_status_indicator_set_state(bar->wifi_status_indicator,
                                            status_bar_wifi_indicator_state(event.wifi.state));
        } else if(event.type == StatusBarEventTypeBle) {
            ble_status_indicator_set_state(bar->ble_status_indicator,
                                           status_bar_ble_indicator_state(event.ble.state.status));
        }
        gui_unlock(bar->gui);
    }
}

/* One call may carry several bits. With events equal to 9 (charging state and USB), the power info
   and the USB state are fetched, the volume is not, and just those two indicators change. */
static void status_bar_custom_event_callback(uint32_t events, void* context) {
    StatusBar* bar = context;
    /* The services answer synchronously: ask them before taking the GUI lock. */
    PowerInfo info = {0};
    /* The mask is 3, the charging and charge bits together. USB has bit 8 outside it because its
       state comes from a separate call. */
    if(events & StatusBarUpdateEventAnyPower) power_get_info(bar->power, &info);
    /* The 0.0f here and the false below are placeholders for values not asked for. They never
       reach a widget, because each setter is guarded by the same bit as its query. */
    float volume = (events & StatusBarUpdateEventAudioVolume) ? audio_get_volume(bar->audio) : 0.0f;
    bool usb = (events & StatusBarUpdateEventUsbConnectionState) ? power_is_usb_connected(bar->power) : false;

    gui_lock(bar->gui);
    if(events & StatusBarUpdateEventPowerChargingState) {
        battery_status_indicator_set_charging_state(bar->battery_status_indicator, info.is_charging);
    }
    if(events & StatusBarUpdateEventPowerChargeAmount) {
        /* The full flag overrides the measured charge: with is_full_charged set and a charge of
           97, the indicator gets 100. */
        battery_status_indicator_set_charge_amount(bar->battery_status_indicator,
                                                   info.is_full_charged ? 100 : info.charge);
    }
    if(events & StatusBarUpdateEventUsbConnectionState) {
        usb_status_indicator_set_connection_state(bar->usb_status_indicator, usb);
    }
    if(events & StatusBarUpdateEventAudioVolume) {
        audio_status_indicator_set_volume(bar->audio_status_indicator, volume);
    }
    gui_unlock(bar->gui);
}

static StatusBar* status_bar_alloc(void) {
    StatusBar* bar = calloc(1, sizeof(StatusBar));
    kelo_check(bar);
    bar->event_loop = kelo_event_loop_alloc();
    bar->event_queue = kelo_message_queue_alloc(STATUS_BAR_EVENT_QUEUE_SIZE, sizeof(StatusBarEvent));
    bar->gui = kelo_record_open(RECORD_GUI);
    bar->power = kelo_record_open(RECORD_POWER);
    PowerInfo info;
    /* The starting values are read here, before the GUI lock is taken, for the same reason as in
       the custom event callback. */
    power_get_info(bar->power, &info);
    bool usb = power_is_usb_connected(bar->power);
    bar->audio = kelo_record_open(RECORD_AUDIO);
    float volume = audio_get_volume(bar->audio);
    /* A record no service of this build creates would be waited for for ever. */
    bool wifi = vantrel_service_in_table("wifi");
    /* Called once at once: the first Wi-Fi event is in the queue before the widgets exist. */
    if(wifi) kelo_state_subscribe(wifi_get_state(kelo_record_open(RECORD_WIFI)), status_bar_wifi_callback, bar);
    bool ble = vantrel_service_in_table(RECORD_BLE);
    if(ble) kelo_pubsub_subscribe(ble_get_pubsub(kelo_record_open(RECORD_BLE)), status_bar_ble_callback, bar);

    /* The lock is held until the whole column is built and has its starting values, so the GUI
       cannot draw it half finished. */
    gui_lock(bar->gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(bar->gui, GuiLayerIdSystem), GuiDisplayIdBack);
    FlexLayout* column = flex_layout_alloc(root, FlexLayoutTypeColumn);
    Widget* column_base = flex_layout_get_base(column);
    widget_set_align(column_base, AlignRightMid);
    widget_set_width(column_base, STATUS_BAR_WIDTH);
    widget_set_padding(column_base, 0, 0, 2, 1);
    flex_layout_set_spacing(column, 3);

    bar->ble_status_indicator = ble_status_indicator_alloc(column_base);
    bar->wifi_status_indicator = wifi_status_indicator_alloc(column_base);
    /* A radio whose service this build lacks is off; one that runs starts hidden until it reports. */
    if(!ble) ble_status_indicator_set_state(bar->ble_status_indicator, BleStatusIndicatorStateDisconnected);
    if(!wifi) wifi_status_indicator_set_state(bar->wifi_status_indicator, WifiStatusIndicatorStateDisconnected);
    bar->audio_status_indicator = audio_status_indicator_alloc(column_base);
    audio_status_indicator_set_volume(bar->audio_status_indicator, volume);
    bar->usb_status_indicator = usb_status_indicator_alloc(column_base);
    usb_status_indicator_set_connection_state(bar->usb_status_indicator, usb);
    bar->battery_status_indicator = battery_status_indicator_alloc(column_base);
    Widget* battery_base = battery_status_indicator_get_base(bar->battery_status_indicator);
    /* Takes the battery out of the column's flow, so the alignment on the next line can pin it to
       the bottom whatever the other indicators occupy. */
    widget_set_ignore_layout(battery_base, true);
    widget_set_align(battery_base, AlignBottomMid);
    battery_status_indicator_set_error_state(bar->battery_status_indicator, false);
    battery_status_indicator_set_charging_state(bar->battery_status_indicator, info.is_charging);
    battery_status_indicator_set_charge_amount(bar->battery_status_indicator, info.charge);
    gui_unlock(bar->gui);

    /* Handlers are attached once the widgets exist. A Wi-Fi event queued earlier waits until the
       loop runs. */
    kelo_event_loop_set_custom_event_callback(bar->event_loop, status_bar_custom_event_callback, bar);
    kelo_event_loop_subscribe_message_queue(bar->event_loop, bar->event_queue, KeloEventLoopEventIn,
                                            status_bar_event_queue_callback, bar);
    kelo_pubsub_subscribe(power_get_pubsub(bar->power), status_bar_power_callback, bar);
    kelo_pubsub_subscribe(audio_get_pubsub(bar->audio), status_bar_audio_callback, bar);
    return bar;
}

int32_t status_bar_srv(void* context) {
    (void)context;
    StatusBar* bar = status_bar_alloc();
    /* Published after setup, so whoever opens the record gets a fully built bar. */
    kelo_record_create(RECORD_STATUS_BAR, bar);
    /* Runs the loop on this thread, which is therefore where the queue and custom event callbacks
       execute. */
    kelo_event_loop_run(bar->event_loop);
    return 0;
}
