/* The account settings' seven scenes. */
#include <datetime.h>
#include <kelo_hal_rtc.h>

#include "account_settings.h"
#include "account_settings_i.h"
#include "color.h"
#include "kelo_check.h"
#include "kelo_log.h"

#define ACCOUNT_SPINNER_FRONT "/ext/shared/animations/spinner_front_8x8.anim"
#define ACCOUNT_SPINNER_BACK "/ext/shared/animations/spinner_back_16x16.anim"
#define ACCOUNT_ERROR_FRONT "/ext/apps_assets/settings/images/error_front_7x7.image"
#define ACCOUNT_ERROR_BACK "/ext/apps_assets/settings/images/error_back_10x10.image"
#define ACCOUNT_COLOR_UNLINK 0xED0018U
#define ACCOUNT_COLOR_CANCEL 0xFFFFFFU

/* Data of the connecting and error scenes. The scene manager hands out the block by scene id; its
   pointers are good from enter to exit, which clears them. */
typedef struct {
    StatusView* front_status;
    StatusView* back_status;
} SceneStatus;

typedef struct {
    Submenu* front_menu;
    Submenu* back_menu;
} SceneMenu;

/* The front view carries the countdown's callback; the back one just shows the same state. */
typedef struct {
    LinkPinView* front_view;
    LinkPinView* back_view;
} SceneLinkPinData;

typedef struct {
    AccountInfoView* front_view;
    AccountInfoView* back_view;
} SceneLinkedInfoData;

/* The front dialog reports the choice; the back one has no callback. */
typedef struct {
    Dialog* front_dialog;
    Dialog* back_dialog;
} SceneUnlinkData;

/* The number means an AppEvent in custom events alone, so the type is tested with it. */
static bool account_scene_custom(const SceneManagerEvent* event, uint32_t custom) {
    return event->type == SceneManagerEventTypeCustom && event->event == custom;
}

/* Back on a root scene: consumed, so no scene below is entered while the menu starts. */
static bool account_back_to_menu(AccountSettings* app) {
    settings_app_frame_return_to_menu(&app->frame);
    return true;
}

/* The result is true so that a handler can end with this call and count the event as consumed. The
   handler must not use its scene data afterwards, as the exit callback frees the views and clears
   the pointers. */
static bool account_replace(AccountSettings* app, AccountSettingsSceneId scene) {
    scene_manager_replace_current_scene(app->frame.scene_manager, scene);
    return true;
}

/* The current scene is not replaced here; it stays until the application itself is asked to leave. */
static bool account_open_wifi(AccountSettings* app) {
    account_settings_open_wifi_settings(app);
    return true;
}

/* The caller frees the string. It is empty when no account is linked, since shortening leaves an
   empty e-mail alone. */
static KeloString* account_short_email(AccountSettings* app) {
    KeloString* email = kelo_string_alloc();
    account_model_get_email(app->model, email);
    account_settings_get_short_email(email);
    return email;
}

/* Status scenes: connecting (0) and error (6). */

static void account_status_enter(AccountSettings* app, uint32_t scene, const char* front_icon, const char* back_icon,
                                 const char* header) {
    /* The id must be that of the scene being entered, because it picks the data block that the
       exit with the same id will free. */
    SceneStatus* data = scene_manager_get_scene_data(app->frame.scene_manager, scene);
    /* Held until both views are complete, so the GUI thread does not draw a view without its icon
       or header. */
    gui_lock(app->frame.gui);
    data->front_status = status_view_alloc(app->frame.front_scene_window);
    data->back_status = status_view_alloc(app->frame.back_scene_window);
    status_view_set_icon(data->front_status, front_icon);
    status_view_set_icon(data->back_status, back_icon);
    status_view_set_header(data->front_status, header);
    status_view_set_header(data->back_status, header);
    status_view_set_additional_text(data->front_status, "");
    status_view_set_additional_text(data->back_status, "");
    gui_unlock(app->frame.gui);
}

static void account_status_exit(AccountSettings* app, uint32_t scene) {
    SceneStatus* data = scene_manager_get_scene_data(app->frame.scene_manager, scene);
    gui_lock(app->frame.gui);
    status_view_free(data->front_status);
    status_view_free(data->back_status);
    gui_unlock(app->frame.gui);
    *data = (SceneStatus){0};
}

static void account_scene_connecting_enter(void* context) {
    account_status_enter(context, SceneConnecting, ACCOUNT_SPINNER_FRONT, ACCOUNT_SPINNER_BACK, "Connecting...");
}

/* Waits for the cloud connection and picks the scene that follows. It has no time limit of its
   own: it stays until a state change, a Wi-Fi disconnection or Back. */
static bool account_scene_connecting_event(SceneManagerEvent* event, void* context) {
    AccountSettings* app = context;
    if(event->type == SceneManagerEventTypeBack) return account_back_to_menu(app);
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case AppEventAccountStateChange:
        /* The event carries no state, so the model is asked for the present one. A device that has
           just connected without an account goes to the menu with the pairing code; one that is
           still offline consumes the event and waits on. */
        switch(account_model_get_state(app->model)) {
        case AccountModelStateConnectedNotLinked:
            return account_replace(app, SceneNotLinkedMenu);
        case AccountModelStateConnectedLinked:
            return account_replace(app, SceneLinkedInfo);
        default:
            return true;
        }
    case AppEventWifiDisconnected:
        return account_open_wifi(app);
    default:
        return false;
    }
}

static void account_scene_connecting_exit(void* context) {
    account_status_exit(context, SceneConnecting);
}

static void account_scene_error_enter(void* context) {
    AccountSettings* app = context;
    /* This scene has no menu or dialog to take the OK key, so the frame is told to post the event
       for it. */
    settings_app_frame_add_scene_key_event(&app->frame, AppEventSceneEventsStart);
    account_status_enter(app, SceneError, ACCOUNT_ERROR_FRONT, ACCOUNT_ERROR_BACK, "Cannot connect");
}

/* OK leads to the Wi-Fi settings and Back to the menu. Account events are not consumed, so a code
   that comes after its timeout does not bring the link scene back. */
static bool account_scene_error_event(SceneManagerEvent* event, void* context) {
    AccountSettings* app = context;
    if(event->type == SceneManagerEventTypeBack) return account_back_to_menu(app);
    if(account_scene_custom(event, AppEventSceneEventsStart)) return account_open_wifi(app);
    return false;
}

static void account_scene_error_exit(void* context) {
    AccountSettings* app = context;
    /* Undone on the way out, or the key would go on posting this event into the scene that
       follows. */
    settings_app_frame_remove_scene_key_event(&app->frame);
    account_status_exit(app, SceneError);
}

/* Menus: not linked (1) and linked (4), one item each. */

/* GUI thread. */
static void account_menu_callback(uint32_t index, void* context) {
    AccountSettings* app = context;
    /* The index is the number given to submenu_add_item, here an AppEvent already, so it is posted
       unchanged. The frame's own call is used because account_settings_post may wait for room and
       is meant for other threads. */
    settings_app_frame_post_event_from_gui(&app->frame, index);
}

/* Shared by both one-item menus: the scene id picks the data block, and the item posts the same
   AppEventSceneEventsStart in each. What the press does is decided by the scene's event handler. */
static void account_menu_enter(AccountSettings* app, uint32_t scene, const char* item) {
    SceneMenu* data = scene_manager_get_scene_data(app->frame.scene_manager, scene);
    gui_lock(app->frame.gui);
    data->front_menu = submenu_alloc(app->frame.front_scene_window);
    data->back_menu = submenu_alloc(app->frame.back_scene_window);
    submenu_add_item(data->front_menu, item, AppEventSceneEventsStart, account_menu_callback, app);
    /* No callback: it takes the same keys as the front one and follows it. */
    submenu_add_item(data->back_menu, item, AppEventSceneEventsStart, NULL, NULL);
    gui_unlock(app->frame.gui);
}

static void account_menu_exit(AccountSettings* app, uint32_t scene) {
    SceneMenu* data = scene_manager_get_scene_data(app->frame.scene_manager, scene);
    gui_lock(app->frame.gui);
    /* Freed under the GUI lock, as the GUI thread calls into the front menu. */
    submenu_free(data->front_menu);
    submenu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    *data = (SceneMenu){0};
}

static void account_scene_not_linked_enter(void* context) {
    account_menu_enter(context, SceneNotLinkedMenu, "Get pairing code");
}

/* The menu does not follow state changes while it is shown. The state is checked when the item is
   pressed, and the press may lead to another scene than the one with the code. */
static bool account_scene_not_linked_event(SceneManagerEvent* event, void* context) {
    AccountSettings* app = context;
    if(event->type == SceneManagerEventTypeBack) return account_back_to_menu(app);
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case AppEventSceneEventsStart:
        /* The account may have been linked since the menu was entered, in which case there is no
           code to ask for. */
        if(account_model_is_linked(app->model)) return account_replace(app, SceneLinkedInfo);
        /* Offline, a request would end in the timeout and the error scene; the connecting scene
           waits for the connection instead. */
        if(account_model_get_state(app->model) == AccountModelStateNotConnected) {
            return account_replace(app, SceneConnecting);
        }
        /* Pushed on top and not replaced, so that Back from the code returns to this menu. */
        scene_manager_next_scene(app->frame.scene_manager, SceneLinkPin);
        return true;
    case AppEventAccountLinkDone:
        /* The connecting scene then chooses by the model's state at the next state change. */
        return account_replace(app, SceneConnecting);
    case AppEventWifiDisconnected:
        return account_open_wifi(app);
    default:
        return false;
    }
}

static void account_scene_not_linked_exit(void* context) {
    account_menu_exit(context, SceneNotLinkedMenu);
}

static void account_scene_linked_menu_enter(void* context) {
    account_menu_enter(context, SceneLinkedMenu, "Unlink account");
}

/* Back is not consumed, unlike on the root scenes: this menu stands above the linked account's
   scene, and the scene manager goes back to it. */
static bool account_scene_linked_menu_event(SceneManagerEvent* event, void* context) {
    AccountSettings* app = context;
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case AppEventSceneEventsStart:
        /* Nothing is unlinked yet; the dialog asks first, and its "Cancel" comes back here. */
        scene_manager_next_scene(app->frame.scene_manager, SceneUnlink);
        return true;
    case AppEventAccountUnlinked:
        return account_replace(app, SceneConnecting);
    default:
        return false;
    }
}

static void account_scene_linked_menu_exit(void* context) {
    account_menu_exit(context, SceneLinkedMenu);
}

/* Link PIN (2). */

/* GUI thread, GUI lock held: once per code shown. */
static void account_link_pin_ended(void* context) {
    AccountSettings* app = context;
    /* The same event as the OK key, so an expired code and a key press both end in a new request. */
    settings_app_frame_post_event_from_gui(&app->frame, AppEventSceneEventsStart);
}

/* Gives both displays the same code and expiry under one hold of the lock, so their countdowns
   start together. A NULL pin stands for a code still awaited; the expiry passed with it is then
   that of the code before, or 0 if there was none. */
static void account_link_pin_set_state(AccountSettings* app, SceneLinkPinData* data, const char* pin) {
    gui_lock(app->frame.gui);
    link_pin_view_set_state(data->front_view, pin, app->pin_valid_untill);
    link_pin_view_set_state(data->back_view, pin, app->pin_valid_untill);
    gui_unlock(app->frame.gui);
}

/* Takes the old code off both displays before asking for a new one. The answer comes later through
   the queue as AppEventAccountLinkPin or AppEventAccountLinkPinTimeout, so the scene is back in
   its event handler when it is dealt with. */
static void account_link_pin_request(AccountSettings* app, SceneLinkPinData* data) {
    account_link_pin_set_state(app, data, NULL);
    account_model_request_link_pin(app->model);
}

/* The device's clock as a timestamp, to be compared with the expiry that came with the code. */
static time_t account_now(void) {
    const DateTimeMs now = kelo_hal_rtc_get_datetime();
    return datetime_datetime_to_timestamp(&now.dt);
}

static void account_scene_link_pin_enter(void* context) {
    AccountSettings* app = context;
    SceneLinkPinData* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneLinkPin);
    settings_app_frame_add_scene_key_event(&app->frame, AppEventSceneEventsStart);
    gui_lock(app->frame.gui);
    data->front_view = link_pin_view_front_alloc(app->frame.front_scene_window);
    data->back_view = link_pin_view_back_alloc(app->frame.back_scene_window);
    /* On the front view alone: with a callback on the back view too, one expired code would ask
       for two new ones. */
    link_pin_view_set_callback(data->front_view, account_link_pin_ended, app);
    gui_unlock(app->frame.gui);
    /* After the views exist, since the request first sets their state, and after the unlock, since
       setting it takes the GUI lock again. */
    account_link_pin_request(app, data);
}

/* Drives the code through its life: requested on entry, shown on arrival, requested again when it
   runs out. A timeout or a code that is already old leads to the error scene. Back is not consumed
   and returns to the menu below. */
static bool account_scene_link_pin_event(SceneManagerEvent* event, void* context) {
    AccountSettings* app = context;
    SceneLinkPinData* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneLinkPin);
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case AppEventAccountLinkPin:
        /* A code already expired (the clock ahead of the cloud's, or no expiry) would end its countdown
         * at once and ask again at the cloud's pace for as long as the screen shows. */
        if(app->pin_valid_untill <= account_now()) {
            kelo_log_print_format(KeloLogLevelWarn, ACCOUNT_SETTINGS_TAG, "Link code expired on arrival");
            return account_replace(app, SceneError);
        }
        /* The code was put into the application's record by
           account_settings_event_record_callback; the event here has just its number. */
        account_link_pin_set_state(app, data, app->link_pin);
        return true;
    case AppEventAccountLinkPinTimeout:
        /* Replaced and not pushed, so the link scene exits and its views, with their countdown,
           are gone while the error shows. */
        return account_replace(app, SceneError);
    case AppEventAccountLinkDone:
        return account_replace(app, SceneConnecting);
    case AppEventWifiDisconnected:
        return account_open_wifi(app);
    case AppEventSceneEventsStart:
        /* Comes from the OK key or from the end of the countdown. The key works while a code is
           still shown too, and replaces it with a new request. */
        account_link_pin_request(app, data);
        return true;
    default:
        return false;
    }
}

static void account_scene_link_pin_exit(void* context) {
    AccountSettings* app = context;
    SceneLinkPinData* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneLinkPin);
    /* Removed before the views are freed, so that a key press no longer asks for a code that this
       scene could not show. */
    settings_app_frame_remove_scene_key_event(&app->frame);
    gui_lock(app->frame.gui);
    link_pin_view_free(data->front_view);
    link_pin_view_free(data->back_view);
    gui_unlock(app->frame.gui);
    *data = (SceneLinkPinData){0};
}

/* Linked info (3). */

static void account_scene_linked_info_enter(void* context) {
    AccountSettings* app = context;
    SceneLinkedInfoData* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneLinkedInfo);
    settings_app_frame_add_scene_key_event(&app->frame, AppEventSceneEventsStart);
    /* Fetched before the GUI lock is taken: the call goes to the MQTT service, and drawing should
       not have to wait for it. */
    KeloString* email = account_short_email(app);
    gui_lock(app->frame.gui);
    data->front_view = account_info_view_front_alloc(app->frame.front_scene_window);
    data->back_view = account_info_view_back_alloc(app->frame.back_scene_window);
    account_info_view_set_state(data->front_view, kelo_string_get_cstr(email));
    account_info_view_set_state(data->back_view, kelo_string_get_cstr(email));
    gui_unlock(app->frame.gui);
    /* Freed after the unlock, once both views have been given the text. */
    kelo_string_free(email);
}

/* A root scene, so Back starts the menu. OK pushes the unlink menu on top and keeps this scene
   below it, to be returned to from there. */
static bool account_scene_linked_info_event(SceneManagerEvent* event, void* context) {
    AccountSettings* app = context;
    if(event->type == SceneManagerEventTypeBack) return account_back_to_menu(app);
    if(!account_scene_custom(event, AppEventSceneEventsStart)) return false;
    scene_manager_next_scene(app->frame.scene_manager, SceneLinkedMenu);
    return true;
}

static void account_scene_linked_info_exit(void* context) {
    AccountSettings* app = context;
    SceneLinkedInfoData* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneLinkedInfo);
    settings_app_frame_remove_scene_key_event(&app->frame);
    gui_lock(app->frame.gui);
    account_info_view_free(data->front_view);
    account_info_view_free(data->back_view);
    gui_unlock(app->frame.gui);
    *data = (SceneLinkedInfoData){0};
}

/* Unlink (5). */

/* GUI thread. */
static void account_unlink_dialog_callback(uint8_t option, void* context) {
    AccountSettings* app = context;
    /* Option 0, "Unlink", becomes event 7 and option 1, "Cancel", becomes event 8, in the order
       given to dialog_set_options. */
    settings_app_frame_post_event_from_gui(&app->frame, option == 0 ? AppEventSceneEventsStart : AppEventSceneSecond);
}

/* Builds the same question on both displays, with the shortened e-mail to show which account is
   meant. The e-mail is again read before the GUI lock. */
static void account_scene_unlink_enter(void* context) {
    AccountSettings* app = context;
    SceneUnlinkData* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneUnlink);
    KeloString* email = account_short_email(app);
    gui_lock(app->frame.gui);
    data->front_dialog = dialog_alloc(app->frame.front_scene_window);
    data->back_dialog = dialog_alloc(app->frame.back_scene_window);
    /* Both dialogs go through one loop so that their texts and options cannot differ; the colours
       and the callback are set on the front one alone. */
    Dialog* const dialogs[] = {data->front_dialog, data->back_dialog};
    for(size_t i = 0; i < 2; i++) {
        dialog_set_text(dialogs[i], "Unlink");
        dialog_set_text_sub(dialogs[i], kelo_string_get_cstr(email));
        dialog_set_options(dialogs[i], "Unlink", "Cancel");
        /* Starts on option 1, "Cancel", so that pressing OK straight away does not unlink the
           account. */
        dialog_select_option(dialogs[i], 1);
    }
    dialog_set_option_colors(data->front_dialog, color_hex_to_rgb(ACCOUNT_COLOR_UNLINK),
                             color_hex_to_rgb(ACCOUNT_COLOR_CANCEL));
    dialog_set_callback(data->front_dialog, account_unlink_dialog_callback, app);
    gui_unlock(app->frame.gui);
    kelo_string_free(email);
}

static bool account_scene_unlink_event(SceneManagerEvent* event, void* context) {
    AccountSettings* app = context;
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case AppEventSceneEventsStart:
        /* Not reported to the user: the menu follows either way. */
        account_model_unlink(app->model);
        /* Does not wait for AppEventAccountUnlinked: the application is left as soon as the
           request has been made. */
        return account_back_to_menu(app);
    case AppEventSceneSecond:
        /* Goes back to the unlink menu below; the result is the scene manager's own and not a
           fixed true. */
        return scene_manager_previous_scene(app->frame.scene_manager);
    case AppEventAccountUnlinked:
        /* The account was unlinked while the question was still open, so there is nothing left to
           confirm. */
        return account_replace(app, SceneConnecting);
    default:
        return false;
    }
}

static void account_scene_unlink_exit(void* context) {
    AccountSettings* app = context;
    SceneUnlinkData* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneUnlink);
    gui_lock(app->frame.gui);
    dialog_free(data->front_dialog);
    dialog_free(data->back_dialog);
    gui_unlock(app->frame.gui);
    *data = (SceneUnlinkData){0};
}

/* Joins the name into the three callbacks' names: "error" needs account_scene_error_enter, _exit
   and _event, and defines account_scene_error. The data type must be the one those callbacks
   assign the block to, since its size is what the scene manager is told and the compiler does not
   compare the two. */
#define ACCOUNT_SCENE(name, data_type)                                                                             \
    static const Scene account_scene_##name = {                                                                    \
        .enter_callback = account_scene_##name##_enter,                                                            \
        .exit_callback = account_scene_##name##_exit,                                                              \
        .event_callback = account_scene_##name##_event,                                                            \
        .data_size = sizeof(data_type),                                                                            \
    }

ACCOUNT_SCENE(connecting, SceneStatus);
ACCOUNT_SCENE(not_linked, SceneMenu);
ACCOUNT_SCENE(link_pin, SceneLinkPinData);
ACCOUNT_SCENE(linked_info, SceneLinkedInfoData);
ACCOUNT_SCENE(linked_menu, SceneMenu);
ACCOUNT_SCENE(unlink, SceneUnlinkData);
ACCOUNT_SCENE(error, SceneStatus);

/* Indexed by scene id, so the order of the lines does not matter, but each id below SceneCount
   needs its entry: the frame is given that count, and an id left out would be a NULL scene. */
const Scene* const account_settings_scenes[SceneCount] = {
    [SceneConnecting] = &account_scene_connecting,
    [SceneNotLinkedMenu] = &account_scene_not_linked,
    [SceneLinkPin] = &account_scene_link_pin,
    [SceneLinkedInfo] = &account_scene_linked_info,
    [SceneLinkedMenu] = &account_scene_linked_menu,
    [SceneUnlink] = &account_scene_unlink,
    [SceneError] = &account_scene_error,
};
