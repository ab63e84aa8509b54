/* Sound settings: one scene with the volume slider on each display. */
#include "sound_settings.h"

#include <stdatomic.h>
#include <stdlib.h>

#include "audio.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "settings_app_frame.h"
#include "slider_view.h"
#include "volume_model.h"

#define SOUND_SETTINGS_APPID "sound_settings"
#define SOUND_SETTINGS_QUEUE_DEPTH 8U
#define SOUND_SETTINGS_FEEDBACK_SOUND "/ext/shared/sounds/volume_change.snd"
#define SOUND_SETTINGS_IMAGES "/ext/apps_assets/sound_settings/images/"
#define SOUND_SETTINGS_BACK_RIGHT_PADDING 12 /* the status bar's column */

typedef enum {
    SceneIdSound = 0,
    SceneIdMax = 1,
} SoundSettingsSceneId;

/* Numbers of the custom events, as posted by the slider callback and by the scene's key event and
   told apart in sound_scene_event. */
typedef enum {
    SceneEventVolumeChanged = 1,
    SceneEventBackPressed = 2,
} SoundSettingsEvent;

typedef struct {
    SettingsAppFrame frame; /* first: the scene's context is the record */
    Audio* audio;
    VolumeModel* model;
} SoundSettings;

typedef struct {
    SliderView* front_slider;
    SliderView* back_slider;
    atomic_uchar volume; /* the last value the front slider reported */
} SettingsSceneSound;

typedef struct {
    int32_t level;
    const char* path;
} SoundSettingsLevelImage;

/* Highest level first: the slider shows the first one the value has reached. */
static const SoundSettingsLevelImage front_images[] = {
    {100, SOUND_SETTINGS_IMAGES "speaker_front_100_8x8.image"},
    {1, SOUND_SETTINGS_IMAGES "speaker_front_50_8x8.image"},
    {0, SOUND_SETTINGS_IMAGES "speaker_front_mute_8x8.image"},
};
/* Must have as many rows as front_images, since one loop with a fixed count of 3 reads either
   table. With these levels 100 shows the full speaker, 1 to 99 the middle one and 0 the muted one. */
static const SoundSettingsLevelImage back_images[] = {
    {100, SOUND_SETTINGS_IMAGES "speaker_back_100_11x11.image"},
    {1, SOUND_SETTINGS_IMAGES "speaker_back_50_11x11.image"},
    {0, SOUND_SETTINGS_IMAGES "speaker_back_mute_11x11.image"},
};

static SettingsSceneSound* sound_scene_data(SoundSettings* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, SceneIdSound);
}

/* GUI thread, GUI lock held. */
static void sound_scene_slider_callback(int32_t value, void* context) {
    SoundSettings* app = context;
    /* The slider's range is 0 to 100, so the value fits the byte. It is stored before the event is
       posted, and the application thread picks it up from there. */
    atomic_store(&sound_scene_data(app)->volume, (unsigned char)value);
    settings_app_frame_post_event_from_gui(&app->frame, SceneEventVolumeChanged);
}

/* Builds the slider for either display, so range, step and suffix are the same on both. The caller
   holds the GUI lock. */
static SliderView* sound_scene_slider(Widget* window, uint8_t volume, const SoundSettingsLevelImage* images) {
    SliderView* slider = slider_view_alloc(window);
    slider_view_set_range(slider, 0, 100);
    slider_view_set_step(slider, 5);
    slider_view_set_value(slider, volume);
    slider_view_set_suffix(slider, "%");
    for(size_t i = 0; i < 3; i++) slider_view_add_level_image(slider, images[i].level, images[i].path);
    return slider;
}

static void sound_scene_enter(void* context) {
    SoundSettings* app = context;
    SettingsSceneSound* data = sound_scene_data(app);
    /* Paired with audio_disable in the exit callback, so audio is enabled for as long as the scene
       is shown. */
    audio_enable(app->audio);
    /* Read before the GUI lock is taken, as the call waits for the audio service and would hold up
       drawing. */
    const uint8_t volume = volume_model_get(app->model);
    atomic_store(&data->volume, volume);

    /* Posts SceneEventBackPressed, which sound_scene_event turns into a Back; removed again on
       exit. */
    settings_app_frame_add_scene_key_event(&app->frame, SceneEventBackPressed);
    gui_lock(app->frame.gui);
    data->front_slider = sound_scene_slider(app->frame.front_scene_window, volume, front_images);
    slider_view_set_bar_gradient(data->front_slider, color_hex_to_rgb(0x104224), color_hex_to_rgb(0x16A34A));
    /* Attached after the starting value has been set, so opening the page neither posts a change
       nor plays the sound. */
    slider_view_set_callback(data->front_slider, sound_scene_slider_callback, app);
    /* No callback: it takes the same keys as the front one and follows it. */
    data->back_slider = sound_scene_slider(app->frame.back_scene_window, volume, back_images);
    /* Clear of the status bar's column at the right edge, which the full bar ran under. */
    widget_set_padding(slider_view_get_base(data->back_slider), 0, SOUND_SETTINGS_BACK_RIGHT_PADDING, 0, 0);
    gui_unlock(app->frame.gui);
}

static bool sound_scene_event(SceneManagerEvent* event, void* context) {
    SoundSettings* app = context;
    if(event->type == SceneManagerEventTypeBack) {
        settings_app_frame_return_to_menu(&app->frame);
        return false; /* the stack runs empty */
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SceneEventVolumeChanged) {
        /* Takes the latest value, not the one at posting time: if the slider goes from 40 to 45 to
           50 before the first event is handled, both events set 50. The volume is set before the
           sound is played, so the sound is heard at the new level. */
        volume_model_set(app->model, atomic_load(&sound_scene_data(app)->volume));
        audio_play_file(app->audio, SOUND_SETTINGS_FEEDBACK_SOUND);
        return true;
    }
    if(event->event == SceneEventBackPressed) {
        /* Feeds the key back in as a Back event, so it ends in the branch above and leaves the
           page the same way as Back itself. */
        scene_manager_handle_back_event(app->frame.scene_manager);
        return true;
    }
    return false;
}

static void sound_scene_exit(void* context) {
    SoundSettings* app = context;
    SettingsSceneSound* data = sound_scene_data(app);
    /* Undoes the enter callback: the key event goes first, then the sliders under the GUI lock,
       and audio is disabled last. */
    settings_app_frame_remove_scene_key_event(&app->frame);
    gui_lock(app->frame.gui);
    slider_view_free(data->front_slider);
    slider_view_free(data->back_slider);
    gui_unlock(app->frame.gui);
    data->front_slider = NULL;
    data->back_slider = NULL;
    audio_disable(app->audio);
}

static const Scene sound_scene = {
    .enter_callback = sound_scene_enter,
    .exit_callback = sound_scene_exit,
    .event_callback = sound_scene_event,
    .data_size = sizeof(SettingsSceneSound),
};

static const Scene* const sound_scenes[SceneIdMax] = {
    [SceneIdSound] = &sound_scene,
};

/* Fills the menu row without starting the application. The model lives only long enough to format
   the current volume, so the audio record is not kept open. */
static void sound_settings_describe(SettingsAppDescriptor* desc) {
    kelo_string_set_str(desc->front_title, "Sound");
    kelo_string_set_str(desc->back_title, "Sound");
    VolumeModel* model = volume_model_alloc();
    volume_model_format(model, desc->menu_extra);
    volume_model_free(model);
    kelo_string_set_str(desc->front_icon, SOUND_SETTINGS_IMAGES "speaker_front_8x8.image");
    kelo_string_set_str(desc->back_icon, SOUND_SETTINGS_IMAGES "speaker_back_100_11x11.image");
}

int32_t sound_settings_entry(void* arg) {
    /* A descriptor means that only the menu row is wanted: it is filled in and the entry returns
       before any frame, scene or queue exists. */
    SettingsAppDescriptor* desc = settings_app_entry_descriptor(arg, SOUND_SETTINGS_APPID);
    if(desc) {
        sound_settings_describe(desc);
        return 0;
    }
    SoundSettings* app = calloc(1, sizeof(SoundSettings));
    kelo_check(app);
    const SettingsAppFrameConfig config = {
        .appid = SOUND_SETTINGS_APPID,
        .scenes = sound_scenes,
        .scene_count = SceneIdMax,
        .input_queue_depth = SOUND_SETTINGS_QUEUE_DEPTH,
        .event_queue_depth = SOUND_SETTINGS_QUEUE_DEPTH,
        .header_text = "SETTINGS",
        .location = "SOUND",
    };
    settings_app_frame_init(&app->frame, &config, app);
    app->audio = kelo_record_open(RECORD_AUDIO);
    app->model = volume_model_alloc();
    /* Comes after the audio record and the model are in place, because the scene's enter callback
       uses both. */
    scene_manager_next_scene(app->frame.scene_manager, SceneIdSound);
    settings_app_frame_run(&app->frame);
    /* The frame with its scenes goes before the model and the audio record they work with. */
    settings_app_frame_deinit(&app->frame);
    volume_model_free(app->model);
    /* Closes the application's own open; the model opened the record separately and closed it in
       volume_model_free. */
    kelo_record_close(RECORD_AUDIO);
    free(app);
    return 0;
}
