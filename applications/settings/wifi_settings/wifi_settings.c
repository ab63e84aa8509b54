/* Wi-Fi settings: five scenes over the Wi-Fi model; the state callback posts a custom event. */
#include "wifi_settings.h"

#include <stdatomic.h>
#include <stdlib.h>

#include "color.h"
#include "kelo_check.h"
#include "kelo_string.h"
#include "menu.h"
#include "settings_app_frame.h"
#include "wifi_model.h"
#include "wifi_not_connected_view.h"
#include "wifi_views.h"

/* Names the application both to settings_app_entry_descriptor and in the frame's config. */
#define WIFI_SETTINGS_APPID "wifi_settings"
#define WIFI_SETTINGS_COLOR_DANGER 0xED0018U
#define WIFI_SETTINGS_COLOR_PLAIN 0xFFFFFFU

/* The values index wifi_settings_scenes and select a scene's data. The first two ids are the root
   scenes, where Back leads to the settings menu; the other three are opened from a scene below
   them. */
typedef enum {
    SceneIdNotConnected = 0,
    SceneIdState = 1,
    SceneIdMenu = 2,
    SceneIdInfo = 3,
    SceneIdForget = 4,
    SceneIdMax = 5,
} WifiSettingsSceneId;

/* Custom events; 0 is the frame's about to exit. */
enum {
    /* Shared by the scenes, which is why their own events start at 2. The values 2 and 3 are
       reused and mean something only together with the current scene: 2 opens the menu in the
       state scene but is "View IP address" in the menu. */
    SceneEventStateChanged = 1,
    SceneEventOpenMenu = 2,   /* state scene */
    SceneEventViewIp = 2,     /* menu: the item's index */
    SceneEventForget = 3,     /* menu: the item's index */
    SceneEventExit = 2,       /* info scene */
    SceneEventConfirm = 2,    /* forget dialog: "Forget" */
    SceneEventCancel = 3,     /* forget dialog: "Cancel" */
};

typedef struct {
    SettingsAppFrame frame; /* first: the scenes' context is the record */
    /* Created after the frame and freed after it, because its callback posts into the frame and
       the scenes query it. */
    WifiModel* model;
    /* One state event queued at a time: the publishing thread holds the state's lock while it posts,
     * and the application thread needs that lock to read the state. */
    atomic_bool state_event_pending;
} WifiSettings;

/* Both views live from the scene's enter to its exit, which frees them and sets the pointers to
   NULL. The data structs of the other scenes follow the same rule. */
typedef struct {
    WifiNotConnectedView* front_view;
    WifiNotConnectedView* back_view;
} SceneWifiNotConnected;

typedef struct {
    WifiStateView* back_view;
    WifiStateView* front_view;
} SceneWifiState;

typedef struct {
    Submenu* front_menu;
    Submenu* back_menu;
} SceneWifiMenu;

typedef struct {
    WifiInfoView* back_view;
    WifiInfoView* front_view;
} SceneWifiInfo;

typedef struct {
    Dialog* front_dialog;
    Dialog* back_dialog;
} SceneWifiForget;

/* Publishing thread. */
static void wifi_settings_state_callback(void* context) {
    WifiSettings* app = context;
    /* The exchange returns the old value, so only the caller that turns false into true posts.
       Three publications before the application handles the first event leave one event in the
       queue, which is enough because the event carries no state. */
    if(atomic_exchange(&app->state_event_pending, true)) return;
    settings_app_frame_post_event(&app->frame, SceneEventStateChanged);
}

/* A state event handled: later changes post again, and the state is read afresh. */
static WifiModelState wifi_settings_take_state(WifiSettings* app) {
    /* Cleared before the read on purpose. In the other order, a change published between the read
       and the clear would find the flag still set, post nothing and go unseen. */
    atomic_store(&app->state_event_pending, false);
    return wifi_model_get_state(app->model);
}

/* The type is tested as well, because the event number has a meaning only for custom events. */
static bool wifi_settings_state_event(const SceneManagerEvent* event) {
    return event->type == SceneManagerEventTypeCustom && event->event == SceneEventStateChanged;
}

/* Scenes 1 to 3: a forgotten network replaces them by the not-connected screens. */
static bool wifi_settings_replace_if_not_configured(WifiSettings* app, WifiModelState state) {
    /* True means that the current scene has been replaced, so a caller must not go on to update
       that scene's views. */
    if(state != WifiModelStateNotConfigured) return false;
    scene_manager_replace_current_scene(app->frame.scene_manager, SceneIdNotConnected);
    return true;
}

/* Back on a root scene: the settings menu with this row selected. Consumed, so no scene below is
 * entered while the menu starts. */
static bool wifi_settings_back_to_menu(WifiSettings* app) {
    settings_app_frame_return_to_menu(&app->frame);
    return true;
}

/* Not connected. */

static void wifi_scene_not_connected_enter(void* context) {
    WifiSettings* app = context;
    SceneWifiNotConnected* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdNotConnected);
    gui_lock(app->frame.gui);
    data->front_view = wifi_not_connected_view_front_alloc(app->frame.front_scene_window);
    /* Over the navigation bar: the hint and its QR code take the whole back display. */
    Widget* back_root = gui_layer_get_root_widget(gui_get_layer(app->frame.gui, GuiLayerIdSystem), GuiDisplayIdBack);
    /* Its parent is the system layer's root widget, which does not belong to this scene, so the
       free in the exit callback is what takes the view off the display. */
    data->back_view = wifi_not_connected_view_back_alloc(back_root);
    gui_unlock(app->frame.gui);
}

static bool wifi_scene_not_connected_event(SceneManagerEvent* event, void* context) {
    WifiSettings* app = context;
    if(event->type == SceneManagerEventTypeBack) return wifi_settings_back_to_menu(app);
    /* Events other than Back and a state change are reported as not handled. */
    if(!wifi_settings_state_event(event)) return false;
    /* Only a working connection leaves this screen. A network that is configured but not yet up
       reads as Disconnected and keeps the hint on display until a later event finds it connected. */
    if(wifi_settings_take_state(app) == WifiModelStateConnected) {
        scene_manager_replace_current_scene(app->frame.scene_manager, SceneIdState);
    }
    return true;
}

static void wifi_scene_not_connected_exit(void* context) {
    WifiSettings* app = context;
    SceneWifiNotConnected* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdNotConnected);
    gui_lock(app->frame.gui);
    /* Freed under the GUI lock, since the GUI thread uses the same widgets. */
    wifi_not_connected_view_free(data->front_view);
    wifi_not_connected_view_free(data->back_view);
    gui_unlock(app->frame.gui);
    data->front_view = NULL;
    data->back_view = NULL;
}

/* State. */

static void wifi_scene_state_refresh(WifiSettings* app, SceneWifiState* data, WifiModelState state) {
    /* The name is fetched into a string before the GUI lock is taken, so the Wi-Fi state's lock
       and the GUI lock are not held together. The function takes the GUI lock itself, so callers
       must have released it. */
    KeloString* ssid = kelo_string_alloc();
    wifi_model_get_ssid(app->model, ssid);
    /* The views know just two cases. A network that is not configured is dealt with by the event
       callback and does not get this far from there. */
    const bool connected = state == WifiModelStateConnected;
    gui_lock(app->frame.gui);
    wifi_state_view_set_state(data->back_view, connected, kelo_string_get_cstr(ssid));
    wifi_state_view_set_state(data->front_view, connected, kelo_string_get_cstr(ssid));
    gui_unlock(app->frame.gui);
    kelo_string_free(ssid);
}

static void wifi_scene_state_enter(void* context) {
    WifiSettings* app = context;
    SceneWifiState* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdState);
    /* Asks the frame to turn a key into SceneEventOpenMenu for as long as this scene is shown; the
       exit callback withdraws it, so the event does not turn up in another scene with a different
       meaning. */
    settings_app_frame_add_scene_key_event(&app->frame, SceneEventOpenMenu);
    gui_lock(app->frame.gui);
    data->back_view = wifi_state_view_back_alloc(app->frame.back_scene_window);
    data->front_view = wifi_state_view_front_alloc(app->frame.front_scene_window);
    gui_unlock(app->frame.gui);
    /* The fresh views get their content here and do not wait for the next publication, which may
       be a long time off. */
    wifi_scene_state_refresh(app, data, wifi_model_get_state(app->model));
}

static bool wifi_scene_state_event(SceneManagerEvent* event, void* context) {
    WifiSettings* app = context;
    SceneWifiState* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdState);
    if(event->type == SceneManagerEventTypeBack) return wifi_settings_back_to_menu(app);
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SceneEventStateChanged) {
        const WifiModelState state = wifi_settings_take_state(app);
        /* Refreshing is skipped after a replacement, because data then belongs to a scene that has
           been left. */
        if(!wifi_settings_replace_if_not_configured(app, state)) wifi_scene_state_refresh(app, data, state);
        return true;
    }
    if(event->event == SceneEventOpenMenu) {
        scene_manager_next_scene(app->frame.scene_manager, SceneIdMenu);
        return true;
    }
    return false;
}

static void wifi_scene_state_exit(void* context) {
    WifiSettings* app = context;
    SceneWifiState* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdState);
    /* Done before the views go, so the key no longer opens the menu while the scene is being taken
       down. */
    settings_app_frame_remove_scene_key_event(&app->frame);
    gui_lock(app->frame.gui);
    wifi_state_view_free(data->back_view);
    wifi_state_view_free(data->front_view);
    gui_unlock(app->frame.gui);
    data->back_view = NULL;
    data->front_view = NULL;
}

/* Menu. */

/* GUI thread. */
static void wifi_scene_menu_callback(uint32_t index, void* context) {
    WifiSettings* app = context;
    /* The index is posted as the custom event, and the scene changes later in
       wifi_scene_menu_event. Changing it here would free the submenu from within its own callback. */
    settings_app_frame_post_event_from_gui(&app->frame, index);
}

static void wifi_scene_menu_enter(void* context) {
    WifiSettings* app = context;
    SceneWifiMenu* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdMenu);
    gui_lock(app->frame.gui);
    data->front_menu = submenu_alloc(app->frame.front_scene_window);
    data->back_menu = submenu_alloc(app->frame.back_scene_window);
    /* The index passed for each row is the event value that wifi_scene_menu_event switches on, not
       the row's position: the first row is 2 and the second is 3. */
    submenu_add_item(data->front_menu, "View IP address", SceneEventViewIp, wifi_scene_menu_callback, app);
    submenu_add_item(data->front_menu, "Forget network", SceneEventForget, wifi_scene_menu_callback, app);
    /* No callbacks: it takes the same keys as the front one and follows it. */
    submenu_add_item(data->back_menu, "View IP address", SceneEventViewIp, NULL, NULL);
    submenu_add_item(data->back_menu, "Forget network", SceneEventForget, NULL, NULL);
    gui_unlock(app->frame.gui);
}

static bool wifi_scene_menu_event(SceneManagerEvent* event, void* context) {
    WifiSettings* app = context;
    /* Back is not consumed here, unlike in the root scenes, and is left to the scene manager. */
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case SceneEventStateChanged:
        /* The rows do not depend on the connection, so the result is ignored: either the scene is
           replaced because no network is configured, or nothing on it has to change. */
        wifi_settings_replace_if_not_configured(app, wifi_settings_take_state(app));
        return true;
    case SceneEventViewIp:
        scene_manager_next_scene(app->frame.scene_manager, SceneIdInfo);
        return true;
    case SceneEventForget:
        scene_manager_next_scene(app->frame.scene_manager, SceneIdForget);
        return true;
    default:
        return false;
    }
}

static void wifi_scene_menu_exit(void* context) {
    WifiSettings* app = context;
    SceneWifiMenu* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdMenu);
    gui_lock(app->frame.gui);
    /* Both menus are freed under the lock that covered their creation, and the pointers are
       cleared so the scene's data keeps no stale widget. */
    submenu_free(data->front_menu);
    submenu_free(data->back_menu);
    gui_unlock(app->frame.gui);
    data->front_menu = NULL;
    data->back_menu = NULL;
}

/* Info. */

static void wifi_scene_info_refresh(WifiSettings* app, SceneWifiInfo* data, WifiModelState state) {
    /* Follows wifi_scene_state_refresh: the address is copied out first, then both views are
       updated under one hold of the GUI lock, so the two displays change together. */
    KeloString* ip = kelo_string_alloc();
    wifi_model_get_ip(app->model, ip);
    const bool connected = state == WifiModelStateConnected;
    gui_lock(app->frame.gui);
    wifi_info_view_set_address(data->back_view, connected, kelo_string_get_cstr(ip));
    wifi_info_view_set_address(data->front_view, connected, kelo_string_get_cstr(ip));
    gui_unlock(app->frame.gui);
    kelo_string_free(ip);
}

static void wifi_scene_info_enter(void* context) {
    WifiSettings* app = context;
    SceneWifiInfo* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdInfo);
    /* The scene has no selectable item, so a key event from the frame is its own way out; it is
       withdrawn in the exit callback. */
    settings_app_frame_add_scene_key_event(&app->frame, SceneEventExit);
    gui_lock(app->frame.gui);
    data->back_view = wifi_info_view_back_alloc(app->frame.back_scene_window);
    data->front_view = wifi_info_view_front_alloc(app->frame.front_scene_window);
    gui_unlock(app->frame.gui);
    /* Called after the unlock above, because the refresh takes the GUI lock itself. */
    wifi_scene_info_refresh(app, data, wifi_model_get_state(app->model));
}

static bool wifi_scene_info_event(SceneManagerEvent* event, void* context) {
    WifiSettings* app = context;
    SceneWifiInfo* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdInfo);
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SceneEventStateChanged) {
        const WifiModelState state = wifi_settings_take_state(app);
        /* While the network stays configured, each state event handled here reads the address
           again, so a new one appears without leaving the scene. */
        if(!wifi_settings_replace_if_not_configured(app, state)) wifi_scene_info_refresh(app, data, state);
        return true;
    }
    if(event->event == SceneEventExit) {
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    return false;
}

static void wifi_scene_info_exit(void* context) {
    WifiSettings* app = context;
    SceneWifiInfo* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdInfo);
    settings_app_frame_remove_scene_key_event(&app->frame);
    gui_lock(app->frame.gui);
    wifi_info_view_free(data->back_view);
    wifi_info_view_free(data->front_view);
    gui_unlock(app->frame.gui);
    data->back_view = NULL;
    data->front_view = NULL;
}

/* Forget. */

/* GUI thread. */
static void wifi_scene_forget_callback(uint8_t option, void* context) {
    WifiSettings* app = context;
    /* Option 0 is the first text given to dialog_set_options, "Forget"; any other option counts as
       "Cancel". Swapping the texts there without changing this test would make "Cancel" forget the
       network. */
    settings_app_frame_post_event_from_gui(&app->frame, option == 0 ? SceneEventConfirm : SceneEventCancel);
}

static void wifi_scene_forget_enter(void* context) {
    WifiSettings* app = context;
    SceneWifiForget* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdForget);
    gui_lock(app->frame.gui);
    data->front_dialog = dialog_alloc(app->frame.front_scene_window);
    dialog_set_text(data->front_dialog, "Forget network?");
    dialog_set_options(data->front_dialog, "Forget", "Cancel");
    /* The colours go by option order as well, so the warning colour belongs to "Forget". */
    dialog_set_option_colors(data->front_dialog, color_hex_to_rgb(WIFI_SETTINGS_COLOR_DANGER),
                             color_hex_to_rgb(WIFI_SETTINGS_COLOR_PLAIN));
    dialog_set_callback(data->front_dialog, wifi_scene_forget_callback, app);
    /* The back dialog shows the same question but has no callback, so one answer posts one event. */
    data->back_dialog = dialog_alloc(app->frame.back_scene_window);
    dialog_set_text(data->back_dialog, "Forget network?");
    dialog_set_options(data->back_dialog, "Forget", "Cancel");
    gui_unlock(app->frame.gui);
}

static bool wifi_scene_forget_event(SceneManagerEvent* event, void* context) {
    WifiSettings* app = context;
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SceneEventConfirm) {
        /* The model logs a refusal and returns nothing, so the application goes back to the
           settings menu whether or not the network was forgotten. */
        wifi_model_forget(app->model);
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    }
    if(event->event == SceneEventCancel) {
        /* Nothing has been changed at this point; cancelling just returns to the scene below. */
        scene_manager_previous_scene(app->frame.scene_manager);
        return true;
    }
    return false;
}

static void wifi_scene_forget_exit(void* context) {
    WifiSettings* app = context;
    SceneWifiForget* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdForget);
    gui_lock(app->frame.gui);
    /* Freed under the GUI lock like the other scenes' widgets, as the GUI thread shares them. */
    dialog_free(data->front_dialog);
    dialog_free(data->back_dialog);
    gui_unlock(app->frame.gui);
    data->front_dialog = NULL;
    data->back_dialog = NULL;
}

static const Scene wifi_scene_not_connected = {
    .enter_callback = wifi_scene_not_connected_enter,
    .exit_callback = wifi_scene_not_connected_exit,
    .event_callback = wifi_scene_not_connected_event,
    .data_size = sizeof(SceneWifiNotConnected),
};
static const Scene wifi_scene_state = {
    .enter_callback = wifi_scene_state_enter,
    .exit_callback = wifi_scene_state_exit,
    .event_callback = wifi_scene_state_event,
    .data_size = sizeof(SceneWifiState),
};
static const Scene wifi_scene_menu = {
    .enter_callback = wifi_scene_menu_enter,
    .exit_callback = wifi_scene_menu_exit,
    .event_callback = wifi_scene_menu_event,
    .data_size = sizeof(SceneWifiMenu),
};
static const Scene wifi_scene_info = {
    .enter_callback = wifi_scene_info_enter,
    .exit_callback = wifi_scene_info_exit,
    .event_callback = wifi_scene_info_event,
    .data_size = sizeof(SceneWifiInfo),
};
static const Scene wifi_scene_forget = {
    .enter_callback = wifi_scene_forget_enter,
    .exit_callback = wifi_scene_forget_exit,
    .event_callback = wifi_scene_forget_event,
    .data_size = sizeof(SceneWifiForget),
};

/* Each scene is placed by its id, so the array's order follows WifiSettingsSceneId and not the
   order of these lines. */
static const Scene* const wifi_settings_scenes[SceneIdMax] = {
    [SceneIdNotConnected] = &wifi_scene_not_connected,
    [SceneIdState] = &wifi_scene_state,
    [SceneIdMenu] = &wifi_scene_menu,
    [SceneIdInfo] = &wifi_scene_info,
    [SceneIdForget] = &wifi_scene_forget,
};

int32_t wifi_settings_entry(void* arg) {
    /* A descriptor means the settings menu only wants this row's titles and icons; they are filled
       in and no application is started. */
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, WIFI_SETTINGS_APPID);
    if(desc) {
        wifi_settings_describe(desc);
        return 0;
    }
    /* Zeroed, so state_event_pending starts out false and the first publication is able to post
       its event. */
    WifiSettings* app = calloc(1, sizeof(WifiSettings));
    kelo_check(app);
    const SettingsAppFrameConfig config = {
        .appid = WIFI_SETTINGS_APPID,
        .scenes = wifi_settings_scenes,
        .scene_count = SceneIdMax,
        .header_text = "SETTINGS",
        .location = "Wi-Fi",
    };
    /* The frame must be ready before the state callback is installed below, because that callback
       posts into it from the publishing thread. */
    settings_app_frame_init(&app->frame, &config, app);
    app->model = wifi_model_alloc();
    /* Installed before the state is read, so a change that comes after the read is not missed: it
       arrives as an event once the loop runs. */
    wifi_model_set_state_callback(app->model, wifi_settings_state_callback, app);
    /* A configured network opens the state scene even while it is disconnected; the not-connected
       scene comes first only when there is none. */
    const bool configured = wifi_model_get_state(app->model) != WifiModelStateNotConfigured;
    scene_manager_next_scene(app->frame.scene_manager, configured ? SceneIdState : SceneIdNotConnected);
    settings_app_frame_run(&app->frame);
    /* No state event after the scenes are gone. */
    wifi_model_set_state_callback(app->model, NULL, NULL);
    /* The frame goes before the model, since its scenes query the model, and app goes last because
       it contains the frame. */
    settings_app_frame_deinit(&app->frame);
    wifi_model_free(app->model);
    free(app);
    return 0;
}
