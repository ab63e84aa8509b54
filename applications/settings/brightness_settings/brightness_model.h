/*
 * The display brightness as the brightness settings show it: automatic, or a manual level in percent,
 * over the brightness control. Application thread; a NULL model crashes.
 */
#pragma once

#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The order of the Mode row's choices (the brightness control numbers its modes the other way round). */
typedef enum {
    BrightnessModeManual = 0,
    BrightnessModeAuto = 1,
} BrightnessMode;

typedef struct BrightnessModel BrightnessModel;

/* Holds the record "brightness_control" until freed. */
BrightnessModel* brightness_model_alloc(void);
void brightness_model_free(BrightnessModel* model);

BrightnessMode brightness_model_get_mode(BrightnessModel* model);
/* The manual level in percent (also kept while in automatic mode). */
uint8_t brightness_model_get(BrightnessModel* model);
/* Manual mode at this level. */
void brightness_model_set(BrightnessModel* model, uint8_t percent);
void brightness_model_set_auto_mode(BrightnessModel* model);
/* "Auto", or the manual level: "50%". */
void brightness_model_format(BrightnessModel* model, KeloString* out);

/* A BrightnessControlBrightnessMode as a BrightnessMode. */
BrightnessMode brightness_mode_from_control(uint8_t control_mode);

#ifdef __cplusplus
}
#endif
