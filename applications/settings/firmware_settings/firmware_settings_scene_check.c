/* The Check scene (a spinner while the updater checks, retried for 10 s) and the CheckResult scene. */
#include "color.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "firmware_settings_i.h"


/* Ten seconds in microseconds. It limits how long failed checks are repeated, not how long a
   single check may take. */
#define CHECK_DEADLINE_US 10000000U
#define CHECK_RESULT_SHOW_MS 3000U

/* The outcome of a check as event codes, sent by the state callback and read by check_event(). */
typedef enum {
    FirmwareSettingsCheckSceneEventAvailable = 0,
    FirmwareSettingsCheckSceneEventNotAvailable = 1,
    FirmwareSettingsCheckSceneEventFailure = 2,
} FirmwareSettingsCheckSceneEvent;

/* ---- Check ---- */

static FirmwareSettingsCheckScene* check_data(FirmwareSettings* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, FirmwareSettingsSceneIdxCheck);
}

/* On the thread that changed the check state (the updater's), or at once when subscribing. */
static void firmware_settings_check_scene_update_check_callback(const void* value, void* context) {
    const UpdaterCheckState* state = value;
    /* A result counts only once the check has stopped; other events leave the spinner running. */
    if(state->event != UpdaterCheckEventStop) return;
    /* The result is used as an index below, so this keeps the lookup inside the table. */
    kelo_check(state->result <= UpdaterCheckResultFailure);
    /* Designated entries tie each result to its event by name, so the updater's numbering and the
       scene's codes may differ. */
    static const uint32_t events[] = {
        [UpdaterCheckResultAvailable] = FirmwareSettingsCheckSceneEventAvailable,
        [UpdaterCheckResultNotAvailable] = FirmwareSettingsCheckSceneEventNotAvailable,
        [UpdaterCheckResultFailure] = FirmwareSettingsCheckSceneEventFailure,
    };
    /* This may be the updater's thread, so the callback changes no scene itself. It queues a code,
       and check_event() makes the switch. */
    firmware_settings_internal_fire_event(context, events[state->result]);
}

/* Adds the animation and its text to a box. A NULL font keeps the label's default. Neither widget
   is handed back, as the scene's exit frees only the box. */
static void check_add_spinner(Widget* box, const char* anim, const char* text, const char* font) {
    AnimPlayer* player = anim_player_alloc(box);
    anim_player_set_source(player, anim);
    Label* label = label_alloc(box);
    if(font) label_set_font(label, font);
    label_set_text(label, text);
}

static void check_enter(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsCheckScene* data = check_data(app);
    gui_lock(app->frame.gui);
    data->front_box = firmware_settings_front_box_alloc(app->frame.front_scene_window);
    check_add_spinner(flex_box_get_base(data->front_box), "/ext/shared/animations/spinner_front_8x8.anim",
                      "Checking...", NULL);
    data->back_box = firmware_settings_back_box_alloc(app->frame.back_scene_window, 8);
    check_add_spinner(flex_box_get_base(data->back_box), "/ext/shared/animations/spinner_back_16x16.anim",
                      "Checking for update...", NULL);
    gui_unlock(app->frame.gui);
    /* Subscribed before the check is requested, so the result of a check that ends quickly can't
       be missed. */
    data->check_subscription = kelo_state_subscribe(updater_get_check_state(app->updater),
                                                    firmware_settings_check_scene_update_check_callback, app);
    /* This only records a deadline: nothing fires when it passes. check_event() looks at it when a
       failure arrives. */
    data->timeout_timer = kelo_hal_cortex_timer_get(CHECK_DEADLINE_US);
    updater_check_for_update(app->updater); /* Busy: the running check's result comes all the same */
}

static void check_fill_preset(FirmwareSettings* app, bool up_to_date) {
    /* The preset only points at the image paths, which works because they are string literals and
       outlive both scenes. The texts go into strings owned by the application. */
    FirmwareSettingsCheckResultScenePreset* preset = &app->check_result_preset;
    if(up_to_date) {
        preset->front_image_path = "/ext/shared/images/checkmark_front_8x8.image";
        kelo_string_set_str(preset->front_text, "Up to date");
        preset->back_image_path = "/ext/shared/images/checkmark_back_11x11.image";
        kelo_string_set_str(preset->back_primary_text, "Firmware is up to date");
        kelo_string_printf(preset->back_detail_text, "Current version %s", updater_get_active_version());
    } else {
        preset->front_image_path = "/ext/shared/images/error_front_8x8.image";
        kelo_string_set_str(preset->front_text, "Unable to check");
        preset->back_image_path = "/ext/shared/images/error_back_11x11.image";
        kelo_string_set_str(preset->back_primary_text, "Unable to check\nfor update");
        /* A failure has no detail line, and the reset removes a version text left by an earlier
           check in the same run. */
        kelo_string_reset(preset->back_detail_text);
    }
}

static bool check_event(SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = context;
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case FirmwareSettingsCheckSceneEventAvailable:
        /* Each outcome replaces the Check scene instead of stacking on it, so going back later
           does not lead to the spinner again. */
        scene_manager_replace_current_scene(app->frame.scene_manager, FirmwareSettingsSceneIdxDialog);
        return true;
    case FirmwareSettingsCheckSceneEventNotAvailable:
        /* Filled before the switch, because check_result_enter() reads the preset while it builds
           its widgets. */
        check_fill_preset(app, true);
        scene_manager_replace_current_scene(app->frame.scene_manager, FirmwareSettingsSceneIdxCheckResult);
        return true;
    case FirmwareSettingsCheckSceneEventFailure:
        /* A failure after 4 s starts another check and the spinner stays; one after 11 s shows
           "Unable to check". The deadline matters for failures only: an update found after 12 s
           still opens the dialog. */
        if(kelo_hal_cortex_timer_is_expired(check_data(app)->timeout_timer)) {
            check_fill_preset(app, false);
            scene_manager_replace_current_scene(app->frame.scene_manager, FirmwareSettingsSceneIdxCheckResult);
        } else {
            updater_check_for_update(app->updater);
        }
        return true;
    default:
        return false;
    }
}

static void check_exit(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsCheckScene* data = check_data(app);
    /* Ended before the boxes go, so later state changes no longer post events for this scene. The
       check itself is not cancelled here. */
    kelo_state_unsubscribe(data->check_subscription);
    data->check_subscription = NULL;
    firmware_settings_boxes_free(app, &data->front_box, &data->back_box);
}

const Scene firmware_settings_scene_check = {
    .enter_callback = check_enter,
    .exit_callback = check_exit,
    .event_callback = check_event,
    .data_size = sizeof(FirmwareSettingsCheckScene),
};

/* ---- CheckResult ---- */

static FirmwareSettingsCheckResultScene* result_data(FirmwareSettings* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, FirmwareSettingsSceneIdxCheckResult);
}

/* Runs from the application's event loop, so it can call the scene manager directly, unlike the
   check callback above. As Check was replaced, the previous scene is the one from which the check
   was started. */
static void check_result_timer_callback(void* context) {
    FirmwareSettings* app = context;
    scene_manager_previous_scene(app->frame.scene_manager);
}

static void check_result_enter(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsCheckResultScene* data = result_data(app);
    const FirmwareSettingsCheckResultScenePreset* preset = &app->check_result_preset;
    /* All widgets are built under the lock from the finished preset. Only the boxes are
       remembered, since the texts don't change while the scene is shown. */
    gui_lock(app->frame.gui);
    data->front_box = firmware_settings_front_box_alloc(app->frame.front_scene_window);
    Widget* front = flex_box_get_base(data->front_box);
    image_set_source(image_alloc(front), preset->front_image_path);
    Label* front_label = label_alloc(front);
    label_set_line_spacing(front_label, 0);
    label_set_text(front_label, kelo_string_get_cstr(preset->front_text));

    data->back_box = firmware_settings_back_box_alloc(app->frame.back_scene_window, 3);
    Widget* back = flex_box_get_base(data->back_box);
    Image* image = image_alloc(back);
    image_set_source(image, preset->back_image_path);
    widget_set_padding(image_get_base(image), 0, 0, 2, 7);
    Label* primary = label_alloc(back);
    label_set_text_align(primary, TextAlignCenter);
    label_set_text(primary, kelo_string_get_cstr(preset->back_primary_text));
    Label* detail = label_alloc(back);
    label_set_text_color(detail, color_hex_to_rgb(FIRMWARE_SETTINGS_GREY));
    /* After a failure this is the empty text from check_fill_preset(); the label is created all
       the same. */
    label_set_text(detail, kelo_string_get_cstr(preset->back_detail_text));
    gui_unlock(app->frame.gui);

    /* A one-shot timer on the application's own event loop closes the scene after 3 s without any
       key press. */
    data->timeout_timer = kelo_event_loop_timer_alloc(app->frame.event_loop, check_result_timer_callback,
                                                      KeloEventLoopTimerTypeOnce, app);
    kelo_event_loop_timer_start(data->timeout_timer, kelo_ms_to_ticks(CHECK_RESULT_SHOW_MS));
}

/* Handles nothing itself: the timer ends the scene, and other events are left to the scene
   manager. */
static bool check_result_event(SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return false;
}

static void check_result_exit(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsCheckResultScene* data = result_data(app);
    /* If the user leaves before the 3 s are over, a timer still running would step back once more
       from whatever scene is shown by then, so it is freed with the scene. */
    kelo_event_loop_timer_free(data->timeout_timer);
    data->timeout_timer = NULL;
    firmware_settings_boxes_free(app, &data->front_box, &data->back_box);
}

const Scene firmware_settings_scene_check_result = {
    .enter_callback = check_result_enter,
    .exit_callback = check_result_exit,
    .event_callback = check_result_event,
    .data_size = sizeof(FirmwareSettingsCheckResultScene),
};
