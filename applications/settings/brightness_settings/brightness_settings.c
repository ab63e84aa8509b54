/* Brightness settings: one scene with the Mode and Level rows on each display. */
#include "brightness_settings.h"

#include <stdatomic.h>
#include <stdlib.h>

#include "brightness_model.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "settings_app_frame.h"
#include "status_lights.h"
#include "var_item_list.h"

#define BRIGHTNESS_SETTINGS_APPID "brightness_settings"
#define BRIGHTNESS_SETTINGS_QUEUE_DEPTH 8U
/* The level shown when the scene opens in automatic mode, and set if Manual is chosen without it. */
#define BRIGHTNESS_SETTINGS_DEFAULT_LEVEL 50U

typedef enum {
    SceneIdBrightness = 0,
    SceneIdMax = 1,
} BrightnessSettingsSceneId;

typedef enum {
    SceneEventModeChanged = 1,
    SceneEventBrightnessChanged = 2,
} BrightnessSettingsEvent;

typedef enum {
    VarItemListIdBrightness = 0, /* the Level row */
    VarItemListIdCount = 1,
} VarItemListIdBrightnessRow;

/* The rows of one display. Only the Level row is kept in items, because it is hidden and shown
   later; the Mode row is not looked up again after the build. */
typedef struct {
    VarItemList* list;
    VarItem* items[VarItemListIdCount];
} VarItemListContainer;

typedef struct {
    SettingsAppFrame frame; /* first: the scene's context is the record */
    StatusLights* status_lights;
    BrightnessModel* model;
} BrightnessSettings;

/* Shared between the row callbacks and the event handler. A callback stores the new value here and
   then posts an event that carries no value; the handler loads whatever is current when it runs.
   The two fields are atomic because the callbacks run on the GUI thread. */
typedef struct {
    VarItemListContainer front_container;
    VarItemListContainer back_container;
    atomic_int mode;         /* BrightnessMode */
    atomic_uchar brightness; /* percent */
} SettingsSceneBrightness;

/* Indexed by BrightnessMode, so the selector's position is the mode itself and needs no
   conversion. Reordering the enum reorders the choices with it. */
static const char* brightness_mode_names[] = {
    [BrightnessModeManual] = "Manual",
    [BrightnessModeAuto] = "Auto",
};

static SettingsSceneBrightness* brightness_scene_data(BrightnessSettings* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, SceneIdBrightness);
}

/* Under the GUI lock: the Level row only in manual mode, on both displays. */
static void brightness_scene_apply_filter(SettingsSceneBrightness* data) {
    const bool manual = atomic_load(&data->mode) == BrightnessModeManual;
    VarItemListContainer* containers[] = {&data->front_container, &data->back_container};
    for(size_t c = 0; c < 2; c++) {
        /* Hiding leaves the row allocated, so the kept item pointers stay valid and Manual can
           bring it back. */
        widget_obj_set_hidden((lv_obj_t*)containers[c]->items[VarItemListIdBrightness], !manual);
    }
}

/* GUI thread, GUI lock held; front list only (the back list takes the same keys). */
static void brightness_scene_mode_callback(VarItem* item, void* context) {
    BrightnessSettings* app = context;
    SettingsSceneBrightness* data = brightness_scene_data(app);
    /* Stored before the event is posted, so the handler can't run on the old mode. */
    atomic_store(&data->mode, (int)var_item_get_value(item));
    /* The row is hidden or shown right here, as this thread already holds the GUI lock; only the
       call to the model waits for the event handler. */
    brightness_scene_apply_filter(data);
    settings_app_frame_post_event_from_gui(&app->frame, SceneEventModeChanged);
}

/* Keeps the percent for the event handler. The cast loses nothing, as the spinbox is limited to 0
   to 100. */
static void brightness_scene_level_callback(VarItem* item, void* context) {
    BrightnessSettings* app = context;
    atomic_store(&brightness_scene_data(app)->brightness, (unsigned char)var_item_get_value(item));
    settings_app_frame_post_event_from_gui(&app->frame, SceneEventBrightnessChanged);
}

/* Builds the same two rows for one display. A NULL callback_app leaves them without callbacks, so
   a key press that moves both lists is reported once, by the front list. The caller holds the GUI
   lock. */
static void brightness_scene_build(VarItemListContainer* container, Widget* window, BrightnessSettings* callback_app,
                                   int32_t mode, int32_t level) {
    container->list = var_item_list_alloc(window);
    VarItem* mode_item = var_item_list_add_selector(container->list, "Mode", NULL, brightness_mode_names, 2,
                                                    callback_app ? brightness_scene_mode_callback : NULL, callback_app);
    var_item_set_value(mode_item, mode);
    VarItem* level_item = var_item_list_add_spinbox(
        container->list, "Level", "%", 0, 100, 5, callback_app ? brightness_scene_level_callback : NULL, callback_app);
    var_item_set_value(level_item, level);
    container->items[VarItemListIdBrightness] = level_item;
}

static void brightness_scene_enter(void* context) {
    BrightnessSettings* app = context;
    SettingsSceneBrightness* data = brightness_scene_data(app);
    const BrightnessMode mode = brightness_model_get_mode(app->model);
    /* In automatic mode the control's own manual level is passed over: with 80 kept there, the row
       opens at 50 and choosing Manual sets 50. In manual mode the row opens at the real level. */
    const uint8_t level =
        mode == BrightnessModeAuto ? BRIGHTNESS_SETTINGS_DEFAULT_LEVEL : brightness_model_get(app->model);
    /* Both need a value before the rows exist: the filter reads the mode, and choosing Manual
       without touching Level sends the brightness as stored here. */
    atomic_store(&data->mode, (int)mode);
    atomic_store(&data->brightness, level);

    gui_lock(app->frame.gui);
    brightness_scene_build(&data->front_container, app->frame.front_scene_window, app, mode, level);
    brightness_scene_build(&data->back_container, app->frame.back_scene_window, NULL, mode, level);
    brightness_scene_apply_filter(data);
    gui_unlock(app->frame.gui);

    const Color white = {.b = 255, .g = 255, .r = 255, .a = 255};
    status_lights_run_preset(app->status_lights, StatusLightsPresetStaticColor, white);
}

static bool brightness_scene_event(SceneManagerEvent* event, void* context) {
    BrightnessSettings* app = context;
    SettingsSceneBrightness* data = brightness_scene_data(app);
    if(event->type == SceneManagerEventTypeBack) {
        settings_app_frame_return_to_menu(&app->frame);
        return false; /* the stack runs empty */
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SceneEventModeChanged) {
        if(atomic_load(&data->mode) == BrightnessModeAuto) {
            brightness_model_set_auto_mode(app->model);
        } else {
            /* Manual has no call of its own: setting a level is what ends automatic mode, so the
               stored level is sent even if the Level row was not touched. */
            brightness_model_set(app->model, atomic_load(&data->brightness));
        }
        return true;
    }
    if(event->event == SceneEventBrightnessChanged) {
        /* The level is read when the event is handled, not when it was posted. After quick steps
           to 55 and 60, the first event may already set 60 and the second one then repeats it. */
        brightness_model_set(app->model, atomic_load(&data->brightness));
        return true;
    }
    return false;
}

static void brightness_scene_exit(void* context) {
    BrightnessSettings* app = context;
    SettingsSceneBrightness* data = brightness_scene_data(app);
    gui_lock(app->frame.gui);
    var_item_list_free(data->front_container.list);
    var_item_list_free(data->back_container.list);
    gui_unlock(app->frame.gui);
    /* The containers still point into the freed lists, so they are cleared. The mode and
       brightness can stay, as the next enter overwrites them. */
    data->front_container = (VarItemListContainer){0};
    data->back_container = (VarItemListContainer){0};
    const Color off = {0};
    status_lights_run_preset(app->status_lights, StatusLightsPresetOff, off);
}

/* data_size is the size of the block that brightness_scene_data() gets back from the scene
   manager. */
static const Scene brightness_scene = {
    .enter_callback = brightness_scene_enter,
    .exit_callback = brightness_scene_exit,
    .event_callback = brightness_scene_event,
    .data_size = sizeof(SettingsSceneBrightness),
};

static const Scene* const brightness_scenes[SceneIdMax] = {
    [SceneIdBrightness] = &brightness_scene,
};

static void brightness_settings_describe(SettingsAppDescriptor* desc) {
    kelo_string_set_str(desc->front_title, "Brightness");
    kelo_string_set_str(desc->back_title, "Brightness");
    /* The model is needed only for the "Auto" or percent text, so it is opened and closed around
       that one call. */
    BrightnessModel* model = brightness_model_alloc();
    brightness_model_format(model, desc->menu_extra);
    brightness_model_free(model);
    kelo_string_set_str(desc->front_icon, "/ext/apps_assets/brightness_settings/images/sun_front_8x8.image");
    kelo_string_set_str(desc->back_icon, "/ext/apps_assets/brightness_settings/images/sun_back_11x11.image");
}

int32_t brightness_settings_entry(void* arg) {
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, BRIGHTNESS_SETTINGS_APPID);
    /* The entry serves two uses. With a descriptor it fills the menu row and returns before
       anything of the application is allocated. */
    if(desc) {
        brightness_settings_describe(desc);
        return 0;
    }
    BrightnessSettings* app = calloc(1, sizeof(BrightnessSettings));
    kelo_check(app);
    const SettingsAppFrameConfig config = {
        .appid = BRIGHTNESS_SETTINGS_APPID,
        .scenes = brightness_scenes,
        .scene_count = SceneIdMax,
        .input_queue_depth = BRIGHTNESS_SETTINGS_QUEUE_DEPTH,
        .event_queue_depth = BRIGHTNESS_SETTINGS_QUEUE_DEPTH,
        .header_text = "SETTINGS",
        .location = "BRIGHTNESS",
    };
    settings_app_frame_init(&app->frame, &config, app);
    app->status_lights = kelo_record_open(RECORD_STATUS_LIGHTS);
    app->model = brightness_model_alloc();
    /* The scene's enter callback uses the model and the status lights, so both must be in place
       before the first scene is requested. */
    scene_manager_next_scene(app->frame.scene_manager, SceneIdBrightness);
    settings_app_frame_run(&app->frame);
    /* The frame goes down first, while the model and the status lights that the scene callbacks
       use are still open. The record itself goes last, as the frame is embedded in it. */
    settings_app_frame_deinit(&app->frame);
    brightness_model_free(app->model);
    kelo_record_close(RECORD_STATUS_LIGHTS);
    free(app);
    return 0;
}
