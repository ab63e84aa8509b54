/* Status lights follow the timer: red while working, green while resting, off otherwise. */
#include "kelo_check.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "nolt_timer_bridges.h"
#include "nolt_timer_i.h"

// clang-format off
static const NoltTimerStatusLightsPreset status_lights_presets[NoltTimerStateMax] = {
    [NoltTimerStateIdle] = {StatusLightsPresetOff,         {.r = 0,   .g = 0,   .b = 0, .a = 0}},
    [NoltTimerStateWork] = {StatusLightsPresetStaticColor, {.r = 150, .g = 0,   .b = 0, .a = 255}},
    [NoltTimerStateRest] = {StatusLightsPresetStaticColor, {.r = 10,  .g = 150, .b = 5, .a = 255}},
};
// clang-format on

bool nolt_timer_status_lights_for_event(const NoltTimerEvent* event, NoltTimerState state,
                                        NoltTimerStatusLightsPreset* out) {
    switch(event->type) {
    case NoltTimerEventTypeStateChanged:
        // The check guards the table index below: the presets have exactly NoltTimerStateMax rows.
        kelo_check(event->state_changed.state < NoltTimerStateMax);
        *out = status_lights_presets[event->state_changed.state];
        return true;
    case NoltTimerEventTypeIntervalEnded:
        *out = status_lights_presets[NoltTimerStateIdle];
        return true;
    // A pause event tells only whether the timer is paused, so the colour on resuming comes from
    // the state argument: paused work shows the Idle row (off), resumed work shows the Work row
    // (red) again.
    case NoltTimerEventTypePaused:
        kelo_check(state < NoltTimerStateMax);
        *out = status_lights_presets[event->paused.is_paused ? NoltTimerStateIdle : state];
        return true;
    // The output is left unwritten here, so a caller may read it only after true.
    default:
        return false;
    }
}

/* Runs on the timer thread while the event is published; the result is not looked at. */
static void nolt_timer_status_lights_callback(const void* message, void* context) {
    // The context is the timer given at subscription, which is never undone here, so the timer has
    // to outlive the pubsub's use of it.
    NoltTimer* timer = context;
    NoltTimerStatusLightsPreset lights;
    if(nolt_timer_status_lights_for_event(message, (NoltTimerState)timer->state, &lights)) {
        status_lights_run_preset(timer->status_lights, lights.preset, lights.color);
    }
}

// The record is opened before subscribing because the callback uses timer->status_lights as soon
// as an event arrives.
void nolt_timer_status_lights_init(NoltTimer* timer) {
    timer->status_lights = kelo_record_open(RECORD_STATUS_LIGHTS);
    kelo_pubsub_subscribe(timer->event_pubsub, nolt_timer_status_lights_callback, timer);
}
