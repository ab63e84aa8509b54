/* The firmware settings: record, start-up, exit and the helpers the scenes share. */
#include "firmware_settings.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "firmware_settings_i.h"

#define FIRMWARE_SETTINGS_QUEUE_DEPTH 8U
#define FIRMWARE_SETTINGS_PUT_TIMEOUT_MS 3000U
/* No scene reads it: the application is not told about its coming exit. */
#define FIRMWARE_SETTINGS_EVENT_UNUSED 0xFFFFFFFFU

/* Indexed by scene id. A new id needs its entry here as well: a missing one would leave a NULL
   scene in the table without a compile error. */
static const Scene* const firmware_settings_internal_scenes[FirmwareSettingsSceneIdxCount] = {
    [FirmwareSettingsSceneIdxMain] = &firmware_settings_scene_main,
    [FirmwareSettingsSceneIdxSettings] = &firmware_settings_scene_settings,
    [FirmwareSettingsSceneIdxCheck] = &firmware_settings_scene_check,
    [FirmwareSettingsSceneIdxCheckResult] = &firmware_settings_scene_check_result,
    [FirmwareSettingsSceneIdxDialog] = &firmware_settings_scene_dialog,
    [FirmwareSettingsSceneIdxLowBattery] = &firmware_settings_scene_low_battery,
};

/* Can be called from outside the application's thread: the Check scene's state callback uses it on
   the updater's thread, which a full queue may then hold up for the whole timeout. */
void firmware_settings_internal_fire_event(FirmwareSettings* app, uint32_t event) {
    kelo_check(app);
    if(kelo_message_queue_put(app->frame.event_queue, &event, kelo_ms_to_ticks(FIRMWARE_SETTINGS_PUT_TIMEOUT_MS)) !=
       KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, FIRMWARE_SETTINGS_TAG, "Failed to put an item into event queue.");
    }
}

/* A row for an icon and its text, 2 apart, held at the left middle. The caller adds the children
   through flex_box_get_base(). */
FlexBox* firmware_settings_front_box_alloc(Widget* window) {
    FlexBox* box = flex_box_alloc(window);
    flex_box_set_flow(box, FlexBoxFlowRow);
    flex_box_set_align(box, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(box, 2);
    widget_set_align(flex_box_get_base(box), AlignLeftMid);
    return box;
}

/* A centred column whose spacing the scene chooses: the Check scene uses 8 and the result scene 3. */
FlexBox* firmware_settings_back_box_alloc(Widget* window, int32_t spacing) {
    FlexBox* box = flex_box_alloc(window);
    flex_box_set_flow(box, FlexBoxFlowColumn);
    flex_box_set_align(box, FlexBoxAlignCenter, FlexBoxAlignCenter);
    flex_box_set_spacing(box, spacing);
    widget_set_align(flex_box_get_base(box), AlignCenter);
    return box;
}

/* Takes the GUI lock itself, unlike the two allocs above, which rely on the caller's. It works on
   the caller's own pointers so that it can clear them; a second call then finds NULL and frees
   nothing. */
void firmware_settings_boxes_free(FirmwareSettings* app, FlexBox** front, FlexBox** back) {
    gui_lock(app->frame.gui);
    if(*front) flex_box_free(*front);
    if(*back) flex_box_free(*back);
    gui_unlock(app->frame.gui);
    *front = NULL;
    *back = NULL;
}

/* Starts no check: it reads the result the updater has already published, so the answer is as old
   as the last check. Only the result is looked at, not the event that came with it. */
static bool firmware_settings_update_available(Updater* updater) {
    UpdaterCheckState state;
    kelo_state_get(updater_get_check_state(updater), &state);
    return state.result == UpdaterCheckResultAvailable;
}

static void firmware_settings_setup_descriptor(SettingsAppDescriptor* desc) {
    kelo_string_set_str(desc->front_title, "Firmware");
    kelo_string_set_str(desc->back_title, "Firmware");
    kelo_string_set_str(desc->front_icon, "/ext/apps_assets/firmware_settings/images/microchip_front_8x8.image");
    kelo_string_set_str(desc->back_icon, "/ext/apps_assets/firmware_settings/images/microchip_back_11x11.image");
    /* The menu asks for this row without the application running, so the updater is opened just
       for this one read. */
    Updater* updater = kelo_record_open(RECORD_UPDATER);
    /* Without a known update, menu_extra is left as the caller handed it over. */
    if(firmware_settings_update_available(updater)) kelo_string_set_str(desc->menu_extra, "New");
    kelo_record_close(RECORD_UPDATER);
}

static FirmwareSettings* firmware_settings_alloc(void) {
    FirmwareSettings* app = calloc(1, sizeof(FirmwareSettings));
    kelo_check(app);
    const SettingsAppFrameConfig config = {
        .appid = FIRMWARE_SETTINGS_APPID,
        .scenes = firmware_settings_internal_scenes,
        .scene_count = FirmwareSettingsSceneIdxCount,
        .input_queue_depth = FIRMWARE_SETTINGS_QUEUE_DEPTH,
        .event_queue_depth = FIRMWARE_SETTINGS_QUEUE_DEPTH,
        .location = "FIRMWARE",
        .about_to_exit_event = FIRMWARE_SETTINGS_EVENT_UNUSED,
    };
    settings_app_frame_init(&app->frame, &config, app);
    app->updater = kelo_record_open(RECORD_UPDATER);
    app->power = kelo_record_open(RECORD_POWER);
    app->update_info.version = kelo_string_alloc();
    app->update_info.url = kelo_string_alloc();
    app->update_info.sha256 = kelo_string_alloc();
    /* These strings belong to the application and not to a scene's data, because the Check scene
       fills them and is then replaced by the CheckResult scene, which reads them. */
    app->check_result_preset.front_text = kelo_string_alloc();
    app->check_result_preset.back_primary_text = kelo_string_alloc();
    app->check_result_preset.back_detail_text = kelo_string_alloc();
    return app;
}

/* Undoes the alloc. The frame goes down first, while the strings and records its scenes use still
   exist, and the record goes last because the frame is part of it. */
static void firmware_settings_free(FirmwareSettings* app) {
    settings_app_frame_deinit(&app->frame);
    kelo_string_free(app->update_info.version);
    kelo_string_free(app->update_info.url);
    kelo_string_free(app->update_info.sha256);
    kelo_string_free(app->check_result_preset.front_text);
    kelo_string_free(app->check_result_preset.back_primary_text);
    kelo_string_free(app->check_result_preset.back_detail_text);
    kelo_record_close(RECORD_UPDATER);
    kelo_record_close(RECORD_POWER);
    free(app);
}

int32_t firmware_settings_entry(void* arg) {
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, FIRMWARE_SETTINGS_APPID);
    if(desc) {
        firmware_settings_setup_descriptor(desc);
        return 0;
    }
    FirmwareSettings* app = firmware_settings_alloc();
    /* With an update already known, the user lands on the Dialog scene at once. It is then the
       first scene on the stack, with no Main scene beneath it. */
    scene_manager_next_scene(app->frame.scene_manager, firmware_settings_update_available(app->updater)
                                                           ? FirmwareSettingsSceneIdxDialog
                                                           : FirmwareSettingsSceneIdxMain);
    settings_app_frame_run(&app->frame);
    firmware_settings_free(app);
    return 0;
}
