/* Smart-home switch to timer: the switch turned on starts or resumes focus work, off stops it. */
#include "kelo_check.h"
#include "kelo_log.h"
#include "nolt_timer_app.h"
#include "nolt_timer_bridges.h"
#include "nolt_timer_i.h"

#define TAG NOLT_TIMER_TAG

static NoltTimerSmartHomeDecision nolt_timer_smart_home_on(NoltTimerState state, bool is_running, bool has_elapsed) {
    NoltTimerSmartHomeDecision d = {NoltTimerSmartHomeActionNone, MatterSwitchStateMax};
    switch(state) {
    case NoltTimerStateIdle:
        d.action = NoltTimerSmartHomeActionStart;
        break;
    case NoltTimerStateWork:
        if(!is_running) d.action = has_elapsed ? NoltTimerSmartHomeActionToggle : NoltTimerSmartHomeActionStart;
        break;
    case NoltTimerStateRest:
        if(is_running) {
            d.action = NoltTimerSmartHomeActionSkip;
        } else if(has_elapsed) {
            d.action = NoltTimerSmartHomeActionToggleSkip;
        } else {
            /* The rest runs; the switch goes back to Off. */
            d.action = NoltTimerSmartHomeActionStart;
            d.result = MatterSwitchStateOff;
        }
        break;
    default:
        kelo_crash("Invalid timer state");
    }
    return d;
}

NoltTimerSmartHomeDecision nolt_timer_smart_home_decide(MatterSwitchState s, NoltTimerState state, bool is_running,
                                                        bool has_elapsed) {
    if(s == MatterSwitchStateOn) return nolt_timer_smart_home_on(state, is_running, has_elapsed);
    if(s == MatterSwitchStateOff) {
        NoltTimerSmartHomeDecision d = {NoltTimerSmartHomeActionNone, MatterSwitchStateOff};
        if(state != NoltTimerStateIdle) d.action = NoltTimerSmartHomeActionStopAndExit;
        return d;
    }
    return (NoltTimerSmartHomeDecision){NoltTimerSmartHomeActionNone, MatterSwitchStateMax};
}

static void nolt_timer_smart_home_start(NoltTimer* timer) {
    if(timer->state == NoltTimerStateIdle) nolt_timer_apply_profile_settings(timer, NoltTimerProfileIdNolt);
    timer->app_config.is_smart_home_enabled = true;
    nolt_timer_start_app(timer, &timer->app_config);
    nolt_timer_start_run(timer);
}

void nolt_timer_smart_home_handle(NoltTimer* timer, MatterSwitchState s) {
    kelo_check(s < MatterSwitchStateMax);
    if(s == timer->matter_switch_state) return;
    MatterSwitchState result = s;
    if(timer->matter_switch_state != MatterSwitchStateUnknown) {
        /* The first report after start-up is recorded, not obeyed. */
        NoltTimerSmartHomeDecision d = nolt_timer_smart_home_decide(s, (NoltTimerState)timer->state,
                                                                    timer->is_timer_running, timer->time_elapsed_s > 0);
        switch(d.action) {
        case NoltTimerSmartHomeActionNone:
            break;
        case NoltTimerSmartHomeActionStart:
            nolt_timer_smart_home_start(timer);
            break;
        case NoltTimerSmartHomeActionToggle:
            nolt_timer_toggle_internal(timer);
            break;
        case NoltTimerSmartHomeActionSkip:
            nolt_timer_skip_internal(timer);
            break;
        case NoltTimerSmartHomeActionToggleSkip:
            nolt_timer_toggle_internal(timer);
            nolt_timer_skip_internal(timer);
            break;
        case NoltTimerSmartHomeActionStopAndExit:
            nolt_timer_stop_internal(timer);
            nolt_timer_exit_app();
            break;
        }
        result = d.result;
    }
    if(result == MatterSwitchStateMax) return;
    timer->matter_switch_state = (uint8_t)result;
    if(result != s) {
        /* Turning the switch back needs the smart-home service, which this build does not have. */
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Switch should be %s",
                              result == MatterSwitchStateOn ? "On" : "Off");
    }
}
