/* The smart-home settings: record, menu row, start-up, the application's event handling and exit. */
#include "matter_settings.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "matter_settings_i.h"

/* Used for both the input queue and the event queue. */
#define MATTER_SETTINGS_QUEUE_DEPTH 8U
/* The Matter thread posts with its channel's mutex held: it never waits long for room, so the
 * application's teardown can always unsubscribe. */
#define MATTER_SETTINGS_POST_TIMEOUT_MS 100U

/* Indexed by scene id: an id added without an entry here would leave a NULL scene in the table. */
static const Scene* const matter_scenes[SceneIdsCount] = {
    [SceneIdMain] = &matter_scene_main,
    [SceneIdPairing] = &matter_scene_pairing,
    [SceneIdCommissionStart] = &matter_scene_commission_start,
    [SceneIdCommissionDone] = &matter_scene_commission_done,
    [SceneIdCommissionFail] = &matter_scene_commission_fail,
    [SceneIdReboot] = &matter_scene_reboot,
};

/* The cast to unsigned turns a negative status into a large number, so one comparison catches both
   ends of the range. The order of the texts must follow the values of MatterStatus. */
const char* matter_settings_status_text(MatterStatus status) {
    static const char* const texts[MatterStatusMax] = {"Ok", "Timeout", "FsError", "BadConfig"};
    return (unsigned)status < MatterStatusMax ? texts[status] : "Unknown";
}

/* When the link is not up, nothing is opened here: the posted event later reaches
   matter_settings_event_queue_callback, which replaces this application with the Wi-Fi settings.
   Until then the application goes on running, so the caller has to act on the false. */
bool matter_settings_check_wifi_connectivity(MatterSettings* app) {
    kelo_check(app);
    if(wifi_poller_get_state(app->wifi_poller) == WifiPollerStateLinkUp) return true;
    /* The application thread posts to its own queue: never wait for room. */
    settings_app_frame_post_event_from_gui(&app->frame, AppEventRequiredWifiNotAvailable);
    return false;
}

/* Commissioning events replace whatever scene is on top, Main included, so a scene can be left
   with no Main below it. In that case this leaves for the settings menu and returns true; with
   Main below it returns false and the step back is up to the caller. */
bool matter_settings_exit_if_last(MatterSettings* app) {
    kelo_check(app);
    if(scene_manager_has_previous_scene(app->frame.scene_manager, SceneIdMain)) return false;
    settings_app_frame_return_to_menu(&app->frame);
    return true;
}

/* Logs the failure and asks to leave for the menu, then returns, so the caller has to stop its own
   work. */
void matter_settings_abort(MatterSettings* app, const char* what, MatterStatus status) {
    kelo_check(app && what);
    kelo_log_print_format(KeloLogLevelError, MATTER_SETTINGS_TAG, "%s failed: %s", what,
                          matter_settings_status_text(status));
    settings_app_frame_return_to_menu(&app->frame);
}

/* Matter service thread. */
static void matter_settings_matter_callback(const void* message, void* context) {
    MatterSettings* app = context;
    const MatterEvent* event = message;
    uint32_t app_event;
    /* app_event is used only after a true result. Events without a counterpart in the application
       are skipped, and just the commissioning ones among them are logged. */
    if(!matter_settings_app_event(event, &app_event)) {
        if(event->type == MatterEventTypeCommissioning) {
            kelo_log_print_format(KeloLogLevelWarn, MATTER_SETTINGS_TAG, "Unknown commissioning status %u",
                                  event->commissioning.status);
        }
        return;
    }
    /* This thread touches no scene: the event crosses to the application's event loop through the
       queue. If there is no room within 100 ms, the event is lost and the scene stays as it was. */
    if(kelo_message_queue_put(app->frame.event_queue, &app_event,
                              kelo_ms_to_ticks(MATTER_SETTINGS_POST_TIMEOUT_MS)) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, MATTER_SETTINGS_TAG, "Event %lu dropped", (unsigned long)app_event);
    }
}

static void matter_settings_event_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    MatterSettings* app = context;
    SceneManager* scenes = app->frame.scene_manager;
    uint32_t event;
    /* A timeout of 0 takes what is waiting without blocking the event loop, so several events
       queued before one wake-up are handled in one go. */
    while(kelo_message_queue_get(app->frame.event_queue, &event, 0) == KeloStatusOk) {
        switch(event) {
        case AppEventMatterCommStart:
            /* Replaced and not stacked, here and in the two cases below, so that Back does not
               lead through earlier stages of the commissioning. */
            scene_manager_replace_current_scene(scenes, SceneIdCommissionStart);
            break;
        case AppEventMatterCommComplete:
            scene_manager_replace_current_scene(scenes, SceneIdCommissionDone);
            break;
        case AppEventMatterCommFail:
            scene_manager_replace_current_scene(scenes, SceneIdCommissionFail);
            break;
        case AppEventRequiredWifiNotAvailable:
            desktop_replace_current_app(app->frame.desktop, "wifi_settings", NULL);
            break;
        /* Values that the application does not handle itself are meant for the current scene. */
        default:
            scene_manager_handle_custom_event(scenes, event);
            break;
        }
    }
}

static MatterSettings* matter_settings_alloc(void) {
    MatterSettings* app = calloc(1, sizeof(MatterSettings));
    kelo_check(app);
    const SettingsAppFrameConfig config = {
        .appid = MATTER_SETTINGS_APPID,
        .scenes = matter_scenes,
        .scene_count = SceneIdsCount,
        .input_queue_depth = MATTER_SETTINGS_QUEUE_DEPTH,
        .event_queue_depth = MATTER_SETTINGS_QUEUE_DEPTH,
        .header_text = "SETTINGS",
        .location = "SMART HOME",
    };
    settings_app_frame_init(&app->frame, &config, app);
    app->matter = kelo_record_open(RECORD_MATTER);
    app->status_lights = kelo_record_open(RECORD_STATUS_LIGHTS);
    app->brightness_control = kelo_record_open(RECORD_BRIGHTNESS_CONTROL);

    /* The event queue already has a handler from the frame. It is removed first so that ours can
       take its place and handle the commissioning and Wi-Fi events before passing the rest on to
       the scenes. */
    kelo_event_loop_unsubscribe(app->frame.event_loop, app->frame.event_queue);
    kelo_event_loop_subscribe_message_queue(app->frame.event_loop, app->frame.event_queue, KeloEventLoopEventIn,
                                            matter_settings_event_queue_callback, app);
    /* Needs the frame and the Matter record set up above, because the callback can run and use the
       event queue as soon as it is subscribed. */
    app->matter_subscription =
        kelo_pubsub_subscribe(matter_get_pubsub(app->matter), matter_settings_matter_callback, app);
    app->wifi_poller = wifi_poller_alloc();
    return app;
}

static void matter_settings_free(MatterSettings* app) {
    /* Both before the frame frees the queues they post to. */
    wifi_poller_free(app->wifi_poller);
    /* Still needs app->matter, so the records are closed further down. */
    kelo_pubsub_unsubscribe(matter_get_pubsub(app->matter), app->matter_subscription);
    settings_app_frame_deinit(&app->frame);
    kelo_record_close(RECORD_MATTER);
    kelo_record_close(RECORD_STATUS_LIGHTS);
    kelo_record_close(RECORD_BRIGHTNESS_CONTROL);
    free(app);
}

int32_t matter_settings_entry(void* arg) {
    /* The entry serves two kinds of call. With a descriptor it fills in the titles and icons of
       the menu row and returns without starting anything; with NULL it runs the application. */
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, MATTER_SETTINGS_APPID);
    if(desc) {
        kelo_string_set_str(desc->front_title, "Smart home");
        kelo_string_set_str(desc->back_title, "Smart home");
        kelo_string_set_str(desc->front_icon, "/ext/apps_assets/matter_settings/images/house_front_8x8.image");
        kelo_string_set_str(desc->back_icon, "/ext/apps_assets/matter_settings/images/house_back_11x11.image");
        return 0;
    }
    MatterSettings* app = matter_settings_alloc();
    /* Main goes on the stack before the frame runs, so there is a scene to receive the first
       events. Teardown starts once the run has returned. */
    scene_manager_next_scene(app->frame.scene_manager, SceneIdMain);
    settings_app_frame_run(&app->frame);
    matter_settings_free(app);
    return 0;
}
