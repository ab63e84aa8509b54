/*
 * Status lights: LEDs driven by the network co-processor. The service ("StatusLightsSrv", record
 * "status_lights") turns calls into 6-byte commands on link channel 3 and only says which effect to
 * run, in which colour, and how bright; the co-processor renders the effects.
 *
 * Calls may come from any thread; one request is in the service at a time and the next caller waits
 * up to 5 s for the slot. Until the link first reports Ok or an error, calls end with Timeout after
 * 5 s; while the link is down they end with Error. A NULL instance or an unknown preset is a broken
 * contract (crash).
 */
#pragma once

#include <stdint.h>

#include "color.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_LIGHTS "status_lights"

typedef enum {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetsCount = 5,
} StatusLightsPreset;

typedef enum {
    StatusLightsStatusOk = 0,
    StatusLightsStatusTimeout = 1,
    StatusLightsStatusError = 2,
} StatusLightsStatus;

/* A level 0 to 100; the service starts at 100. */
typedef struct {
    uint8_t val;
} StatusLightsBrightness;

typedef enum {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
} StatusLightsCommandId;

/* The record on link channel 3, always 6 bytes. Nothing comes back on the channel. */
typedef struct __attribute__((packed)) {
    uint8_t id; /* StatusLightsCommandId */
    union {
        struct __attribute__((packed)) {
            uint8_t preset; /* StatusLightsPreset */
            Color color;    /* blue, green, red, alpha */
        } run_preset;
        struct __attribute__((packed)) {
            uint8_t brightness; /* 0..100 */
            uint8_t zero[4];
        } set_brightness;
    };
} StatusLightsCommand;

#ifdef __cplusplus
static_assert(sizeof(StatusLightsCommand) == 6, "the link's status-light record is 6 bytes");
#else
_Static_assert(sizeof(StatusLightsCommand) == 6, "the link's status-light record is 6 bytes");
#endif

typedef struct StatusLights StatusLights;

StatusLightsStatus status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color);
/* Levels above 100 are sent and stored as 100; the level is stored even when the send fails. */
StatusLightsStatus status_lights_set_brightness(StatusLights* instance, StatusLightsBrightness brightness);
/* The stored level. */
StatusLightsStatus status_lights_get_brightness(StatusLights* instance, StatusLightsBrightness* out);
const char* status_lights_status_get_text(StatusLightsStatus status);

int32_t status_lights_srv(void* context);

/* "status_lights R G B": a static colour, each component 0 to 255. */
typedef struct PipeSide PipeSide;
typedef struct KeloString KeloString;
void status_lights_cli_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
