/*
 * Input service: turns the co-processor's input records (link channel 0) into key events with press,
 * release, short, long and repeat timing, published on the pub/sub record "input_events"; keeps the
 * mode switch's position. Record "input"; thread "InputSrv".
 *
 * A NULL input, or a key or type out of range, is a broken contract (crash).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events"

typedef enum {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    InputKeyNolt = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

/* The message of "input_events". */
typedef struct {
    uint8_t key;             /* InputKey */
    uint8_t type;            /* InputType */
    uint8_t sequence_source; /* 0 for events of this service */
    uint32_t sequence_number;
} InputEvent;

typedef enum {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

typedef enum {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum {
    InputActionPress = 0,
    InputActionRelease = 1, /* any value but 0 releases */
} InputAction;

typedef enum {
    InputSwitchPositionNolt = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5, /* unknown */
} InputSwitchPosition;

/* The link record: 4 bytes, little-endian. */
typedef struct __attribute__((packed)) {
    uint8_t device; /* InputDevice */
    uint8_t padding;
    union {
        struct {
            uint8_t button; /* InputButton */
            uint8_t action; /* InputAction */
        };
        uint8_t switch_position; /* InputSwitchPosition */
        int16_t encoder_delta;
    };
} InputCommonEvent;

#ifdef __cplusplus
static_assert(sizeof(InputCommonEvent) == 4, "the link's input record is 4 bytes");
#else
_Static_assert(sizeof(InputCommonEvent) == 4, "the link's input record is 4 bytes");
#endif

typedef struct Input Input;

/* One byte, InputSwitchPosition; InputSwitchPositionMAX until the co-processor reports it. */
KeloState* input_get_switch_pos(Input* input);
const char* input_get_key_name(InputKey key);
const char* input_get_type_name(InputType type);

/* A key pressed, released, or both at once (a step), as the link's records do. Any thread. */
void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
void input_key_toggle(Input* input, InputKey key);

/* The link's receive callback of channel 0 (context: the Input). Only 4-byte records are input
 * records; others, unknown devices, buttons above Start and positions above Settings are dropped. */
void input_intercom_rx_callback(const void* data, size_t size, void* context);
/* Records the link gave that were not input records. */
uint32_t input_get_dropped_records(Input* input);

int32_t input_srv(void* context);

/* The "input" command: "dump" prints each event until Ctrl-C or the end of the session (events the
 * session cannot take in time are counted and reported, never waited for), "send KEY TYPE" publishes
 * one event (no timing follows), anything else prints the usage. */
typedef struct PipeSide PipeSide;
typedef struct KeloString KeloString;
void input_cli_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
