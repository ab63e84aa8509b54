/*
 * Reads and changes the display brightness through the brightness control's record, which stays
 * open from alloc to free. Each getter takes a fresh copy of the control's state, so the model
 * caches nothing and two getter calls in a row may see different states.
 */
#include "brightness_model.h"

#include <stdlib.h>

#include "brightness_control.h"
#include "kelo_check.h"
#include "kelo_record.h"

struct BrightnessModel {
    BrightnessControl* ctrl;
};

BrightnessModel* brightness_model_alloc(void) {
    BrightnessModel* model = malloc(sizeof(BrightnessModel));
    model->ctrl = kelo_record_open(RECORD_BRIGHTNESS_CONTROL);
    return model;
}

void brightness_model_free(BrightnessModel* model) {
    kelo_check(model);
    kelo_record_close(RECORD_BRIGHTNESS_CONTROL);
    free(model);
}

BrightnessMode brightness_mode_from_control(uint8_t control_mode) {
    /* Anything but the control's Auto value counts as Manual, so an unexpected mode is shown as a
       level instead of failing. */
    return control_mode == BrightnessControlBrightnessModeAuto ? BrightnessModeAuto : BrightnessModeManual;
}

static BrightnessControlState brightness_model_state(BrightnessModel* model) {
    kelo_check(model);
    BrightnessControlState state;
    kelo_state_get(brightness_control_get_state(model->ctrl), &state);
    return state;
}

BrightnessMode brightness_model_get_mode(BrightnessModel* model) {
    return brightness_mode_from_control(brightness_model_state(model).mode);
}

uint8_t brightness_model_get(BrightnessModel* model) {
    return brightness_model_state(model).brightness_setting;
}

void brightness_model_set(BrightnessModel* model, uint8_t percent) {
    kelo_check(model);
    brightness_control_set_manual_brightness(model->ctrl, percent);
}

void brightness_model_set_auto_mode(BrightnessModel* model) {
    kelo_check(model);
    brightness_control_set_auto_brightness(model->ctrl);
}

void brightness_model_format(BrightnessModel* model, KeloString* out) {
    kelo_check(out);
    /* One copy serves both the mode test and the level, so the text can't mix two states. */
    const BrightnessControlState state = brightness_model_state(model);
    if(brightness_mode_from_control(state.mode) == BrightnessModeAuto) {
        kelo_string_set_str(out, "Auto");
    } else {
        /* A setting of 50 prints as "50%"; the doubled sign gives the literal one. */
        kelo_string_printf(out, "%hhu%%", state.brightness_setting);
    }
}
