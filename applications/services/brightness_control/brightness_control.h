/*
 * Brightness control: sets the front matrix, the back OLED and the status lights together from one
 * internal level 0..10, which is the light level in automatic mode or the user's percentage / 10 in
 * manual mode; each output may be overridden on its own. Fixed tables turn the level into each
 * output's scale. Mode and manual percentage are kept in "/data/config.json". Record
 * "brightness_control"; thread "BrightnessControl".
 *
 * Calls post to the service's queue and wait for room; nothing is returned. A NULL instance or a
 * module out of range is a broken contract (crash).
 */
#pragma once

#include <stdint.h>

#include "kelo_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BRIGHTNESS_CONTROL "brightness_control"

typedef uint8_t UserBrightness;     /* percent 0..100 */
typedef uint8_t InternalBrightness; /* 0..10 */

typedef enum {
    BrightnessControlModuleFrontDisplay = 0,
    BrightnessControlModuleBackDisplay = 1,
    BrightnessControlModuleStatusLights = 2,
    BrightnessControlModuleCount = 3,
} BrightnessControlModule;

typedef enum {
    BrightnessControlBrightnessModeAuto = 0,
    BrightnessControlBrightnessModeManual = 1,
} BrightnessControlBrightnessMode;

/* The value of brightness_control_get_state. */
typedef struct {
    uint8_t mode;                 /* BrightnessControlBrightnessMode */
    uint8_t effective_brightness; /* the internal level in force x 10 */
    uint8_t brightness_setting;   /* the manual percentage */
} BrightnessControlState;

typedef struct BrightnessControl BrightnessControl;

/* Manual mode at the percentage, clamped to 0..100. */
void brightness_control_set_manual_brightness(BrightnessControl* instance, int percent);
void brightness_control_set_auto_brightness(BrightnessControl* instance);
/* The module at internal level clamp(percent, 0, 100) / 10, whatever the mode, until reset. */
void brightness_control_set_brightness_override(BrightnessControl* instance, BrightnessControlModule module,
                                                int percent);
void brightness_control_reset_brightness_override(BrightnessControl* instance, BrightnessControlModule module);
/* KeloState of BrightnessControlState. */
KeloState* brightness_control_get_state(BrightnessControl* instance);

/* The conversions between the scales and the output tables, indexed by internal level 0..10. */
UserBrightness brightness_control_int_to_user(int value);
InternalBrightness brightness_control_user_to_internal(UserBrightness value);
UserBrightness brightness_control_internal_to_user(InternalBrightness value);
uint8_t brightness_control_front_percent(InternalBrightness value);
uint8_t brightness_control_back_contrast(InternalBrightness value);
uint8_t brightness_control_status_lights_level(InternalBrightness value);

int32_t brightness_control_srv(void* context);

#ifdef __cplusplus
}
#endif
