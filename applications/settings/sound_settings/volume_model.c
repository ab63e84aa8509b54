/*
 * Converts between the audio service's 0..1 volume and a percentage in steps of 5. The level is
 * not cached: each read and each write goes to the service.
 */
#include "volume_model.h"

#include <math.h>
#include <stdlib.h>

#include "audio.h"
#include "kelo_check.h"
#include "kelo_record.h"

#define VOLUME_MODEL_STEP 5U

struct VolumeModel {
    Audio* audio;
};

VolumeModel* volume_model_alloc(void) {
    VolumeModel* model = malloc(sizeof(VolumeModel));
    model->audio = kelo_record_open(RECORD_AUDIO);
    return model;
}

void volume_model_free(VolumeModel* model) {
    kelo_check(model);
    kelo_record_close(RECORD_AUDIO);
    free(model);
}

uint8_t volume_to_model(float volume) {
    /* NaN fails both comparisons and so crashes here too. */
    kelo_check(volume >= 0.0f && volume <= 1.0f);
    const uint32_t percent = (uint32_t)lroundf(volume * 100.0f);
    /* Integer division rounds up after adding 4: 42 gives 46 / 5 = 9, hence 45, while 45 gives 49
       / 5 = 9 and stays 45. Rounding to whole percent first keeps a tiny float excess from lifting
       45 to 50. */
    return (uint8_t)((percent + VOLUME_MODEL_STEP - 1U) / VOLUME_MODEL_STEP * VOLUME_MODEL_STEP);
}

float volume_from_model(uint8_t percent) {
    kelo_check(percent <= 100U);
    return (float)(percent / 100.0);
}

uint8_t volume_model_get(VolumeModel* model) {
    kelo_check(model);
    return volume_to_model(audio_get_volume(model->audio));
}

void volume_model_set(VolumeModel* model, uint8_t percent) {
    kelo_check(model);
    audio_set_volume(model->audio, volume_from_model(percent));
}

void volume_model_format(VolumeModel* model, KeloString* out) {
    kelo_check(model && out);
    kelo_string_printf(out, "%hhu%%", volume_model_get(model));
}
