/*
 * Puts the MQTT service's link events and a one-shot timer behind one callback. A code request
 * starts the timer and then asks the service; a code that arrives stops the timer and is reported,
 * otherwise the timer runs out and reports the timeout. Events from both threads go through
 * account_model_report, which holds the lock for the length of the callback. The link state, the
 * session's validity and the e-mail are asked of the service on each call and not kept here.
 */
#include "account_model.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_mutex.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "kelo_timer.h"
#include "mqtt.h"

struct AccountModel {
    Mqtt* mqtt;
    KeloPubSubSubscription* mqtt_event_sub;
    KeloTimer* link_timeout_timer;
    KeloMutex* lock; /* guards the callback */
    AccountModelEventCallback callback;
    void* context;
};

/* Under the lock, so that once the callback is removed it is not running and will not run. */
static void account_model_report(AccountModel* model, AccountModelEvent event, const char* pin, time_t valid_untill) {
    kelo_check(kelo_mutex_acquire(model->lock, KeloWaitForever) == KeloStatusOk);
    /* With no callback set the event is lost; it is not kept for one set later. */
    if(model->callback) model->callback(event, pin, valid_untill, model->context);
    kelo_check(kelo_mutex_release(model->lock) == KeloStatusOk);
}

/* MQTT service thread. */
static void account_model_mqtt_event_callback(const void* message, void* context) {
    AccountModel* model = context;
    const MqttEvent* event = message;
    switch(event->type) {
    case MqttEventTypeLinkPinReceived:
        /* The answer ends the wait: left running, the timer would go on to report a timeout for a
           request already answered. */
        kelo_timer_stop(model->link_timeout_timer);
        account_model_report(model, AccountModelEventPinGot, event->link_pin_received.pin,
                             (time_t)event->link_pin_received.expires_at);
        break;
    case MqttEventTypeLinkDone:
        account_model_report(model, AccountModelEventLinkDone, NULL, 0);
        break;
    case MqttEventTypeUnlinked:
        account_model_report(model, AccountModelEventUnlinked, NULL, 0);
        break;
    default:
        /* The event's own type is not passed on; the listener asks account_model_get_state what
           holds now. */
        account_model_report(model, AccountModelEventStateChange, NULL, 0);
        break;
    }
}

/* Timer thread. */
static void account_model_link_timeout_callback(void* context) {
    account_model_report(context, AccountModelEventPinTimeout, NULL, 0);
}

AccountModel* account_model_alloc(void) {
    AccountModel* model = calloc(1, sizeof(AccountModel));
    kelo_check(model);
    model->lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    model->mqtt = kelo_record_open(RECORD_MQTT);
    model->mqtt_event_sub =
        kelo_pubsub_subscribe(mqtt_get_pubsub(model->mqtt), account_model_mqtt_event_callback, model);
    model->link_timeout_timer = kelo_timer_alloc(account_model_link_timeout_callback, KeloTimerTypeOnce, model);
    return model;
}

void account_model_free(AccountModel* model) {
    kelo_check(model);
    /* The MQTT callback stops the timer: no more of it before the timer goes. */
    kelo_pubsub_unsubscribe(mqtt_get_pubsub(model->mqtt), model->mqtt_event_sub);
    kelo_timer_free(model->link_timeout_timer);
    /* Taking the lock here also waits out a report that still holds it, before the lock and the
       model are freed. */
    account_model_set_event_callback(model, NULL, NULL);
    kelo_record_close(RECORD_MQTT);
    kelo_mutex_free(model->lock);
    free(model);
}

void account_model_set_event_callback(AccountModel* model, AccountModelEventCallback callback, void* context) {
    kelo_check(model);
    kelo_check(kelo_mutex_acquire(model->lock, KeloWaitForever) == KeloStatusOk);
    /* Both fields change under one hold of the lock, so a report cannot pair a new callback with
       an old context. */
    model->callback = callback;
    model->context = context;
    kelo_check(kelo_mutex_release(model->lock) == KeloStatusOk);
}

AccountModelState account_model_get_state(AccountModel* model) {
    kelo_check(model);
    switch(mqtt_get_status(model->mqtt)) {
    case MqttStatusConnectedLinked:
        return AccountModelStateConnectedLinked;
    case MqttStatusConnectedNotLinked:
        return AccountModelStateConnectedNotLinked;
    default:
        return AccountModelStateNotConnected;
    }
}

bool account_model_is_linked(AccountModel* model) {
    kelo_check(model);
    /* Zeroed, so the string pointer is NULL: the validity is wanted here without the e-mail. */
    MqttSessionInfo info = {0};
    mqtt_get_session_info(model->mqtt, &info);
    return info.is_valid;
}

void account_model_get_email(AccountModel* model, KeloString* email) {
    kelo_check(model && email);
    MqttSessionInfo info = {.email = email};
    mqtt_get_session_info(model->mqtt, &info);
}

void account_model_request_link_pin(AccountModel* model) {
    kelo_check(model);
    /* Started before the request goes out. The other way round, a quick answer could stop the
       timer before it had started, and a timeout would follow the code. */
    kelo_check(kelo_timer_start(model->link_timeout_timer, kelo_ms_to_ticks(ACCOUNT_MODEL_LINK_TIMEOUT_MS)) ==
               KeloStatusOk);
    /* Refused while linked or offline: the limit's end reports it like a lost answer. */
    mqtt_request_link_pin(model->mqtt);
}

void account_model_unlink(AccountModel* model) {
    kelo_check(model);
    /* Gives no result to the caller; an unlinking that the service announces arrives as
       AccountModelEventUnlinked. */
    mqtt_unlink(model->mqtt);
}
