/* Shut down (with the wait for the USB cable to go) and restart. */
#include "kelo_kernel.h"
#include "system_settings_i.h"

/* Takes the user through shutting down and restarting. Shut down starts at the confirm dialog or,
   with a USB cable in, at a screen that waits for the power service to report a change and moves
   on to the same dialog once the cable is out. Restart asks first, then shows a spinner and
   reboots from within the scene's enter callback, which does not return. The power menu pushes one
   location for each route, and whichever screen leads back to that menu pops it once. */
enum {
    SceneEventPowerUsbConnectionEvent = 1,
};

/* ---- shut-down confirm ---- */

static void system_settings_scene_shut_down_confirm_enter(void* context) {
    SystemSettings* app = context;
    system_settings_confirm_enter(
        app, scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPowerShutDownConfirm), "Shut down\ndevice??",
        "Shut down device?", "Yes", "Cancel", SYSTEM_SETTINGS_COLOR_DANGER, SYSTEM_SETTINGS_COLOR_PLAIN);
}

static bool system_settings_scene_shut_down_confirm_event(SceneManagerEvent* event, void* context) {
    SystemSettings* app = context;
    SceneManager* scenes = app->frame.scene_manager;
    /* The Back key and the dialog's "Cancel" take the same path. */
    bool cancel = event->type == SceneManagerEventTypeBack ||
                  (event->type == SceneManagerEventTypeCustom && event->event == SceneEventCancel);
    if(cancel) {
        system_settings_pop_location(app);
        /* The stack under this dialog is either main, power menu, or main, power menu, unplug
           screen. Searching by id lands on the power menu in both cases. A single step back would,
           in the second case, show the unplug screen after its location had been popped. */
        scene_manager_search_and_switch_to_previous_scene(scenes, SceneIdPowerMenu);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != SceneEventConfirm) return false;
    /* A true result means the request was accepted, so the dialog is left in place; false means it
       was refused and the code below has to leave the screen. */
    if(power_off(app->power)) return false; /* the screen stays until the power goes */
    /* Refused: USB power came back. The unplug screen below owns "SHUT DOWN" and pops it on its
     * Back; popping it here as well would take the power menu's location with it. */
    if(!scene_manager_has_previous_scene(scenes, SceneIdPowerUnplugUsb)) system_settings_pop_location(app);
    /* One step back leads to the unplug screen if the user came through it, and the wait starts
       again there; otherwise it leads to the power menu. */
    return scene_manager_previous_scene(scenes);
}

static void system_settings_scene_shut_down_confirm_exit(void* context) {
    SystemSettings* app = context;
    system_settings_confirm_exit(app,
                                 scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPowerShutDownConfirm));
}

const Scene system_settings_scene_power_shut_down_confirm = {
    .enter_callback = system_settings_scene_shut_down_confirm_enter,
    .exit_callback = system_settings_scene_shut_down_confirm_exit,
    .event_callback = system_settings_scene_shut_down_confirm_event,
    .data_size = sizeof(SceneSystemPowerShutDownConfirm),
};

/* ---- unplug USB ---- */

/* Power service thread. */
static void system_settings_unplug_usb_power_callback(const void* message, void* context) {
    const PowerEvent* event = message;
    /* Runs on another thread, so it touches no scene data or view: it queues an event and leaves
       reading the cable state to the application thread. */
    if(event->type == PowerEventUsbConnectionStateUpdate) {
        system_settings_send_custom_event(context, SceneEventPowerUsbConnectionEvent);
    }
}

static void system_settings_scene_unplug_usb_enter(void* context) {
    SystemSettings* app = context;
    SettingsScenePowerUnplugUsb* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPowerUnplugUsb);
    /* Events that arrive while the views are still being built wait in the queue, since this same
       thread handles them after the enter callback is done. The subscription is kept because the
       exit callback needs it to unsubscribe. */
    data->power_subscription =
        kelo_pubsub_subscribe(power_get_pubsub(app->power), system_settings_unplug_usb_power_callback, app);
    gui_lock(app->frame.gui);
    data->statuses[0] = status_view_alloc(app->frame.front_scene_window);
    data->statuses[1] = status_view_alloc(app->frame.back_scene_window);
    status_view_set_icon(data->statuses[0], "/ext/apps_assets/settings/images/warning_front_8x8.image");
    status_view_set_icon(data->statuses[1], "/ext/apps_assets/settings/images/error_back_11x11.image");
    for(size_t side = 0; side < 2; side++) {
        status_view_set_header(data->statuses[side], "Unplug USB cable\nto continue");
        status_view_set_additional_text(data->statuses[side], "");
    }
    gui_unlock(app->frame.gui);
}

static bool system_settings_scene_unplug_usb_event(SceneManagerEvent* event, void* context) {
    SystemSettings* app = context;
    SceneManager* scenes = app->frame.scene_manager;
    if(event->type == SceneManagerEventTypeBack) {
        /* The unplug screen sits directly above the power menu, so one pop and one step back
           restore both the bar and the page. */
        system_settings_pop_location(app);
        return scene_manager_previous_scene(scenes);
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != SceneEventPowerUsbConnectionEvent) return false;
    /* The event tells of a change, not of its direction, so the state is read again. If the cable
       is pulled and put back before the queue is served, both events find it connected and the
       screen stays. */
    if(power_is_usb_connected(app->power)) return false;
    /* No location is pushed: the confirm dialog goes on under the "SHUT DOWN" already on the bar. */
    scene_manager_next_scene(scenes, SceneIdPowerShutDownConfirm);
    return true;
}

static void system_settings_scene_unplug_usb_exit(void* context) {
    SystemSettings* app = context;
    SettingsScenePowerUnplugUsb* data = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPowerUnplugUsb);
    /* Unsubscribing comes first, so the power service stops queueing events for this screen before
       its views are taken down. */
    kelo_pubsub_unsubscribe(power_get_pubsub(app->power), data->power_subscription);
    data->power_subscription = NULL;
    system_settings_free_views(app, data->statuses);
}

const Scene system_settings_scene_power_unplug_usb = {
    .enter_callback = system_settings_scene_unplug_usb_enter,
    .exit_callback = system_settings_scene_unplug_usb_exit,
    .event_callback = system_settings_scene_unplug_usb_event,
    .data_size = sizeof(SettingsScenePowerUnplugUsb),
};

/* ---- restart confirm ---- */

static void system_settings_scene_restart_confirm_enter(void* context) {
    SystemSettings* app = context;
    /* Both options use the plain colour; the shut-down and factory reset dialogs mark their first
       option with the danger colour. */
    system_settings_confirm_enter(
        app, scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPowerRestartConfirm), "Restart device?",
        "Restart device?", "Restart", "Cancel", SYSTEM_SETTINGS_COLOR_PLAIN, SYSTEM_SETTINGS_COLOR_PLAIN);
}

static bool system_settings_scene_restart_confirm_event(SceneManagerEvent* event, void* context) {
    SystemSettings* app = context;
    SceneManager* scenes = app->frame.scene_manager;
    if(event->type == SceneManagerEventTypeCustom && event->event == SceneEventConfirm) {
        /* "RESTART" stays on the bar, as there is no way back from the next scene. */
        scene_manager_next_scene(scenes, SceneIdPowerRestart);
        return true;
    }
    if(event->type == SceneManagerEventTypeBack ||
       (event->type == SceneManagerEventTypeCustom && event->event == SceneEventCancel)) {
        system_settings_pop_location(app);
        /* A single step is enough here, because the power menu opens this dialog directly. */
        return scene_manager_previous_scene(scenes);
    }
    return false;
}

static void system_settings_scene_restart_confirm_exit(void* context) {
    SystemSettings* app = context;
    system_settings_confirm_exit(app,
                                 scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPowerRestartConfirm));
}

const Scene system_settings_scene_power_restart_confirm = {
    .enter_callback = system_settings_scene_restart_confirm_enter,
    .exit_callback = system_settings_scene_restart_confirm_exit,
    .event_callback = system_settings_scene_restart_confirm_event,
    .data_size = sizeof(SceneSystemPowerRestartConfirm),
};

/* ---- restart ---- */

/* The application thread stays here until the device restarts; the GUI thread keeps drawing. */
static void system_settings_scene_restart_enter(void* context) {
    SystemSettings* app = context;
    /* The scene data is a bare array of two view pointers, front then back, with no struct around
       it; data_size below must match that. */
    StatusView** views = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPowerRestart);
    gui_lock(app->frame.gui);
    system_settings_show_restarting(app, views);
    /* The lock has to be released before the delay: held for those 2500 ms, it would keep the GUI
       thread from drawing the spinner. */
    gui_unlock(app->frame.gui);
    kelo_delay_ms(SYSTEM_SETTINGS_RESTART_DELAY_MS);
    system_settings_reboot(app);
}

static bool system_settings_scene_restart_event(SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    /* The enter callback blocks this thread until the reset, so the scene has no event to act on. */
    return false;
}

static void system_settings_scene_restart_exit(void* context) {
    SystemSettings* app = context;
    system_settings_free_views(app, scene_manager_get_scene_data(app->frame.scene_manager, SceneIdPowerRestart));
}

const Scene system_settings_scene_power_restart = {
    .enter_callback = system_settings_scene_restart_enter,
    .exit_callback = system_settings_scene_restart_exit,
    .event_callback = system_settings_scene_restart_event,
    .data_size = sizeof(StatusView*) * 2,
};
