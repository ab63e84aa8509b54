/*
 * Wraps the Wi-Fi service in an object that holds one subscription and one replaceable callback. A
 * publication arrives in wifi_model_state_changed, which passes on nothing but the context, so the
 * listener has to query the state later from its own thread. Those queries copy the service's info
 * anew and cache nothing in the model.
 */
#include "wifi_model.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_state.h"
#include "wifi.h"

#define WIFI_MODEL_TAG "WifiSettings"
#define WIFI_SETTINGS_IMAGES "/ext/apps_assets/wifi_settings/images/"

struct WifiModel {
    Wifi* wifi;
    KeloStateSub* state_sub;
    /* Read on the publishing thread, set on the application's. */
    _Atomic(WifiModelStateCallback) callback;
    _Atomic(void*) context;
};

static void wifi_model_state_changed(const void* value, void* context) {
    (void)value;
    WifiModel* model = context;
    /* Loaded once into a local, so the test and the call use the same pointer even if another
       thread clears it in between. */
    WifiModelStateCallback callback = atomic_load(&model->callback);
    if(callback) callback(atomic_load(&model->context));
}

WifiModel* wifi_model_alloc(void) {
    WifiModel* model = calloc(1, sizeof(WifiModel));
    kelo_check(model);
    model->wifi = kelo_record_open(RECORD_WIFI);
    /* No call for the current value: nobody listens yet. */
    model->state_sub = kelo_state_get_subscribe(wifi_get_state(model->wifi), NULL, wifi_model_state_changed, model);
    return model;
}

void wifi_model_free(WifiModel* model) {
    kelo_check(model);
    /* Silencing comes first, so a publication that starts before the unsubscribe finds no
       callback. The record is closed last because the subscription is to the state of the service
       behind it. */
    wifi_model_set_state_callback(model, NULL, NULL);
    kelo_state_unsubscribe(model->state_sub);
    kelo_record_close(RECORD_WIFI);
    free(model);
}

void wifi_model_set_state_callback(WifiModel* model, WifiModelStateCallback callback, void* context) {
    kelo_check(model);
    /* Callback and context are two separate atomics. With NULL stored first, a publication
       starting between these stores calls nothing, and with the callback stored last, whoever
       loads the new one finds its context already in place. */
    atomic_store(&model->callback, NULL);
    atomic_store(&model->context, context);
    atomic_store(&model->callback, callback);
}

static WifiInfo wifi_model_info(WifiModel* model) {
    kelo_check(model);
    WifiInfo info;
    wifi_get_info(model->wifi, &info);
    return info;
}

WifiModelState wifi_model_get_state(WifiModel* model) {
    /* The names do not match one to one: the service's Disconnected is shown as not configured,
       and whatever is neither that nor Connected becomes this model's Disconnected. */
    switch(wifi_model_info(model).state) {
    case WifiStateDisconnected:
        return WifiModelStateNotConfigured;
    case WifiStateConnected:
        return WifiModelStateConnected;
    default:
        return WifiModelStateDisconnected;
    }
}

void wifi_model_get_ssid(WifiModel* model, KeloString* ssid) {
    kelo_check(ssid);
    const WifiInfo info = wifi_model_info(model);
    /* One byte more than the service's array, all zero, so a name that fills the whole array still
       ends in a terminator. */
    char text[sizeof(info.ssid) + 1] = {0};
    memcpy(text, info.ssid, sizeof(info.ssid));
    kelo_string_set_str(ssid, text);
}

void wifi_model_get_ip(WifiModel* model, KeloString* ip) {
    kelo_check(ip);
    const WifiInfo info = wifi_model_info(model);
    if(info.ip_config.type != WifiIpTypeV4) {
        kelo_string_set_str(ip, "IP v6");
        return;
    }
    const uint8_t* bytes = info.ip_config.ip4.address.bytes;
    kelo_string_printf(ip, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

void wifi_model_forget(WifiModel* model) {
    kelo_check(model);
    /* Disconnecting alone keeps the saved network, and the device would join it again at the next
     * start; forgetting is only allowed once disconnected. */
    WifiStatus status = wifi_disconnect(model->wifi);
    if(status != WifiStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, WIFI_MODEL_TAG, "Disconnect refused: %s",
                              wifi_status_get_text(status));
    }
    /* Tried whatever the disconnect returned; each refusal is logged with its own message. */
    status = wifi_forget(model->wifi);
    if(status != WifiStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, WIFI_MODEL_TAG, "Forget refused: %s", wifi_status_get_text(status));
    }
}

void wifi_settings_describe(SettingsAppDescriptor* desc) {
    kelo_check(desc);
    static const char* const icons[][2] = {
        [WifiModelStateNotConfigured] = {WIFI_SETTINGS_IMAGES "wifi_front_gray_8x8.image",
                                         WIFI_SETTINGS_IMAGES "wifi_back_11x11.image"},
        [WifiModelStateDisconnected] = {WIFI_SETTINGS_IMAGES "wifi_front_error_8x8.image",
                                        WIFI_SETTINGS_IMAGES "wifi_back_error_11x11.image"},
        [WifiModelStateConnected] = {WIFI_SETTINGS_IMAGES "wifi_front_ok_8x8.image",
                                     WIFI_SETTINGS_IMAGES "wifi_back_ok_11x11.image"},
    };
    kelo_string_set_str(desc->front_title, "Wi-Fi");
    kelo_string_set_str(desc->back_title, "Wi-Fi");
    /* A temporary model, freed as soon as one state is read. That state then indexes icons, so a
       new WifiModelState value needs a row there. */
    WifiModel* model = wifi_model_alloc();
    const WifiModelState state = wifi_model_get_state(model);
    wifi_model_free(model);
    kelo_string_set_str(desc->front_icon, icons[state][0]);
    kelo_string_set_str(desc->back_icon, icons[state][1]);
}
