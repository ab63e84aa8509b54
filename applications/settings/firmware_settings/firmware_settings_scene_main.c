/* The Main scene (check or settings) and the Settings scene (automatic update, release channel). */
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_nvm.h"
#include "firmware_settings_i.h"

/* The values double as submenu indexes: the submenu callback posts the index as it is, so this
   order must match firmware_settings_main_items. Index 1, "Settings", thus reaches main_event as
   FirmwareSettingsMainSceneEventSettings. */
typedef enum {
    FirmwareSettingsMainSceneEventCheckForUpdate = 0,
    FirmwareSettingsMainSceneEventSettings = 1,
} FirmwareSettingsMainSceneEvent;

/* Both rows of the Settings scene post this one event. It does not say which row changed, because
   settings_event stores the whole working copy. */
#define FirmwareSettingsSceneSettingsEventSettingChange 0U

/* Row positions of the channel selector, shared by the values and the labels below. Count bounds
   the search, the range check and the selector, so it must stay last and equal the number of
   channels. */
typedef enum {
    FirmwareSettingsSceneSettingsCheckChannelIdxDevelopment = 0,
    FirmwareSettingsSceneSettingsCheckChannelIdxRc = 1,
    FirmwareSettingsSceneSettingsCheckChannelIdxRelease = 2,
    FirmwareSettingsSceneSettingsCheckChannelIdxCount = 3,
} FirmwareSettingsSceneSettingsCheckChannelIdx;

/* The ids as they are stored in the updater settings. Each must be shorter than
   UPDATER_CHECK_CHANNEL_ID_SIZE: a longer one would be cut when stored and would no longer match
   its own entry. */
static const char* const firmware_settings_scene_settings_check_channel_values[] = {
    [FirmwareSettingsSceneSettingsCheckChannelIdxDevelopment] = "development",
    [FirmwareSettingsSceneSettingsCheckChannelIdxRc] = "release-candidate",
    [FirmwareSettingsSceneSettingsCheckChannelIdxRelease] = "release",
};

static const char* firmware_settings_scene_settings_check_channel_labels[] = {
    [FirmwareSettingsSceneSettingsCheckChannelIdxDevelopment] = "Dev",
    [FirmwareSettingsSceneSettingsCheckChannelIdxRc] = "RC",
    [FirmwareSettingsSceneSettingsCheckChannelIdxRelease] = "Rel",
};

/* Shown on both displays. The loop in main_enter adds two items, so a third needs a new loop bound
   as well as a new event value. */
static const char* const firmware_settings_main_items[] = {"Check for update", "Settings"};

/* ---- Main ---- */

/* GUI thread. */
static void firmware_settings_main_scene_submenu_callback(uint32_t index, void* context) {
    firmware_settings_internal_fire_event(context, index);
}

static void main_enter(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsMainScene* data = scene_manager_get_scene_data(app->frame.scene_manager, FirmwareSettingsSceneIdxMain);
    gui_lock(app->frame.gui);
    data->front_submenu = submenu_alloc(app->frame.front_scene_window);
    data->back_submenu = submenu_alloc(app->frame.back_scene_window);
    for(uint32_t i = 0; i < 2; i++) {
        submenu_add_item(data->front_submenu, firmware_settings_main_items[i], i,
                         firmware_settings_main_scene_submenu_callback, app);
        /* The back menu repeats the rows without a callback, so a press is reported once, by the
           front menu. */
        submenu_add_item(data->back_submenu, firmware_settings_main_items[i], i, NULL, NULL);
    }
    gui_unlock(app->frame.gui);
}

static bool main_event(SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = context;
    if(event->type == SceneManagerEventTypeBack) {
        /* The bottom of the stack: back to the settings menu with this row selected. */
        settings_app_frame_return_to_menu(&app->frame);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == FirmwareSettingsMainSceneEventCheckForUpdate) {
        scene_manager_next_scene(app->frame.scene_manager, FirmwareSettingsSceneIdxCheck);
        return true;
    }
    if(event->event == FirmwareSettingsMainSceneEventSettings) {
        /* The location pushed here is popped by settings_event on Back. The two must stay paired,
           or "SETTINGS" would remain in the back bar after the user has left the scene. */
        scene_manager_next_scene(app->frame.scene_manager, FirmwareSettingsSceneIdxSettings);
        gui_lock(app->frame.gui);
        nav_bar_push_location(app->frame.back_nav_bar, "SETTINGS");
        gui_unlock(app->frame.gui);
        return true;
    }
    return false;
}

static void main_exit(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsMainScene* data = scene_manager_get_scene_data(app->frame.scene_manager, FirmwareSettingsSceneIdxMain);
    gui_lock(app->frame.gui);
    submenu_free(data->front_submenu);
    submenu_free(data->back_submenu);
    gui_unlock(app->frame.gui);
    *data = (FirmwareSettingsMainScene){0};
}

const Scene firmware_settings_scene_main = {
    .enter_callback = main_enter,
    .exit_callback = main_exit,
    .event_callback = main_event,
    .data_size = sizeof(FirmwareSettingsMainScene),
};

/* ---- Settings ---- */

static FirmwareSettingsSceneSettings* settings_data(FirmwareSettings* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, FirmwareSettingsSceneIdxSettings);
}

/* GUI thread. The list also reports an edit that ended without a change: only a change is stored. */
static void firmware_settings_scene_settings_autoupdate_callback(VarItem* item, void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsSceneSettings* data = settings_data(app);
    bool enabled = var_item_get_value(item) != 0;
    /* The working copy is shared with settings_event, so the comparison and the write happen in
       one hold of the mutex. */
    kelo_check(kelo_mutex_acquire(data->updater_settings_mutex, KeloWaitForever) == KeloStatusOk);
    bool changed = data->updater_settings.autoupdate_enabled != enabled;
    data->updater_settings.autoupdate_enabled = enabled;
    kelo_check(kelo_mutex_release(data->updater_settings_mutex) == KeloStatusOk);
    /* Posted after the release, so the handler does not find the mutex still held by this
       callback. */
    if(changed) firmware_settings_internal_fire_event(app, FirmwareSettingsSceneSettingsEventSettingChange);
}

/* Returns the table index of a stored id: "release" gives 2. An unknown or empty id gives 0, so
   the selector has a valid row to show; the result alone cannot tell such an id from
   "development". */
static uint32_t settings_channel_index(const char* stored) {
    for(uint32_t i = 0; i < FirmwareSettingsSceneSettingsCheckChannelIdxCount; i++) {
        if(strncmp(stored, firmware_settings_scene_settings_check_channel_values[i], UPDATER_CHECK_CHANNEL_ID_SIZE) == 0) {
            return i;
        }
    }
    return FirmwareSettingsSceneSettingsCheckChannelIdxDevelopment;
}

/* GUI thread. A stored channel that matches none shows as the first, and stays as it is until the
 * user picks another: the choice is compared with what the row showed for the working copy. */
static void firmware_settings_scene_settings_check_channel_callback(VarItem* item, void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsSceneSettings* data = settings_data(app);
    int32_t index = var_item_get_value(item);
    /* The index is about to pick a string from the values table, so one out of range stops the
       program here instead of reading past the table. */
    kelo_check(index >= 0 && index < FirmwareSettingsSceneSettingsCheckChannelIdxCount);
    kelo_check(kelo_mutex_acquire(data->updater_settings_mutex, KeloWaitForever) == KeloStatusOk);
    /* With an unknown id stored, the row shows 0. Choosing row 0 compares 0 with 0 and keeps the
       id; choosing row 2 compares 0 with 2 and stores "release". */
    bool changed = settings_channel_index(data->updater_settings.check_channel_id) != (uint32_t)index;
    if(changed) {
        /* strncpy writes no terminator when the source fills the whole count, so the last byte is
           set by hand. A shorter id is padded with zeros, so "release" written over
           "release-candidate" leaves no tail behind. */
        strncpy(data->updater_settings.check_channel_id, firmware_settings_scene_settings_check_channel_values[index],
                UPDATER_CHECK_CHANNEL_ID_SIZE - 1);
        data->updater_settings.check_channel_id[UPDATER_CHECK_CHANNEL_ID_SIZE - 1] = '\0';
    }
    kelo_check(kelo_mutex_release(data->updater_settings_mutex) == KeloStatusOk);
    if(changed) firmware_settings_internal_fire_event(app, FirmwareSettingsSceneSettingsEventSettingChange);
}

/* Runs once for each display, with the GUI lock held by the caller. The front list gets the
   callbacks and can edit the working copy; the back list gets none and just receives the starting
   values. */
static void settings_fill_list(FirmwareSettings* app, VarItemList* list, bool debug, uint32_t channel, bool with_callbacks) {
    FirmwareSettingsSceneSettings* data = settings_data(app);
    VarItem* autoupdate = var_item_list_add_switch(
        list, "Auto-update", with_callbacks ? firmware_settings_scene_settings_autoupdate_callback : NULL,
        with_callbacks ? app : NULL);
    var_item_set_value(autoupdate, data->updater_settings.autoupdate_enabled ? 1 : 0);
    /* Without the debug flag the channel row is left out, and the stored channel stays as it was
       read. */
    if(!debug) return;
    VarItem* selector = var_item_list_add_selector(
        list, "Channel", NULL, firmware_settings_scene_settings_check_channel_labels,
        FirmwareSettingsSceneSettingsCheckChannelIdxCount,
        with_callbacks ? firmware_settings_scene_settings_check_channel_callback : NULL, with_callbacks ? app : NULL);
    var_item_set_value(selector, (int32_t)channel);
}

static void settings_enter(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsSceneSettings* data = settings_data(app);
    /* The mutex must exist before the front list, whose callbacks take it. The settings can be
       filled in without holding it, because there are no rows yet that could change them. */
    data->updater_settings_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    updater_get_settings(app->updater, &data->updater_settings);
    bool debug = kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug);
    /* Worked out once, so both lists start on the same row. Without the debug flag the 0 is a
       filler: settings_fill_list returns before it uses the channel. */
    uint32_t channel = debug ? settings_channel_index(data->updater_settings.check_channel_id) : 0;
    gui_lock(app->frame.gui);
    data->front_list = var_item_list_alloc(app->frame.front_scene_window);
    data->back_list = var_item_list_alloc(app->frame.back_scene_window);
    settings_fill_list(app, data->front_list, debug, channel, true);
    settings_fill_list(app, data->back_list, debug, channel, false);
    gui_unlock(app->frame.gui);
}

static bool settings_event(SceneManagerEvent* event, void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsSceneSettings* data = settings_data(app);
    /* Removes the location that main_event pushed, then returns false so that the scene manager
       still makes the Back step itself. */
    if(event->type == SceneManagerEventTypeBack) {
        gui_lock(app->frame.gui);
        nav_bar_pop_location(app->frame.back_nav_bar);
        gui_unlock(app->frame.gui);
        return false;
    }
    if(event->type == SceneManagerEventTypeCustom && event->event == FirmwareSettingsSceneSettingsEventSettingChange) {
        /* The local copy keeps the mutex hold short: updater_set_settings runs after the release,
           so a GUI callback does not wait for it. If two edits are made before the first event is
           handled, that event stores both, and the second stores the same settings again. */
        UpdaterSettings settings;
        kelo_check(kelo_mutex_acquire(data->updater_settings_mutex, KeloWaitForever) == KeloStatusOk);
        settings = data->updater_settings;
        kelo_check(kelo_mutex_release(data->updater_settings_mutex) == KeloStatusOk);
        updater_set_settings(app->updater, &settings);
        return true;
    }
    return false;
}

static void settings_exit(void* context) {
    FirmwareSettings* app = context;
    FirmwareSettingsSceneSettings* data = settings_data(app);
    kelo_mutex_free(data->updater_settings_mutex);
    gui_lock(app->frame.gui);
    var_item_list_free(data->front_list);
    var_item_list_free(data->back_list);
    gui_unlock(app->frame.gui);
    *data = (FirmwareSettingsSceneSettings){0};
}

const Scene firmware_settings_scene_settings = {
    .enter_callback = settings_enter,
    .exit_callback = settings_exit,
    .event_callback = settings_event,
    .data_size = sizeof(FirmwareSettingsSceneSettings),
};
