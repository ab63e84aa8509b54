/* The account settings: record, events, menu row, start-up and exit. */
#include "account_settings.h"

#include <stdlib.h>
#include <string.h>

#include "account_settings_i.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "wifi.h"

#define ACCOUNT_SETTINGS_IMAGES "/ext/apps_assets/account_settings/images/"
/* A service thread waits this long for room in the queue: the application thread may itself be
 * waiting for that service (an MQTT call, or the model's lock held around this post). */
#define ACCOUNT_SETTINGS_POST_TIMEOUT_MS 100U

/* With a time_t of 8 bytes aligned to 8: 4 for the event, 4 of padding, 5 for the code, 3 of
   padding and 8 for the expiry make 24. */
_Static_assert(sizeof(AccountSettingsEvent) == 24, "the event records are 24 bytes");
_Static_assert(sizeof(AccountSettingsEvent) <= SETTINGS_APP_EVENT_MAX_SIZE, "the frame takes the records");

void account_settings_get_short_email(KeloString* email) {
    kelo_check(email);
    const char* text = kelo_string_get_cstr(email);
    const char* at = strchr(text, '@');
    if(!text[0] || !at) return;
    /* A second string is needed because the text and the at-sign pointer both point into the
       e-mail, which must stay unchanged while it is read. */
    KeloString* shortened = kelo_string_alloc();
    kelo_string_printf(shortened, "%c...%s", text[0], at);
    kelo_string_set(email, shortened);
    kelo_string_free(shortened);
}

void account_settings_post(AccountSettings* app, const AccountSettingsEvent* event) {
    /* If the queue is still full after the wait, the event is given up with a warning, so the
       posting thread is not held any longer. */
    if(kelo_message_queue_put(app->frame.event_queue, event, kelo_ms_to_ticks(ACCOUNT_SETTINGS_POST_TIMEOUT_MS)) !=
       KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, ACCOUNT_SETTINGS_TAG, "Event %lu dropped",
                              (unsigned long)event->event);
    }
}

void account_settings_open_wifi_settings(AccountSettings* app) {
    /* Control returns to the caller after this: at start-up the frame is still run, and in a scene
       the event handler still finishes. */
    desktop_replace_current_app(app->frame.desktop, "wifi_settings", NULL);
}

/* The model and the scenes number their events differently: PinGot is 1 in the model and 2 here,
   and 0 means AppEventAboutToExit to the scenes. A new model event needs its own entry, since a
   gap in the table would read as that 0. */
static const uint32_t account_settings_model_events[] = {
    [AccountModelEventStateChange] = AppEventAccountStateChange,
    [AccountModelEventPinGot] = AppEventAccountLinkPin,
    [AccountModelEventPinTimeout] = AppEventAccountLinkPinTimeout,
    [AccountModelEventLinkDone] = AppEventAccountLinkDone,
    [AccountModelEventUnlinked] = AppEventAccountUnlinked,
};

/* MQTT service or timer thread. */
static void account_settings_model_callback(AccountModelEvent event, const char* pin, time_t valid_untill,
                                            void* context) {
    kelo_check((size_t)event < sizeof(account_settings_model_events) / sizeof(account_settings_model_events[0]));
    AccountSettingsEvent record = {.event = account_settings_model_events[event]};
    if(event == AccountModelEventPinGot) {
        /* The MQTT contract always gives the code's text. */
        kelo_check(pin);
        /* Copies four characters at most. The fifth byte is still zero from the initializer and
           ends the text, so a longer "12345" would travel as "1234". */
        strncpy(record.link.pin, pin, sizeof(record.link.pin) - 1);
        record.link.valid_untill = valid_untill;
    }
    account_settings_post(context, &record);
}

/* Wi-Fi service thread, holding the state's lock. */
static void account_settings_wifi_state_callback(const void* value, void* context) {
    const WifiInfo* info = value;
    /* Other Wi-Fi states are not passed on; the scenes learn of a connection from the model's
       state events. */
    if(info->state != WifiStateDisconnected) return;
    const AccountSettingsEvent record = {.event = AppEventWifiDisconnected};
    account_settings_post(context, &record);
}

/* Application thread: the code travels in the record; the scenes read it from the application. */
static void account_settings_event_record_callback(const void* record, void* context) {
    const AccountSettingsEvent* event = record;
    AccountSettings* app = context;
    if(event->event != AppEventAccountLinkPin) return;
    /* Code and expiry are stored together, because the link scene checks the one before it shows
       the other. */
    memcpy(app->link_pin, event->link.pin, sizeof(app->link_pin) - 1);
    app->link_pin[sizeof(app->link_pin) - 1] = '\0';
    app->pin_valid_untill = event->link.valid_untill;
}

static AccountSettings* account_settings_alloc(WifiState* wifi_state) {
    AccountSettings* app = calloc(1, sizeof(AccountSettings));
    kelo_check(app);
    const SettingsAppFrameConfig config = {
        .appid = ACCOUNT_SETTINGS_APPID,
        .scenes = account_settings_scenes,
        .scene_count = SceneCount,
        .event_size = sizeof(AccountSettingsEvent),
        .event_record_callback = account_settings_event_record_callback,
        .header_text = "SETTINGS",
        .location = "ACCOUNT",
    };
    /* The frame comes before the model's callback and the Wi-Fi subscription, since both post into
       the frame's queue. */
    settings_app_frame_init(&app->frame, &config, app);
    app->model = account_model_alloc();
    account_model_set_event_callback(app->model, account_settings_model_callback, app);

    Wifi* wifi = kelo_record_open(RECORD_WIFI);
    WifiInfo info;
    wifi_get_info(wifi, &info);
    *wifi_state = info.state;
    app->wifi_state_sub = kelo_state_subscribe(wifi_get_state(wifi), account_settings_wifi_state_callback, app);
    kelo_record_close(RECORD_WIFI);
    return app;
}

static void account_settings_free(AccountSettings* app) {
    /* No event after the scenes are gone. */
    kelo_state_unsubscribe(app->wifi_state_sub);
    /* The model calls back under its lock, so this waits for a post in progress and the queue is
       no longer used by the model when the frame goes. */
    account_model_set_event_callback(app->model, NULL, NULL);
    settings_app_frame_deinit(&app->frame);
    /* After the frame, because the scenes' event handlers call the model. */
    account_model_free(app->model);
    free(app);
}

int32_t account_settings_entry(void* arg) {
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, ACCOUNT_SETTINGS_APPID);
    if(desc) {
        kelo_string_set_str(desc->front_title, "Account");
        kelo_string_set_str(desc->back_title, "Account");
        /* A model for the length of one question: the menu row needs the link state but no frame,
           scenes or callback. */
        AccountModel* model = account_model_alloc();
        const bool linked = account_model_is_linked(model);
        account_model_free(model);
        kelo_string_set_str(desc->front_icon, linked ? ACCOUNT_SETTINGS_IMAGES "account_front_ok_8x8.image"
                                                     : ACCOUNT_SETTINGS_IMAGES "account_front_gray_8x8.image");
        kelo_string_set_str(desc->back_icon, ACCOUNT_SETTINGS_IMAGES "account_back_11x11.image");
        return 0;
    }
    WifiState wifi_state;
    AccountSettings* app = account_settings_alloc(&wifi_state);
    /* Asked before the network is looked at, so a linked account is shown even when Wi-Fi is
       disconnected. */
    if(account_model_is_linked(app->model)) {
        scene_manager_next_scene(app->frame.scene_manager, SceneLinkedInfo);
    } else if(wifi_state == WifiStateDisconnected) {
        /* No network saved: nothing to show until the Wi-Fi settings replace this application. */
        account_settings_open_wifi_settings(app);
    } else if(account_model_get_state(app->model) == AccountModelStateConnectedNotLinked) {
        /* Pushed before the frame runs; events posted since the callbacks were set wait in the
           queue until then. */
        scene_manager_next_scene(app->frame.scene_manager, SceneNotLinkedMenu);
    } else {
        /* Wi-Fi is not disconnected but the model does not report an unlinked connection yet; the
           scene waits for a state change to decide. */
        scene_manager_next_scene(app->frame.scene_manager, SceneConnecting);
    }
    settings_app_frame_run(&app->frame);
    account_settings_free(app);
    return 0;
}
