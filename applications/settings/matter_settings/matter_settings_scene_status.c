/* The status screens: commissioning under way, done or failed, and the restart after a reset. */
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "matter_settings_i.h"
#include "power.h"

#define MATTER_SETTINGS_IMAGES "/ext/apps_assets/settings/images/"
/* How long the restart message stays on the displays before the reboot is requested: 2.5 seconds. */
#define MATTER_REBOOT_DELAY_MS 2500U

/* What one status screen shows. The header appears on both displays, the icon has a variant for
   each, and the additional text is for the back one only. */
typedef struct {
    const char* icons[2]; /* front, back */
    const char* header;
    const char* back_text;
} MatterStatusLook;

/* Indexed by scene id. The main and pairing scenes have no entry, so their rows hold NULL pointers
   and their ids must not be passed to matter_status_show. A new status scene needs a row here. */
static const MatterStatusLook matter_status_looks[SceneIdsCount] = {
    [SceneIdCommissionStart] = {{"/ext/shared/animations/spinner_front_8x8.anim",
                                 "/ext/shared/animations/spinner_back_16x16.anim"},
                                "Connecting...",
                                "Might take a few minutes"},
    [SceneIdCommissionDone] = {{MATTER_SETTINGS_IMAGES "checkmark_front_8x6.image",
                                MATTER_SETTINGS_IMAGES "checkmark_back_12x10.image"},
                               "Connected",
                               ""},
    [SceneIdCommissionFail] = {{MATTER_SETTINGS_IMAGES "cross_front_7x7.image",
                                MATTER_SETTINGS_IMAGES "cross_back_10x11.image"},
                               "Cannot connect",
                               ""},
    [SceneIdReboot] = {{MATTER_SETTINGS_IMAGES "spinner_front_7x7.image",
                        MATTER_SETTINGS_IMAGES "spinner_back_16x16.image"},
                       "Restarting device...",
                       ""},
};

/* The caller holds the GUI lock. */
static void matter_status_show(MatterSettings* app, uint32_t scene_id) {
    /* The one id selects both the scene's data and its look, so it must be the id of the scene
       being entered, whose data_size is that of MatterSceneStatus. */
    MatterSceneStatus* data = scene_manager_get_scene_data(app->frame.scene_manager, scene_id);
    const MatterStatusLook* look = &matter_status_looks[scene_id];
    data->statuses[0] = status_view_alloc(app->frame.front_scene_window);
    data->statuses[1] = status_view_alloc(app->frame.back_scene_window);
    for(size_t side = 0; side < 2; side++) {
        status_view_set_icon(data->statuses[side], look->icons[side]);
        status_view_set_header(data->statuses[side], look->header);
        /* For example, commissioning under way shows "Connecting..." on both sides but "Might take
           a few minutes" only on side 1; the front gets an empty text. */
        status_view_set_additional_text(data->statuses[side], side == 1 ? look->back_text : "");
    }
}

/* Takes the GUI lock around the drawing for scenes that change nothing else. The restart scene
   calls matter_status_show itself, since it also shows the navigation bar under the same lock. */
static void matter_status_enter(MatterSettings* app, uint32_t scene_id) {
    gui_lock(app->frame.gui);
    matter_status_show(app, scene_id);
    gui_unlock(app->frame.gui);
}

/* Must be given the same id as the matching enter, because the views are found through that
   scene's data. */
static void matter_status_exit(MatterSettings* app, uint32_t scene_id) {
    MatterSceneStatus* data = scene_manager_get_scene_data(app->frame.scene_manager, scene_id);
    gui_lock(app->frame.gui);
    for(size_t side = 0; side < 2; side++) {
        /* A side without a view is skipped, and the pointer is cleared after freeing, so a second
           call frees nothing twice. */
        if(data->statuses[side]) status_view_free(data->statuses[side]);
        data->statuses[side] = NULL;
    }
    gui_unlock(app->frame.gui);
}

/* Done and fail: Back returns to the main page, or to the settings menu when none lies below. */
static bool matter_status_back_event(SceneManagerEvent* event, void* context) {
    /* The result is false even for Back, so the scene manager still leaves the scene; the call
       only decides whether the settings menu is asked for as well. */
    if(event->type == SceneManagerEventTypeBack) matter_settings_exit_if_last(context);
    return false;
}

/* ---- commissioning under way: no way back but the switch ---- */

static void matter_scene_commission_start_enter(void* context) {
    matter_status_enter(context, SceneIdCommissionStart);
}

static bool matter_scene_commission_start_event(SceneManagerEvent* event, void* context) {
    (void)context;
    /* True marks Back as handled, which keeps this scene on the displays. Other events, among them
       the commissioning results, are reported as unhandled here. */
    return event->type == SceneManagerEventTypeBack;
}

static void matter_scene_commission_start_exit(void* context) {
    matter_status_exit(context, SceneIdCommissionStart);
}

const Scene matter_scene_commission_start = {
    .enter_callback = matter_scene_commission_start_enter,
    .exit_callback = matter_scene_commission_start_exit,
    .event_callback = matter_scene_commission_start_event,
    .data_size = sizeof(MatterSceneStatus),
};

/* ---- done ---- */

static void matter_scene_commission_done_enter(void* context) {
    matter_status_enter(context, SceneIdCommissionDone);
}

static void matter_scene_commission_done_exit(void* context) {
    matter_status_exit(context, SceneIdCommissionDone);
}

const Scene matter_scene_commission_done = {
    .enter_callback = matter_scene_commission_done_enter,
    .exit_callback = matter_scene_commission_done_exit,
    .event_callback = matter_status_back_event,
    .data_size = sizeof(MatterSceneStatus),
};

/* ---- failed ---- */

static void matter_scene_commission_fail_enter(void* context) {
    matter_status_enter(context, SceneIdCommissionFail);
}

static void matter_scene_commission_fail_exit(void* context) {
    matter_status_exit(context, SceneIdCommissionFail);
}

const Scene matter_scene_commission_fail = {
    .enter_callback = matter_scene_commission_fail_enter,
    .exit_callback = matter_scene_commission_fail_exit,
    .event_callback = matter_status_back_event,
    .data_size = sizeof(MatterSceneStatus),
};

/* ---- restart after the reset ---- */

/* The application thread stays here until the device restarts; the GUI thread keeps drawing. */
static void matter_scene_reboot_enter(void* context) {
    MatterSettings* app = context;
    gui_lock(app->frame.gui);
    widget_set_visible(nav_bar_get_base(app->frame.back_nav_bar), true);
    matter_status_show(app, SceneIdReboot);
    /* Released before the delay: the GUI thread needs the lock to draw the message, which would
       otherwise not appear during the wait. */
    gui_unlock(app->frame.gui);
    /* Blocks the application thread inside the enter callback, so no Back press or Matter event is
       processed between the message and the reboot. */
    kelo_delay_ms(MATTER_REBOOT_DELAY_MS);
    power_reboot(kelo_record_open(RECORD_POWER), PowerRebootNormal);
}

/* Nothing is handled here, as the enter callback keeps the thread until it has asked for the
   reboot. */
static bool matter_scene_reboot_event(SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return false;
}

static void matter_scene_reboot_exit(void* context) {
    matter_status_exit(context, SceneIdReboot);
}

const Scene matter_scene_reboot = {
    .enter_callback = matter_scene_reboot_enter,
    .exit_callback = matter_scene_reboot_exit,
    .event_callback = matter_scene_reboot_event,
    .data_size = sizeof(MatterSceneStatus),
};
