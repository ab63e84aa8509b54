/*
 * Bridges of the timer service to the rest of the device: the smart-home switch (switch to timer)
 * and the status lights. Service thread only.
 */
#pragma once

#include "color.h"
#include "nolt_timer.h"
#include "status_lights.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NoltTimer NoltTimer;

/* Sets up the bridges whose services this build starts (a record no service creates is never
 * opened). */
void nolt_timer_bridges_init(NoltTimer* timer);

typedef struct {
    StatusLightsPreset preset;
    Color color;
} NoltTimerStatusLightsPreset;

/* The lights an event asks for while the timer is in `state`; false: leave them. */
bool nolt_timer_status_lights_for_event(const NoltTimerEvent* event, NoltTimerState state,
                                        NoltTimerStatusLightsPreset* out);

/* What a switch turned on or off does to the timer. */
typedef enum {
    NoltTimerSmartHomeActionNone = 0,
    NoltTimerSmartHomeActionStart = 1,       /* start for the smart home */
    NoltTimerSmartHomeActionToggle = 2,      /* resume */
    NoltTimerSmartHomeActionSkip = 3,        /* to the next Work period */
    NoltTimerSmartHomeActionToggleSkip = 4,  /* resume, then skip */
    NoltTimerSmartHomeActionStopAndExit = 5, /* Stop, and ask the timer application to exit */
} NoltTimerSmartHomeAction;

typedef struct {
    NoltTimerSmartHomeAction action;
    MatterSwitchState result; /* the switch state to keep; Max: leave the switch alone */
} NoltTimerSmartHomeDecision;

/* Switch state s reported, timer in `state` (running or paused, some time elapsed or none). */
NoltTimerSmartHomeDecision nolt_timer_smart_home_decide(MatterSwitchState s, NoltTimerState state, bool is_running,
                                                        bool has_elapsed);
/* The HandleMatter request: records the first report, obeys later changes. */
void nolt_timer_smart_home_handle(NoltTimer* timer, MatterSwitchState s);

/* The states this bridge sent whose reports have yet to come back from the switch, oldest first. */
#define NOLT_TIMER_SWITCH_ECHOES_MAX 4
typedef struct {
    uint8_t states[NOLT_TIMER_SWITCH_ECHOES_MAX];
    uint8_t count;
} NoltTimerSwitchEchoes;

/* A sent state will be reported back; when full, the oldest is forgotten. */
void nolt_timer_switch_echoes_expect(NoltTimerSwitchEchoes* echoes, MatterSwitchState state);
/* True when s is the report of the oldest sent state, which is taken off. False: s came from elsewhere,
 * and the reports still due are forgotten. */
bool nolt_timer_switch_echoes_take(NoltTimerSwitchEchoes* echoes, MatterSwitchState s);

/* The switch state an event asks for while the timer is in `state`; Max: none. */
MatterSwitchState nolt_timer_smart_home_wanted(const NoltTimerEvent* event, NoltTimerState state);

#ifdef __cplusplus
}
#endif
