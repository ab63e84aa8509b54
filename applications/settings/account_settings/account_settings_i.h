/* The account settings' record, events and scenes. Application thread only, unless noted. */
#pragma once

#include <stdint.h>
#include <time.h>

#include "account_model.h"
#include "account_views.h"
#include "kelo_state.h"
#include "menu.h"
#include "settings_app_frame.h"
#include "status_view.h"

#define ACCOUNT_SETTINGS_APPID "account_settings"
#define ACCOUNT_SETTINGS_TAG "AccountSettings"
#define ACCOUNT_SETTINGS_PIN_SIZE 5 /* four characters and the terminating zero */

typedef enum {
    AppEventAboutToExit = 0,
    AppEventAccountStateChange = 1,
    AppEventAccountLinkPin = 2,
    AppEventAccountLinkPinTimeout = 3,
    AppEventAccountLinkDone = 4,
    AppEventAccountUnlinked = 5,
    AppEventWifiDisconnected = 6,
    /* The scenes' own: the short OK or Start, the menu item, the dialog's first option; then the
     * dialog's second option. */
    AppEventSceneEventsStart = 7,
} AppEvent;

#define AppEventSceneSecond (AppEventSceneEventsStart + 1)

typedef struct {
    uint32_t event; /* AppEvent */
    struct {
        char pin[ACCOUNT_SETTINGS_PIN_SIZE];
        time_t valid_untill;
    } link; /* AppEventAccountLinkPin only */
} AccountSettingsEvent;

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
    AccountModel* model;
    KeloStateSub* wifi_state_sub;
    /* The last code received, written by the queue handler only. */
    char link_pin[ACCOUNT_SETTINGS_PIN_SIZE];
    time_t pin_valid_untill;
} AccountSettings;

typedef enum {
    SceneConnecting = 0,
    SceneNotLinkedMenu = 1,
    SceneLinkPin = 2,
    SceneLinkedInfo = 3,
    SceneLinkedMenu = 4,
    SceneUnlink = 5,
    SceneError = 6,
    SceneCount = 7,
} AccountSettingsSceneId;

extern const Scene* const account_settings_scenes[SceneCount];

/* Non-GUI threads: posts the record, waiting a short while for room. */
void account_settings_post(AccountSettings* app, const AccountSettingsEvent* event);
/* The Wi-Fi settings in place of this application. */
void account_settings_open_wifi_settings(AccountSettings* app);
