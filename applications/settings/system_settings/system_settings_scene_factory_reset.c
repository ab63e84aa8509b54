/* Factory reset: the question, then the reset through the updater. */
#include "factory_reset.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "system_settings_i.h"
#include "updater.h"

#define SYSTEM_SETTINGS_SESSION_RETRY_MS 5000U

static void system_settings_scene_factory_reset_confirm_enter(void* context) {
    SystemSettings* app = context;
    system_settings_confirm_enter(app,
                                  scene_manager_get_scene_data(app->frame.scene_manager, SceneIdFactoryResetConfirm),
                                  "Reset\ndevice?", "Reset the device? All user\ndata will be erased", "Reset",
                                  "Cancel", SYSTEM_SETTINGS_COLOR_DANGER, SYSTEM_SETTINGS_COLOR_PLAIN);
}

static bool system_settings_scene_factory_reset_confirm_event(SceneManagerEvent* event, void* context) {
    SystemSettings* app = context;
    SceneManager* scenes = app->frame.scene_manager;
    if(event->type == SceneManagerEventTypeCustom && event->event == SceneEventConfirm) {
        scene_manager_next_scene(scenes, SceneIdFactoryReset);
        return true;
    }
    if(event->type == SceneManagerEventTypeBack ||
       (event->type == SceneManagerEventTypeCustom && event->event == SceneEventCancel)) {
        system_settings_pop_location(app);
        scene_manager_previous_scene(scenes);
        return true;
    }
    return false;
}

static void system_settings_scene_factory_reset_confirm_exit(void* context) {
    SystemSettings* app = context;
    system_settings_confirm_exit(app,
                                 scene_manager_get_scene_data(app->frame.scene_manager, SceneIdFactoryResetConfirm));
}

const Scene system_settings_scene_factory_reset_confirm = {
    .enter_callback = system_settings_scene_factory_reset_confirm_enter,
    .exit_callback = system_settings_scene_factory_reset_confirm_exit,
    .event_callback = system_settings_scene_factory_reset_confirm_event,
    .data_size = sizeof(SceneSystemFactoryResetConfirm),
};

/* The whole reset runs here, on the application thread, until the device restarts. */
static void system_settings_scene_factory_reset_enter(void* context) {
    SystemSettings* app = context;
    StatusView** views = scene_manager_get_scene_data(app->frame.scene_manager, SceneIdFactoryReset);
    gui_lock(app->frame.gui);
    widget_set_visible(nav_bar_get_base(app->frame.back_nav_bar), true);
    system_settings_show_restarting(app, views);
    gui_unlock(app->frame.gui);
    kelo_delay_ms(SYSTEM_SETTINGS_RESTART_DELAY_MS);

    Updater* updater = kelo_record_open(RECORD_UPDATER);
    /* The battery rule or another session may refuse: wait for them, however long. */
    while(updater_session_start(updater) != UpdaterStatusOk) kelo_delay_ms(SYSTEM_SETTINGS_SESSION_RETRY_MS);
    factory_reset_perform(updater, false);
    /* On success the reset queued the hand-over to the update loader, which resets the device while
     * the updater handles it: a synchronous request behind it returns only when nothing was handed
     * over (the recovery bundle failed its checks and the card is untouched). */
    UpdaterSettings settings;
    updater_get_settings(updater, &settings);
    kelo_log_print_format(KeloLogLevelError, SYSTEM_SETTINGS_TAG, "Factory reset failed");
    updater_session_stop(updater);
    kelo_record_close(RECORD_UPDATER);
    system_settings_reboot(app);
}

static bool system_settings_scene_factory_reset_event(SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return false;
}

static void system_settings_scene_factory_reset_exit(void* context) {
    SystemSettings* app = context;
    system_settings_free_views(app, scene_manager_get_scene_data(app->frame.scene_manager, SceneIdFactoryReset));
}

const Scene system_settings_scene_factory_reset = {
    .enter_callback = system_settings_scene_factory_reset_enter,
    .exit_callback = system_settings_scene_factory_reset_exit,
    .event_callback = system_settings_scene_factory_reset_event,
    .data_size = sizeof(StatusView*) * 2,
};
