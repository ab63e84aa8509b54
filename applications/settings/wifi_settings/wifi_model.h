/*
 * The Wi-Fi state as the Wi-Fi settings show it, over the record "wifi". Every query copies the
 * service's state (wifi_get_info). A NULL model or argument crashes.
 */
#pragma once

#include "kelo_string.h"
#include "settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    WifiModelStateNotConfigured = 0,
    WifiModelStateDisconnected = 1,
    WifiModelStateConnected = 2,
} WifiModelState;

/* Runs on the thread that publishes the Wi-Fi state, with the state's lock held: it must not read the
 * state itself. */
typedef void (*WifiModelStateCallback)(void* context);

typedef struct WifiModel WifiModel;

/* Opens "wifi" and subscribes to its state. */
WifiModel* wifi_model_alloc(void);
/* Clears the callback, unsubscribes and closes the record. */
void wifi_model_free(WifiModel* model);

/* Called on every state publication from now on; a NULL callback stops the calls. */
void wifi_model_set_state_callback(WifiModel* model, WifiModelStateCallback callback, void* context);

WifiModelState wifi_model_get_state(WifiModel* model);
void wifi_model_get_ssid(WifiModel* model, KeloString* ssid);
/* "10.0.2.15" for an IPv4 configuration, "IP v6" otherwise. */
void wifi_model_get_ip(WifiModel* model, KeloString* ip);
/* Disconnects and forgets the saved network; a refusal of either is logged, not returned. */
void wifi_model_forget(WifiModel* model);

/* The settings menu's row: both titles "Wi-Fi" and the icons of the current state. */
void wifi_settings_describe(SettingsAppDescriptor* desc);

#ifdef __cplusplus
}
#endif
