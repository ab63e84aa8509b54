/*
 * Turns a manual percentage or the measured light level into the brightness of the front display,
 * the back display and the status lights. API setters and the light sensor callback only post
 * small messages to a queue; the service's event loop handles them, so mode, levels and overrides
 * change on one thread and need no lock. Both sources meet on an internal scale of 0 to 10, from
 * which one table per output gives the value to set, and an override replaces the common level for
 * a single output. Manual and auto requests are also saved and published as state.
 */
#include "brightness_control.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdlib.h>

#include "back_display.h"
#include "front_display.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "light_sensor.h"
#include "setting_provider.h"
#include "status_lights.h"

#define TAG "BrightCtrl"

// When these four places are taken, API callers wait until one is free, while the light sensor
// gives up after its short timeout.
#define BRIGHTNESS_CONTROL_QUEUE_SIZE 4U
#define BRIGHTNESS_CONTROL_LIGHT_EVENT_TIMEOUT_MS 10U
#define BRIGHTNESS_CONTROL_CONFIG_PATH "/data/config.json"
#define BRIGHTNESS_CONTROL_CONFIG_VERSION 1
#define BRIGHTNESS_CONTROL_USER_MAX 100
// Highest internal level. The tables have one entry more, for level 0.
#define BRIGHTNESS_CONTROL_INTERNAL_MAX 10U

// clang-format off
static const uint8_t brightness_conv_front_table[BRIGHTNESS_CONTROL_INTERNAL_MAX + 1] =
    {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
// No table contains 0, so the lowest level still gives each output a nonzero value. A manual 57
// percent is level 5: front 43, back 17, status lights 50.
static const uint8_t brightness_conv_back_table[BRIGHTNESS_CONTROL_INTERNAL_MAX + 1] =
    { 4,  5,  7,  9, 13, 17, 23, 30, 40, 53,  71};
// Levels 9 and 10 share the value 90, so the lights do not change between the two.
static const uint8_t brightness_conv_status_table[BRIGHTNESS_CONTROL_INTERNAL_MAX + 1] =
    { 5, 10, 20, 30, 40, 50, 60, 70, 80, 90,  90};
// clang-format on

typedef enum {
    MessageTypeSetManualBrightness = 0,
    MessageTypeSetAutoBrightness = 1,
    MessageTypeLightSensor = 2,
    MessageTypeSetOverride = 3,
} MessageType;

// The type decides which union member is valid. Messages are passed by value through the queue, so
// a poster may build one on its stack.
typedef struct {
    uint8_t type; /* MessageType */
    union {
        UserBrightness user_brightness;
        LightSensorLevel light_level;
        struct {
            uint8_t enabled;
            uint8_t module; /* BrightnessControlModule */
            InternalBrightness value;
        } override;
    };
} Message;

// One type byte plus the three bytes of the override, the largest member. A wider member would
// fail here and enlarge every queue entry.
_Static_assert(sizeof(Message) == 4, "a brightness message is 4 bytes");

/* "/data/config.json": the mode by name and the manual percentage. */
typedef struct {
    // One byte wide, as the enum interface below states in type_size; the two must change
    // together.
    uint8_t mode; /* BrightnessControlBrightnessMode */
    int32_t brightness;
} BrightnessControlConfig;

struct BrightnessControl {
    KeloEventLoop* event_loop;
    KeloMessageQueue* message_queue;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    StatusLights* status_lights;
    KeloPubSub* light_sensor_events;
    KeloState* state;
    SettingProvider* setting_provider;
    bool is_auto;
    // Kept while auto mode is on, so it can still be saved and published as the user's setting.
    UserBrightness manual_brightness;
    // Updated in manual mode too, so a switch to auto applies the latest level without waiting for
    // the sensor.
    LightSensorLevel last_light_sensor_level;
    // Overrides are not written to the settings file and do not appear in the published state.
    bool is_overridden[BrightnessControlModuleCount];
    InternalBrightness brightness_override[BrightnessControlModuleCount];
};

/* ---- scales ---- */

UserBrightness brightness_control_int_to_user(int value) {
    if(value < 0) return 0;
    if(value > BRIGHTNESS_CONTROL_USER_MAX) return BRIGHTNESS_CONTROL_USER_MAX;
    return (UserBrightness)value;
}

// Integer division rounds down, so 9 gives 0, 57 gives 5 and only 100 gives 10. The clamp comes
// first, which keeps the result a valid table index.
InternalBrightness brightness_control_user_to_internal(UserBrightness value) {
    return (InternalBrightness)(brightness_control_int_to_user(value) / 10);
}

// Not an exact inverse: 57 percent becomes level 5 and comes back as 50.
UserBrightness brightness_control_internal_to_user(InternalBrightness value) {
    return (UserBrightness)(value * 10);
}

// Stops the program on a level above 10 instead of reading past a table. In auto mode the sensor's
// level reaches the tables through this check, without a clamp before it.
static InternalBrightness brightness_control_internal_index(InternalBrightness value) {
    kelo_check(value <= BRIGHTNESS_CONTROL_INTERNAL_MAX);
    return value;
}

uint8_t brightness_control_front_percent(InternalBrightness value) {
    return brightness_conv_front_table[brightness_control_internal_index(value)];
}

uint8_t brightness_control_back_contrast(InternalBrightness value) {
    return brightness_conv_back_table[brightness_control_internal_index(value)];
}

uint8_t brightness_control_status_lights_level(InternalBrightness value) {
    return brightness_conv_status_table[brightness_control_internal_index(value)];
}

/* ---- settings file ---- */

static bool brightness_control_is_valid_percent(const SettingProviderSetting* setting, int value) {
    (void)setting;
    // Both ends are valid: 0 and 100 are accepted, -1 and 101 are not.
    return value >= 0 && value <= BRIGHTNESS_CONTROL_USER_MAX;
}

// The position in the array stands for the mode value, so the order has to follow
// BrightnessControlBrightnessMode.
static const char* const brightness_control_mode_names[] = {"auto", "manual"};
// A variable because the interface takes the default by pointer; its type has the width given in
// type_size.
static const uint8_t brightness_control_mode_default = BrightnessControlBrightnessModeAuto;

static const SettingProviderEnumInterface brightness_control_mode_interface = {
    .string_map = brightness_control_mode_names,
    .string_map_length = 2,
    .type_size = sizeof(uint8_t),
    .default_value = &brightness_control_mode_default,
};

static const SettingProviderIntInterface brightness_control_percent_interface = {
    .is_valid_callback = brightness_control_is_valid_percent,
    .default_value = 50,
};

static const SettingProviderSetting brightness_control_config_members[] = {
    {.name = "mode",
     .interface = &brightness_control_mode_interface,
     .field_offset = offsetof(BrightnessControlConfig, mode),
     .type = SettingProviderSettingTypeEnum},
    {.name = "brightness",
     .interface = &brightness_control_percent_interface,
     .field_offset = offsetof(BrightnessControlConfig, brightness),
     .type = SettingProviderSettingTypeInt},
};

// The count is computed from the array, so a new member needs only its entry above.
static const SettingProviderStructInterface brightness_control_config_interface = {
    .inner_settings = brightness_control_config_members,
    .inner_settings_count = sizeof(brightness_control_config_members) / sizeof(brightness_control_config_members[0]),
};

static const SettingProviderSetting brightness_control_config_root = {
    .interface = &brightness_control_config_interface,
    .type = SettingProviderSettingTypeStruct,
};

static void brightness_control_load(BrightnessControl* instance) {
    BrightnessControlConfig config = {0};
    setting_provider_load(instance->setting_provider, &brightness_control_config_root, &config);
    // Every mode other than manual is taken as auto.
    instance->is_auto = config.mode != BrightnessControlBrightnessModeManual;
    instance->manual_brightness = brightness_control_int_to_user(config.brightness);
}

// Writes the mode and the manual percentage together, so the percentage also survives a restart in
// auto mode. A failed save is logged, and the running brightness stays as it was applied.
static void brightness_control_save(BrightnessControl* instance) {
    BrightnessControlConfig config = {
        .mode = instance->is_auto ? BrightnessControlBrightnessModeAuto : BrightnessControlBrightnessModeManual,
        .brightness = instance->manual_brightness,
    };
    if(!setting_provider_save(instance->setting_provider, &brightness_control_config_root, &config)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to save the brightness settings");
    }
}

/* ---- applying ---- */

static InternalBrightness brightness_control_internal(const BrightnessControl* instance) {
    if(instance->is_auto) return instance->last_light_sensor_level;
    return brightness_control_user_to_internal(instance->manual_brightness);
}

static InternalBrightness brightness_control_module_level(const BrightnessControl* instance,
                                                          BrightnessControlModule module, InternalBrightness common) {
    return instance->is_overridden[module] ? instance->brightness_override[module] : common;
}

// Sets all three outputs on every call, even if one alone changed. With manual 80 and an override
// of 20 on the back display, the common level is 8 and the back level 2: front 73, back 7, lights
// 80.
static void brightness_control_apply(BrightnessControl* instance) {
    InternalBrightness internal = brightness_control_internal(instance);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Set brightness %hhu", internal);
    InternalBrightness front = brightness_control_module_level(instance, BrightnessControlModuleFrontDisplay, internal);
    InternalBrightness back = brightness_control_module_level(instance, BrightnessControlModuleBackDisplay, internal);
    InternalBrightness lights =
        brightness_control_module_level(instance, BrightnessControlModuleStatusLights, internal);
    front_display_set_brightness(instance->front_display,
                                 (FrontDisplayBrightness){.val = brightness_control_front_percent(front)});
    back_display_set_contrast(instance->back_display,
                              (BackDisplayContrast){.val = brightness_control_back_contrast(back)});
    StatusLightsStatus status = status_lights_set_brightness(
        instance->status_lights, (StatusLightsBrightness){.val = brightness_control_status_lights_level(lights)});
    // Both displays are already set at this point, so a failure of the lights costs only a
    // warning.
    if(status != StatusLightsStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Status lights brightness not set: %s",
                              status_lights_status_get_text(status));
    }
}

// The effective value is the common level on the user scale, in steps of ten and without
// overrides. Manual 57 is published as setting 57 with effective 50.
static void brightness_control_update_state(BrightnessControl* instance) {
    BrightnessControlState state = {
        .mode = instance->is_auto ? BrightnessControlBrightnessModeAuto : BrightnessControlBrightnessModeManual,
        .effective_brightness = brightness_control_internal_to_user(brightness_control_internal(instance)),
        .brightness_setting = instance->manual_brightness,
    };
    kelo_state_set(instance->state, &state);
}

/* ---- messages ---- */

static void brightness_control_handle(BrightnessControl* instance, const Message* message) {
    switch(message->type) {
    case MessageTypeSetManualBrightness:
        instance->is_auto = false;
        instance->manual_brightness = brightness_control_int_to_user(message->user_brightness);
        brightness_control_apply(instance);
        brightness_control_save(instance);
        brightness_control_update_state(instance);
        break;
    case MessageTypeSetAutoBrightness:
        // The manual percentage is left alone, so it is still there for the file and the state.
        instance->is_auto = true;
        brightness_control_apply(instance);
        brightness_control_save(instance);
        brightness_control_update_state(instance);
        break;
    case MessageTypeLightSensor:
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Light sensor brightness: %hhu", message->light_level);
        instance->last_light_sensor_level = message->light_level;
        // In manual mode the level is only remembered. Sensor changes are not saved in either
        // mode.
        if(instance->is_auto) {
            brightness_control_apply(instance);
            brightness_control_update_state(instance);
        }
        break;
    case MessageTypeSetOverride:
        kelo_check(message->override.module < BrightnessControlModuleCount);
        // A reset arrives here with enabled 0; its value is stored too but not used while the flag
        // is off. Neither file nor state holds overrides, so only the outputs are refreshed.
        instance->is_overridden[message->override.module] = message->override.enabled;
        instance->brightness_override[message->override.module] = message->override.value;
        brightness_control_apply(instance);
        break;
    default:
        kelo_crash("Invalid message type");
    }
}

static void brightness_control_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    BrightnessControl* instance = context;
    Message message;
    // Does not wait, since the loop calls this when the queue has something to read and a wait
    // would hold up the loop.
    if(kelo_message_queue_get(instance->message_queue, &message, 0) == KeloStatusOk) {
        brightness_control_handle(instance, &message);
    }
}

/* Runs in the light sensor's thread: a full queue drops the event rather than stall the sampling. */
static void brightness_control_light_sensor_callback(const void* message, void* context) {
    const LightSensorEvent* event = message;
    BrightnessControl* instance = context;
    // Other sensor events carry no level change for this service and are not queued.
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    Message post = {.type = MessageTypeLightSensor, .light_level = event->light_level};
    kelo_message_queue_put(instance->message_queue, &post, BRIGHTNESS_CONTROL_LIGHT_EVENT_TIMEOUT_MS);
}

/* ---- API ---- */

static void brightness_control_post(BrightnessControl* instance, const Message* message) {
    // Waits without limit for a free place. The service thread alone empties the queue, so a call
    // from that thread on a full queue would never return.
    kelo_check(instance);
    kelo_check(kelo_message_queue_put(instance->message_queue, message, KeloWaitForever) == KeloStatusOk);
}

// The percentage is clamped before it is narrowed to UserBrightness, so an out-of-range int cannot
// wrap into a different brightness.
void brightness_control_set_manual_brightness(BrightnessControl* instance, int percent) {
    Message message = {.type = MessageTypeSetManualBrightness,
                       .user_brightness = brightness_control_int_to_user(percent)};
    brightness_control_post(instance, &message);
}

void brightness_control_set_auto_brightness(BrightnessControl* instance) {
    Message message = {.type = MessageTypeSetAutoBrightness};
    brightness_control_post(instance, &message);
}

void brightness_control_set_brightness_override(BrightnessControl* instance, BrightnessControlModule module,
                                                int percent) {
    // Checked here, in the caller's thread, so a bad module stops the program at its source and
    // not later in the handler.
    kelo_check(module < BrightnessControlModuleCount);
    Message message = {.type = MessageTypeSetOverride};
    message.override.enabled = 1;
    message.override.module = (uint8_t)module;
    // Converted before posting, so the message carries a level from 0 to 10; 35 percent becomes
    // level 3.
    message.override.value = brightness_control_user_to_internal(brightness_control_int_to_user(percent));
    brightness_control_post(instance, &message);
}

void brightness_control_reset_brightness_override(BrightnessControl* instance, BrightnessControlModule module) {
    kelo_check(module < BrightnessControlModuleCount);
    // The initialiser zeroes the fields it does not name, so enabled is 0, which makes this
    // message a reset.
    Message message = {.type = MessageTypeSetOverride};
    message.override.module = (uint8_t)module;
    brightness_control_post(instance, &message);
}

KeloState* brightness_control_get_state(BrightnessControl* instance) {
    kelo_check(instance);
    return instance->state;
}

int32_t brightness_control_srv(void* context) {
    (void)context;
    BrightnessControl* instance = malloc(sizeof(BrightnessControl));
    instance->event_loop = kelo_event_loop_alloc();
    instance->message_queue = kelo_message_queue_alloc(BRIGHTNESS_CONTROL_QUEUE_SIZE, sizeof(Message));
    instance->front_display = kelo_record_open(RECORD_FRONT_DISPLAY);
    instance->back_display = kelo_record_open(RECORD_BACK_DISPLAY);
    instance->status_lights = kelo_record_open(RECORD_STATUS_LIGHTS);
    instance->light_sensor_events = kelo_record_open(RECORD_LIGHT_SENSOR_EVENTS);
    // The callback can run from here on. It needs only the queue, which already exists; its
    // messages wait there until the loop runs.
    kelo_pubsub_subscribe(instance->light_sensor_events, brightness_control_light_sensor_callback, instance);
    // Read after subscribing, so a change that falls between the two steps is still delivered as a
    // message.
    instance->last_light_sensor_level = light_sensor_get_light_level();

    instance->setting_provider =
        setting_provider_alloc(BRIGHTNESS_CONTROL_CONFIG_PATH, BRIGHTNESS_CONTROL_CONFIG_VERSION, NULL, 0);
    // Has to come before the state and the outputs are set, since both are derived from the loaded
    // mode and percentage.
    brightness_control_load(instance);

    instance->state = kelo_state_alloc(sizeof(BrightnessControlState));
    BrightnessControlState zero = {0};
    kelo_state_set(instance->state, &zero);
    brightness_control_update_state(instance);
    brightness_control_apply(instance);

    kelo_event_loop_subscribe_message_queue(instance->event_loop, instance->message_queue, KeloEventLoopEventIn,
                                            brightness_control_queue_callback, instance);
    // Opens the service to other threads, so the queue and the state object returned by the getter
    // must exist by now.
    kelo_record_create(RECORD_BRIGHTNESS_CONTROL, instance);
    kelo_event_loop_run(instance->event_loop);
    // Reached only if the event loop ends, which nothing in this service asks it to do.
    kelo_crash("Service threads MUST NOT return");
}
