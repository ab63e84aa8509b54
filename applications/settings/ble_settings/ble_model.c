/*
 * Keeps a copy of the BLE service's state for a settings screen and turns events from three
 * sources, the BLE service, the device name and a pairing timer, into one callback. The sources
 * call in on their own threads and meet at one lock, which guards the state and the callback.
 * Commands go straight to the service, and the stored state changes only when the service
 * publishes a new one.
 */
#include "ble_model.h"

#include <stdlib.h>
#include <string.h>

#include "device_name.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "kelo_record.h"
#include "kelo_timer.h"

#define TAG "BleSettings"

struct BleModel {
    DeviceName* device_name;
    Ble* ble;
    KeloMutex* lock; /* guards state and the callback */
    BleState state;
    KeloPubSubSubscription* ble_subscription;
    KeloPubSubSubscription* device_name_subscription;
    KeloTimer* pairing_timer;
    BleModelStateCallback callback;
    void* context;
};

/* Decides both when the pairing limit ends and what ble_model_is_device_paired answers, so a
   change here affects both. */
static bool ble_model_status_is_paired(uint8_t status) {
    return status == BleServiceStatusConnectable || status == BleServiceStatusConnected;
}

/* Under the lock, so that once the callback is cleared it is not running and will not run. */
static void ble_model_report(BleModel* model, BleModelStateEvent event) {
    /* The callback runs with the lock held. It must not call ble_model_get_state or
       ble_model_set_state_callback, which wait for the same lock. */
    kelo_check(kelo_mutex_acquire(model->lock, KeloWaitForever) == KeloStatusOk);
    if(model->callback) model->callback(event, model->context);
    kelo_check(kelo_mutex_release(model->lock) == KeloStatusOk);
}

/* BLE thread. */
static void ble_model_ble_callback(const void* message, void* context) {
    BleModel* model = context;
    const BleState* state = message;
    kelo_check(kelo_mutex_acquire(model->lock, KeloWaitForever) == KeloStatusOk);
    /* Stored before the report, so whoever reacts to the event reads this state or a newer one.
       The lock is released in between because ble_model_report takes it again. */
    model->state = *state;
    kelo_check(kelo_mutex_release(model->lock) == KeloStatusOk);
    /* Only a paired phone ends the limit: starting BLE publishes Advertising itself, and stopping the
     * timer on that would let pairing mode advertise until the user leaves. */
    if(ble_model_status_is_paired(state->status)) kelo_timer_stop(model->pairing_timer);
    ble_model_report(model, BleModelStateEventBleChanged);
}

/* Device-name thread. */
static void ble_model_device_name_callback(const void* message, void* context) {
    (void)message;
    ble_model_report(context, BleModelStateEventNameChanged);
}

/* Timer thread. */
static void ble_model_pairing_timer_callback(void* context) {
    /* Only reports the timeout; BLE keeps running until someone calls ble_model_stop. */
    ble_model_report(context, BleModelStateEventPairingTimeout);
}

BleModel* ble_model_alloc(void) {
    /* Zeroed memory leaves the callback NULL, which ble_model_report takes as nobody to tell. */
    BleModel* model = calloc(1, sizeof(BleModel));
    kelo_check(model);
    model->device_name = kelo_record_open(RECORD_DEVICE_NAME);
    model->device_name_subscription = kelo_pubsub_subscribe(device_name_get_pubsub(model->device_name),
                                                            ble_model_device_name_callback, model);
    model->ble = kelo_record_open(RECORD_BLE);
    model->lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    BleState state = {0};
    if(!ble_get_state(model->ble, &state)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "BLE state not read");
        /* A failed read may have left part of a state behind, so the model starts from zeros
           instead. */
        memset(&state, 0, sizeof(state));
    }
    model->state = state;
    model->ble_subscription = kelo_pubsub_subscribe(ble_get_pubsub(model->ble), ble_model_ble_callback, model);
    model->pairing_timer = kelo_timer_alloc(ble_model_pairing_timer_callback, KeloTimerTypeOnce, model);
    return model;
}

void ble_model_free(BleModel* model) {
    kelo_check(model);
    /* Once this returns, the owner's callback is neither running nor called again, so its context
       may go. */
    ble_model_set_state_callback(model, NULL, NULL);
    kelo_timer_free(model->pairing_timer);
    kelo_pubsub_unsubscribe(ble_get_pubsub(model->ble), model->ble_subscription);
    kelo_pubsub_unsubscribe(device_name_get_pubsub(model->device_name), model->device_name_subscription);
    /* Both subscription callbacks take this lock, so it outlives the subscriptions. */
    kelo_mutex_free(model->lock);
    kelo_record_close(RECORD_BLE);
    kelo_record_close(RECORD_DEVICE_NAME);
    free(model);
}

/* Copies the whole state under the lock, so the caller never sees half of an update. */
void ble_model_get_state(BleModel* model, BleState* out) {
    kelo_check(model && out);
    kelo_check(kelo_mutex_acquire(model->lock, KeloWaitForever) == KeloStatusOk);
    *out = model->state;
    kelo_check(kelo_mutex_release(model->lock) == KeloStatusOk);
}

bool ble_model_is_device_paired(BleModel* model) {
    BleState state;
    ble_model_get_state(model, &state);
    return ble_model_status_is_paired(state.status);
}

/* Read from the device-name service on each call and not stored here, which is why the name event
   carries no name. */
void ble_model_get_name(BleModel* model, KeloString* name) {
    kelo_check(model && name);
    device_name_get(model->device_name, name);
}

/* Waits for a running callback to finish. The caller must not hold anything that callback waits
   for, or both block forever. */
void ble_model_set_state_callback(BleModel* model, BleModelStateCallback callback, void* context) {
    kelo_check(model);
    kelo_check(kelo_mutex_acquire(model->lock, KeloWaitForever) == KeloStatusOk);
    model->callback = callback;
    model->context = context;
    kelo_check(kelo_mutex_release(model->lock) == KeloStatusOk);
}

bool ble_model_start(BleModel* model) {
    kelo_check(model);
    bool started = ble_start(model->ble);
    if(!started) kelo_log_print_format(KeloLogLevelError, TAG, "BLE start refused");
    /* The limit is armed even when the start was refused, so PairingTimeout can follow a false
       result. */
    kelo_check(kelo_timer_start(model->pairing_timer, kelo_ms_to_ticks(BLE_MODEL_PAIRING_TIMEOUT_MS)) == KeloStatusOk);
    return started;
}

bool ble_model_stop(BleModel* model) {
    kelo_check(model);
    bool stopped = ble_stop(model->ble);
    if(!stopped) kelo_log_print_format(KeloLogLevelError, TAG, "BLE stop refused");
    /* Stopped whether or not BLE accepted the stop, so the limit does not run on after the user
       leaves. */
    kelo_check(kelo_timer_stop(model->pairing_timer) == KeloStatusOk);
    return stopped;
}

/* Leaves the pairing timer and the stored state alone; true means only that the service accepted
   the request. */
bool ble_model_forget(BleModel* model) {
    kelo_check(model);
    bool forgotten = ble_forget(model->ble);
    if(!forgotten) kelo_log_print_format(KeloLogLevelError, TAG, "BLE forget refused");
    return forgotten;
}
