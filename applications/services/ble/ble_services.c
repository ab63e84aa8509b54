/* What each of the five GATT services carries: device information, battery, the two UART channels and
 * the device-events flag word. */
#include <stdlib.h>
#include <string.h>

#include "ble_service_i.h"
#include "device_name.h"
#include "kelo_check.h"
#include "kelo_hal_info.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "power.h"

/* ---- Device Information ---- */

typedef struct {
    KeloString* hw_revision;
    KeloString* sw_revision;
    KeloString* serial_number;
} BleDeviceInfoDataContext;

/* Keeps three values, picked by exact key, and passes over every other key. A key that is not
   reported leaves its string empty, and the write step then skips that characteristic. */
static void device_info_callback(const char* key, const char* value, bool last, void* context) {
    (void)last;
    BleDeviceInfoDataContext* info = context;
    if(!strcmp(key, "u5_hardware_uid")) {
        kelo_string_set_str(info->serial_number, value);
    } else if(!strcmp(key, "u5_firmware_target")) {
        kelo_string_set_str(info->hw_revision, value);
    } else if(!strcmp(key, "u5_firmware_commit")) {
        kelo_string_set_str(info->sw_revision, value);
    }
}

/* An empty text is not written, because a local write needs a size of at least 1. */
static void ble_service_device_info_write(BleServiceObject* service, uint8_t index, const KeloString* text) {
    size_t size = kelo_string_size(text);
    if(size) ble_characteristic_set_data(&service->chars[index], kelo_string_get_cstr(text), size);
}

static bool ble_service_device_info_init_u5(BleServiceObject* service) {
    BleDeviceInfoDataContext info = {kelo_string_alloc(), kelo_string_alloc(), kelo_string_alloc()};
    /* The callback has to be finished with info when this call returns: info lives on this stack
       frame, and its strings are read and freed just below. */
    kelo_hal_info_get(device_info_callback, '_', &info);
    ble_service_device_info_write(service, BLE_DEVICE_INFO_SERIAL_NUMBER, info.serial_number);
    ble_service_device_info_write(service, BLE_DEVICE_INFO_HARDWARE_REVISION, info.hw_revision);
    ble_service_device_info_write(service, BLE_DEVICE_INFO_SOFTWARE_REVISION, info.sw_revision);
    kelo_string_free(info.hw_revision);
    kelo_string_free(info.sw_revision);
    kelo_string_free(info.serial_number);
    return true;
}

/* ---- Battery Service ---- */

static void ble_service_battery_update(BleServiceObject* service) {
    /* The context must already hang on the service, so init sets it before its first call here.
       Init and every later run share this path, and only a value that differs from the remembered
       one is written. */
    BleBatteryServiceContext* context = service->context;
    PowerInfo info;
    power_get_info(kelo_record_open(RECORD_POWER), &info);
    kelo_record_close(RECORD_POWER);
    /* A value is remembered only once written, so a locked one is tried again at the next update. */
    if(info.charge != context->prev_charge &&
       ble_characteristic_set_data(&service->chars[BLE_BATTERY_LEVEL], &info.charge, sizeof(info.charge))) {
        context->prev_charge = info.charge;
    }
    /* Built afresh on each update. While charging, the packed value is the three bytes 00 A3 04;
       on battery it is 00 C1 04. */
    BatteryStatusInfo status = {
        .flags = 0,
        .state = info.is_charging ? BLE_BATTERY_STATE_CHARGING : BLE_BATTERY_STATE_DISCHARGING,
    };
    /* The struct is packed, so memcmp sees three value bytes and no padding. The remembered status
       starts as zeros and neither state word is zero, so the first update finds a difference and
       tries to write. */
    if(memcmp(&status, &context->prev_status, sizeof(status)) != 0 &&
       ble_characteristic_set_data(&service->chars[BLE_BATTERY_STATUS], &status, sizeof(status))) {
        context->prev_status = status;
    }
}

/* The power service's thread: only queue a run. */
static void ble_service_battery_power_callback(const void* message, void* context) {
    (void)message;
    /* The context is the service object given at subscription. The power reading itself is left to
       the run, which fetches the current values, so the message content is not needed. */
    ble_service_enqueue_run(context);
}

static bool ble_service_battery_init(BleServiceObject* service) {
    BleBatteryServiceContext* context = calloc(1, sizeof(BleBatteryServiceContext));
    kelo_check(context);
    service->context = context;
    /* The first values are written directly during init; later ones come through queued runs once
       the subscription below exists. */
    ble_service_battery_update(service);
    Power* power = kelo_record_open(RECORD_POWER);
    context->power_subscription =
        kelo_pubsub_subscribe(power_get_pubsub(power), ble_service_battery_power_callback, service);
    return true;
}

static bool ble_service_battery_run(BleServiceObject* service) {
    /* A locked characteristic does not fail the run: the value stays unremembered and the next
       update compares and tries again. */
    ble_service_battery_update(service);
    return true;
}

/* ---- UART services ---- */

static bool ble_service_uart_init(BleServiceObject* service) {
    (void)service;
    /* Nothing to prepare: these services have no context and no run function, and their
       characteristic sizes come from the descriptor table. */
    return true;
}

/* ---- Device Events ---- */

static void ble_device_events_enqueue_run(BleServiceObject* service, BleServiceDeviceEventContext* context) {
    /* The caller holds the events lock. Flags raised before a queued run has executed share that
       run: a second call finds run_enqueued set and adds no message, while its bit is already in
       shadow. */
    if(context->run_enqueued) return;
    context->run_enqueued = true;
    ble_service_enqueue_message(service);
}

/* Takes the service lock first and the events lock second, the same order as the transmit-done
   path, which already runs under the service lock. Keep that order, or the two paths can deadlock.
   If the service lock is not free within 5 seconds, the flag is dropped with a warning. */
void ble_device_events_set_flag(BleServiceObject* service, BleServiceDeviceEventFlagBit bit) {
    kelo_check(service);
    kelo_check(bit < BleServiceDeviceEventFlagBitCount);
    if(kelo_mutex_acquire(service->service_lock, BLE_SERVICE_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, BLE_SERVICE_BASE_TAG, "%s - service lock failed",
                              service->config->name);
        return;
    }
    BleServiceDeviceEventContext* context = service->context;
    kelo_mutex_acquire(context->lock, KeloWaitForever);
    context->shadow |= 1U << bit;
    /* While a word is in flight the bit only collects in shadow; the transmit-done callback queues
       the run that sends it. */
    if(!context->waiting_tx_done) ble_device_events_enqueue_run(service, context);
    kelo_mutex_release(context->lock);
    kelo_mutex_release(service->service_lock);
}

static void ble_service_device_events_name_callback(const void* message, void* context) {
    (void)message;
    ble_device_events_set_flag(context, BleServiceDeviceEventFlagBitNameChange);
}

/* The BLE thread, under the service lock. */
static void ble_service_device_events_tx_done(void* context) {
    BleServiceObject* service = context;
    BleServiceDeviceEventContext* events = service->context;
    kelo_mutex_acquire(events->lock, KeloWaitForever);
    /* Without the stop, the timeout would put flags that were already confirmed back into shadow. */
    kelo_timer_stop(events->wait_tx_timer);
    events->waiting_tx_done = false;
    /* Queued even if no flag was raised meanwhile; the run then finds shadow at 0 and sends
       nothing. */
    ble_device_events_enqueue_run(service, events);
    kelo_mutex_release(events->lock);
}

/* The timer thread: the flags in flight are taken back for the next run. */
static void ble_service_device_events_wait_tx_done_timeout(void* context) {
    BleServiceDeviceEventContext* events = context;
    kelo_mutex_acquire(events->lock, KeloWaitForever);
    events->waiting_tx_done = false;
    /* Merged with OR, because new flags may have been raised since the send. With sent_shadow 1
       and shadow 0 the result is 1; if the same flag was raised again it is still 1, one event. */
    events->shadow |= events->sent_shadow;
    events->sent_shadow = 0;
    kelo_mutex_release(events->lock);
    kelo_log_print_format(KeloLogLevelWarn, BLE_DEVICE_EVENTS_TAG, "Events restored");
}

static bool ble_service_device_events_init(BleServiceObject* service) {
    BleServiceDeviceEventContext* context = calloc(1, sizeof(BleServiceDeviceEventContext));
    kelo_check(context);
    /* Lock and timer exist before the context is attached, and the context before the
       subscription, since the name callback ends up in code that takes this lock. */
    context->lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    context->wait_tx_timer =
        kelo_timer_alloc(ble_service_device_events_wait_tx_done_timeout, KeloTimerTypeOnce, context);
    service->context = context;
    DeviceName* device_name = kelo_record_open(RECORD_DEVICE_NAME);
    kelo_pubsub_subscribe(device_name_get_pubsub(device_name), ble_service_device_events_name_callback, service);
    service->chars[BLE_DEVICE_EVENTS_FLAGS].tx_done_cb = ble_service_device_events_tx_done;
    service->chars[BLE_DEVICE_EVENTS_FLAGS].tx_done_ctx = service;
    return true;
}

static bool ble_service_device_events_run(BleServiceObject* service) {
    BleServiceDeviceEventContext* context = service->context;
    kelo_mutex_acquire(context->lock, KeloWaitForever);
    /* One flag word is in flight at a time. A run that comes during the wait leaves shadow
       untouched. */
    if(context->shadow != 0 && !context->waiting_tx_done) {
        uint8_t value[4];
        /* Lowest byte first: shadow 0x00000001 goes out as 01 00 00 00. */
        for(size_t i = 0; i < sizeof(value); i++) value[i] = (uint8_t)(context->shadow >> (8 * i));
        if(ble_characteristic_set_data(&service->chars[BLE_DEVICE_EVENTS_FLAGS], value, sizeof(value))) {
            /* The sent flags are kept aside so that the timeout can restore them. If the write was
               refused, none of these fields change and the flags stay in shadow for a later run. */
            context->sent_shadow = context->shadow;
            context->shadow = 0;
            context->waiting_tx_done = true;
            kelo_timer_start(context->wait_tx_timer, kelo_ms_to_ticks(BLE_DEVICE_EVENTS_TX_TIMEOUT_MS));
        }
    }
    /* Cleared on every path, also when nothing was sent; otherwise no further run could ever be
       queued. */
    context->run_enqueued = false;
    kelo_mutex_release(context->lock);
    return true;
}

/* ---- the table ---- */

static const BleCharacteristicDescriptor ble_device_info_chars[] = {
    {0, 0, 0, "Serial Number"},
    {1, 0, 0, "Hardware Revision"},
    {2, 0, 0, "Software Revision"},
};
/* The second column is the value size in bytes. The status size of 3 must match the packed
   BatteryStatusInfo. */
static const BleCharacteristicDescriptor ble_battery_chars[] = {
    {0, 1, 0, "Battery Level"},
    {1, 3, 0, "Battery Status"},
};
static const BleCharacteristicDescriptor ble_nordic_uart_chars[] = {
    {0, BLE_UART_DATA_MAX, 0, "Uart Rx"},
    {1, BLE_UART_DATA_MAX, 0, "Uart Tx"},
    {2, 4, 0, "Uart Cnt"},
};
static const BleCharacteristicDescriptor ble_hm10_uart_chars[] = {
    {0, BLE_UART_DATA_MAX, 0, "HM10 Rx"},
    {1, BLE_UART_DATA_MAX, 0, "HM10 Tx"},
};
/* Four bytes, the size of the flag word that the run serialises. */
static const BleCharacteristicDescriptor ble_device_events_chars[] = {
    {0, 4, 0, "Event Flags"},
};

/* Each entry must sit at the position of its BleServiceIndex. The characteristic count is written
   by hand and has to match the length of the array beside it. A NULL run marks a service without
   queued work of its own. */
const BleServiceDescriptor service_config[BleServiceIndexCount] = {
    {BleServiceIndexDeviceInfo, 3, BleServiceInitMethodRemote, ble_device_info_chars, "Device Information",
     ble_service_device_info_init_u5, NULL},
    {BleServiceIndexBattery, 2, BleServiceInitMethodLocal, ble_battery_chars, "Battery Service",
     ble_service_battery_init, ble_service_battery_run},
    {BleServiceIndexNordicUart, 3, BleServiceInitMethodRemote, ble_nordic_uart_chars, "Nordic UART",
     ble_service_uart_init, NULL},
    {BleServiceIndexHm10Uart, 2, BleServiceInitMethodRemote, ble_hm10_uart_chars, "HM10 UART", ble_service_uart_init,
     NULL},
    {BleServiceIndexDeviceEvents, 1, BleServiceInitMethodRemote, ble_device_events_chars, "Device Events",
     ble_service_device_events_init, ble_service_device_events_run},
};
