/*
 * Turns link records into key events. The receive callback and the public press, release and
 * toggle calls only set bits on the service's event loop; the loop's thread does the timing and
 * the publishing. A press starts that key's periodic timer, whose ticks produce the long and
 * repeat events, and a release stops it and decides whether the press was short. Keys from the
 * switch also update the position state that other threads can read.
 */
#include "input.h"

#include <stdlib.h>

#include "intercom.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_log.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"

#define TAG "InputSrv"

#define INPUT_PRESS_TIMER_MS 150U
#define INPUT_SWITCH_FIRST_KEY InputKeyNolt
/* Distance from a key's press bit to its release bit: key 4 uses bits 4 and 16, and the highest,
   key 11, uses 11 and 23 of the 32. */
#define INPUT_RELEASE_SHIFT InputKeyMAX

typedef struct {
    KeloEventLoopTimer* press_timer;
    uint32_t sequence;
    InputKey key;
    /* Timer ticks since the press, held at 2 once the long event is out; the release sets it back
       to 0. */
    uint8_t press_counter;
    Input* input;
} InputPinState;

struct Input {
    KeloPubSub* event_pubsub;
    KeloState* switch_pos;
    KeloEventLoop* event_loop;
    InputPinState pin_states[InputKeyMAX];
    uint32_t sequence;
    volatile uint32_t dropped_records;
};

static const char* const input_key_names[InputKeyMAX] = {
    "InputKeyUp",    "InputKeyDown", "InputKeyRight",  "InputKeyLeft", "InputKeyOk",   "InputKeyBack",
    "InputKeyStart", "InputKeyNolt", "InputKeyCustom", "InputKeyOff",  "InputKeyApps", "InputKeySettings",
};

static const char* const input_type_names[InputTypeMAX] = {
    "InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong", "InputTypeRepeat",
};

KeloState* input_get_switch_pos(Input* input) {
    kelo_check(input);
    return input->switch_pos;
}

const char* input_get_key_name(InputKey key) {
    kelo_check(key < InputKeyMAX);
    return input_key_names[key];
}

const char* input_get_type_name(InputType type) {
    kelo_check(type < InputTypeMAX);
    return input_type_names[type];
}

void input_key_press(Input* input, InputKey key) {
    kelo_check(input);
    kelo_check(key < InputKeyMAX);
    kelo_event_loop_set_custom_event(input->event_loop, 1UL << key);
}

void input_key_release(Input* input, InputKey key) {
    kelo_check(input);
    kelo_check(key < InputKeyMAX);
    kelo_event_loop_set_custom_event(input->event_loop, 1UL << (key + INPUT_RELEASE_SHIFT));
}

void input_key_toggle(Input* input, InputKey key) {
    kelo_check(input);
    kelo_check(key < InputKeyMAX);
    /* Both bits go in one call. The handler looks at the press first, so a step comes out as
       press, short, release. */
    kelo_event_loop_set_custom_event(input->event_loop, (1UL << key) | (1UL << (key + INPUT_RELEASE_SHIFT)));
}

uint32_t input_get_dropped_records(Input* input) {
    kelo_check(input);
    return input->dropped_records;
}

void input_intercom_rx_callback(const void* data, size_t size, void* context) {
    kelo_check(context);
    Input* input = context;
    if(size != sizeof(InputCommonEvent)) {
        input->dropped_records++;
        return;
    }
    InputCommonEvent record;
    const uint8_t* bytes = data;
    record.device = bytes[0];
    record.padding = bytes[1];
    /* Byte 2 is stored as button and read back as switch_position for a switch record, since the
       union lays both over it. */
    record.button = bytes[2];
    record.action = bytes[3];
    switch(record.device) {
    case InputDeviceButton:
        /* A button past Start would land on a switch key or past the release bits. */
        if(record.button > InputButtonStart) break;
        if(record.action == InputActionPress) {
            input_key_press(input, (InputKey)(InputKeyOk + record.button));
        } else {
            input_key_release(input, (InputKey)(InputKeyOk + record.button));
        }
        return;
    case InputDeviceSwitch:
        if(record.switch_position >= InputSwitchPositionMAX) break;
        input_key_toggle(input, (InputKey)(INPUT_SWITCH_FIRST_KEY + record.switch_position));
        return;
    case InputDeviceEncoder: {
        int16_t delta = (int16_t)(bytes[2] | (bytes[3] << 8));
        /* Only the sign counts: bytes FF FF make -1 and step down, while a delta of 3 is still a
           single step up. */
        input_key_toggle(input, delta > 0 ? InputKeyUp : InputKeyDown);
        return;
    }
    default:
        break;
    }
    input->dropped_records++;
}

static void input_publish(Input* input, InputPinState* pin, InputType type) {
    InputEvent event = {.key = (uint8_t)pin->key, .type = (uint8_t)type, .sequence_number = pin->sequence};
    kelo_pubsub_publish(input->event_pubsub, &event);
}

/* Ticks come every 150 ms: the first, at 150, publishes nothing, the second, at 300, gives the
   long event, and each later one a repeat. */
static void input_press_timer_callback(void* context) {
    InputPinState* pin = context;
    pin->press_counter++;
    if(pin->press_counter == 2) {
        input_publish(pin->input, pin, InputTypeLong);
    } else if(pin->press_counter > 2) {
        /* Kept at 2 so that the 8-bit counter cannot wrap and come past 2 again, which would give
           a second long event. */
        pin->press_counter = 2;
        input_publish(pin->input, pin, InputTypeRepeat);
    }
}

static void input_custom_event_callback(uint32_t events, void* context) {
    Input* input = context;
    for(uint32_t k = 0; k < InputKeyMAX; k++) {
        InputPinState* pin = &input->pin_states[k];
        if(events & (1UL << k)) {
            input->sequence++;
            pin->sequence = input->sequence;
            kelo_event_loop_timer_start(pin->press_timer, INPUT_PRESS_TIMER_MS);
            if(k >= INPUT_SWITCH_FIRST_KEY) {
                uint8_t position = (uint8_t)(k - INPUT_SWITCH_FIRST_KEY);
                /* The position is set before the event goes out, so a subscriber that reads it on
                   the press finds the new one; key 9 gives position 2. */
                kelo_state_set(input->switch_pos, &position);
            }
            input_publish(input, pin, InputTypePress);
        }
        if(events & (1UL << (k + INPUT_RELEASE_SHIFT))) {
            kelo_event_loop_timer_stop(pin->press_timer);
            /* Short comes before release, and not at all once the long event has been published. */
            if(pin->press_counter < 2) input_publish(input, pin, InputTypeShort);
            pin->press_counter = 0;
            input_publish(input, pin, InputTypeRelease);
        }
    }
}

int32_t input_srv(void* context) {
    (void)context;
    Input* input = malloc(sizeof(Input));
    input->event_pubsub = kelo_pubsub_alloc();
    input->event_loop = kelo_event_loop_alloc();
    kelo_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    for(uint32_t k = 0; k < InputKeyMAX; k++) {
        InputPinState* pin = &input->pin_states[k];
        pin->key = (InputKey)k;
        pin->input = input;
        pin->press_timer = kelo_event_loop_timer_alloc(input->event_loop, input_press_timer_callback,
                                                       KeloEventLoopTimerTypePeriodic, pin);
    }
    kelo_event_loop_set_custom_event_callback(input->event_loop, input_custom_event_callback, input);
    input->switch_pos = kelo_state_alloc(sizeof(uint8_t));
    uint8_t unknown = InputSwitchPositionMAX;
    kelo_state_set(input->switch_pos, &unknown);
    /* Published after the switch position exists, since input_get_switch_pos hands that pointer
       out. The channel is opened last because records may arrive from then on. */
    kelo_record_create(RECORD_INPUT, input);
    Intercom* intercom = kelo_record_open(INTERCOM_RECORD);
    intercom_channel_open(intercom, IntercomChannelIdInput, input_intercom_rx_callback, input);
    kelo_event_loop_run(input->event_loop);
    return 0;
}
