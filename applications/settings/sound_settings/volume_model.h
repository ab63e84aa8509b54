/*
 * The volume as the sound settings show it: a percentage in steps of 5 over the audio service's
 * volume (0..1). Application thread; a NULL model crashes.
 */
#pragma once

#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VolumeModel VolumeModel;

/* Holds the record "audio" until freed. */
VolumeModel* volume_model_alloc(void);
void volume_model_free(VolumeModel* model);

/* The audio volume in percent, rounded up to a multiple of 5 (volume_to_model); waits for the service. */
uint8_t volume_model_get(VolumeModel* model);
/* Sets the audio volume to percent / 100; above 100 crashes. */
void volume_model_set(VolumeModel* model, uint8_t percent);
/* "45%". */
void volume_model_format(VolumeModel* model, KeloString* out);

/* volume x 100 to the nearest integer (halves away from zero), then up to the next multiple of 5. */
uint8_t volume_to_model(float volume);
float volume_from_model(uint8_t percent);

#ifdef __cplusplus
}
#endif
