/* The smart-home switch and the timer, both ways: the switch turned on starts or resumes focus work,
 * off stops it; the timer's work periods turn the switch on and everything else turns it off. */
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "kelo_state.h"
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

void nolt_timer_switch_echoes_expect(NoltTimerSwitchEchoes* echoes, MatterSwitchState state) {
    if(echoes->count == NOLT_TIMER_SWITCH_ECHOES_MAX) {
        memmove(echoes->states, echoes->states + 1, NOLT_TIMER_SWITCH_ECHOES_MAX - 1);
        echoes->count--;
    }
    echoes->states[echoes->count++] = (uint8_t)state;
}

bool nolt_timer_switch_echoes_take(NoltTimerSwitchEchoes* echoes, MatterSwitchState s) {
    if(echoes->count == 0) return false;
    if(echoes->states[0] != s) {
        echoes->count = 0;
        return false;
    }
    memmove(echoes->states, echoes->states + 1, echoes->count - 1);
    echoes->count--;
    return true;
}

/* The switch only sends what differs from the state it last reported, and only a sent state comes
 * back, so the report expected is noted here. */
static bool nolt_timer_smart_home_send(NoltTimer* timer, MatterSwitchState state) {
    uint8_t reported;
    kelo_state_get(matter_get_switch_state(timer->matter), &reported);
    if(matter_set_switch_state(timer->matter, state) != MatterStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to set matter switch state");
        return false;
    }
    timer->matter_switch_sent = (uint8_t)state;
    if(reported != state) nolt_timer_switch_echoes_expect(&timer->matter_echoes, state);
    return true;
}

void nolt_timer_smart_home_handle(NoltTimer* timer, MatterSwitchState s) {
    kelo_check(s < MatterSwitchStateMax);
    /* The first report is the switch's own state, never an echo. */
    if(timer->matter && timer->matter_switch_state != MatterSwitchStateUnknown &&
       nolt_timer_switch_echoes_take(&timer->matter_echoes, s)) {
        /* Our own set reported back, not somebody's command. Two sets within one round trip: the
         * second found the switch still where it was and sent nothing, so once the last report is in
         * and leaves the switch elsewhere than last asked, it is asked again. */
        if(timer->matter_echoes.count == 0) {
            timer->matter_switch_state = (uint8_t)s;
            if(s != timer->matter_switch_sent) {
                MatterSwitchState wanted = (MatterSwitchState)timer->matter_switch_sent;
                if(nolt_timer_smart_home_send(timer, wanted)) timer->matter_switch_state = (uint8_t)wanted;
            }
        }
        return;
    }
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
    /* The switch is turned back. */
    if(result != s && timer->matter) nolt_timer_smart_home_send(timer, result);
}

MatterSwitchState nolt_timer_smart_home_wanted(const NoltTimerEvent* event, NoltTimerState state) {
    switch(event->type) {
    case NoltTimerEventTypeStateChanged:
        return event->state_changed.state == NoltTimerStateWork ? MatterSwitchStateOn : MatterSwitchStateOff;
    case NoltTimerEventTypeIntervalEnded:
        return MatterSwitchStateOff;
    case NoltTimerEventTypePaused:
        if(state != NoltTimerStateWork) return MatterSwitchStateMax;
        return event->paused.is_paused ? MatterSwitchStateOff : MatterSwitchStateOn;
    default:
        return MatterSwitchStateMax;
    }
}

/* Runs on the timer thread while the event is published. */
static void nolt_timer_smart_home_event_callback(const void* message, void* context) {
    NoltTimer* timer = context;
    if(!timer->app_config.is_smart_home_enabled) return;
    MatterSwitchState wanted = nolt_timer_smart_home_wanted(message, (NoltTimerState)timer->state);
    if(wanted == MatterSwitchStateMax || wanted == timer->matter_switch_state) return;
    /* On failure the stored state stays, so the next differing event tries again. */
    if(!nolt_timer_smart_home_send(timer, wanted)) return;
    if(timer->matter_switch_state != MatterSwitchStateUnknown) timer->matter_switch_state = (uint8_t)wanted;
}

/* Runs on the thread that changes the switch state (the Matter service's, or this one at
 * subscription): only posts. */
static void nolt_timer_smart_home_switch_callback(const void* value, void* context) {
    NoltTimer* timer = context;
    uint8_t state = *(const uint8_t*)value;
    kelo_check(state < MatterSwitchStateMax);
    nolt_timer_handle_matter(timer, (MatterSwitchState)state);
}

void nolt_timer_smart_home_init(NoltTimer* timer) {
    timer->matter = kelo_record_open(RECORD_MATTER);
    kelo_pubsub_subscribe(timer->event_pubsub, nolt_timer_smart_home_event_callback, timer);
    kelo_state_subscribe(matter_get_switch_state(timer->matter), nolt_timer_smart_home_switch_callback, timer);
}
