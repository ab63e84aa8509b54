/*
 * Timer: the running countdown. The timer service's events arrive on its own thread; the callback
 * only stores their values here and queues a custom event, and the scene acts on them in the
 * application's thread.
 */
#include "nolt_scene.h"

#include "kelo_check.h"
#include "kelo_event_loop_timer.h"
#include "kelo_kernel.h"
#include "kelo_pubsub.h"
#include "kelo_string.h"
#include "pause_overlay.h"
#include "timer_indicator.h"
#include "timer_label.h"
#include <stdio.h>

#include "nolt_app_i.h"

// Runs the countdown screen: it shows the timer service's progress on both displays, plays the
// closing sounds and turns keys into requests to the service. Service events and key presses both
// become custom events, which timer_event handles one at a time in the application's thread.
// Values cross threads through atomic fields of the scene data, so a handler sees the latest
// value, which may be newer than its event. Widgets are touched only under the GUI lock. Entry
// must subscribe before it starts a run, and exit must stop every callback before it frees what
// they use.
#define SOUND_TICK_PATH "/ext/apps_assets/nolt/sounds/countdown_tick.snd"
#define SOUND_FINISH_PATH "/ext/apps_assets/nolt/sounds/countdown_finish.snd"

/* With a custom theme the time shows for SHOW_MS every HIDE_MS + SHOW_MS during work. */
#define LABEL_HIDE_MS 15000U
// With a hidden phase of 15 s this shows the time for 5 s out of every 20 s.
#define LABEL_SHOW_MS 5000U
// A signed constant on purpose of its use: the Down key sends it negated, which would wrap around
// with an unsigned one.
#define ADD_TIME_MINUTES 5
// Ticks sound at 3, 2 and 1 seconds left; the same limit brings back a hidden time label.
#define TICK_SOUND_FROM_S 3U

// Index into nolt_timer_indicator_presets. During work timer_on_state_changed takes the big one
// for an infinite run and the normal one for a run that counts down.
typedef enum {
    NoltTimerIndicatorTypeWork = 0,
    NoltTimerIndicatorTypeRest = 1,
    NoltTimerIndicatorTypeWorkBig = 2,
    NoltTimerIndicatorTypeRestBig = 3,
    NoltTimerIndicatorTypeMax = 4,
} NoltTimerIndicatorType;

// Index into nolt_timer_indicator_transitions, for the move from an infinite run to one with a
// length.
typedef enum {
    NoltTimerIndicatorTransitionTypeInfToSimple = 0,
    NoltTimerIndicatorTransitionTypeMax = 1,
} NoltTimerIndicatorTransitionType;

// Index into nolt_timer_label_presets; the choice follows the state, not the mode.
typedef enum {
    NoltTimerLabelTypeWork = 0,
    NoltTimerLabelTypeRest = 1,
    NoltTimerLabelTypeMax = 2,
} NoltTimerLabelType;

// clang-format off
static const TimerIndicatorPreset nolt_timer_indicator_presets[NoltTimerIndicatorTypeMax] = {
    [NoltTimerIndicatorTypeWork] = {
        .background_config = {.anim_path = "/ext/apps_assets/nolt/animations/particles_nolt_41x16.anim"},
        .progress_config = {.lottie_path = "/ext/apps_assets/nolt/lottie/progress_nolt_41x16.json",
                            .direction = TimerIndicatorProgressDirectionHorizontal,
                            .start_offset_px = 0, .end_offset_px = 38},
        .foreground_config = {.image_path = "/ext/apps_assets/nolt/images/indicator_nolt_41x16.image"},
    },
    [NoltTimerIndicatorTypeRest] = {
        .background_config = {.anim_path = "/ext/apps_assets/nolt/animations/particles_rest_41x16.anim"},
        .progress_config = {.lottie_path = "/ext/apps_assets/nolt/lottie/progress_rest_41x16.json",
                            .direction = TimerIndicatorProgressDirectionVertical,
                            .start_offset_px = 0, .end_offset_px = 22},
        .foreground_config = {.image_path = "/ext/apps_assets/nolt/images/indicator_rest_41x16.image"},
    },
    [NoltTimerIndicatorTypeWorkBig] = {
        .background_config = {.anim_path = "/ext/apps_assets/nolt/animations/indicator_nolt_72x16.anim"},
    },
    [NoltTimerIndicatorTypeRestBig] = {.background_config = {.anim_path = NULL}},
};

// Bridges the wide indicator of an infinite run and the narrow one that leaves room for the time:
// the width goes from 70 to 39 pixels in 666 ms.
static const TimerIndicatorTransition nolt_timer_indicator_transitions[NoltTimerIndicatorTransitionTypeMax] = {
    [NoltTimerIndicatorTransitionTypeInfToSimple] = {
        .anim_path = "/ext/apps_assets/nolt/animations/indicator_nolt_transition_72x16.anim",
        .duration_ms = 666, .start_width_px = 70, .end_width_px = 39,
    },
};

// Reddish digits for work and green ones for rest, each with a darker shade of the same colour to
// blink with.
static const TimerLabelPreset nolt_timer_label_presets[NoltTimerLabelTypeMax] = {
    [NoltTimerLabelTypeWork] = {.countdown_colors = {.base = {.r = 255, .g = 96, .b = 119, .a = 255},
                                                     .blink = {.r = 139, .g = 41, .b = 57, .a = 255}}},
    [NoltTimerLabelTypeRest] = {.countdown_colors = {.base = {.r = 62, .g = 194, .b = 135, .a = 255},
                                                     .blink = {.r = 29, .g = 99, .b = 68, .a = 255}}},
};
// clang-format on

typedef struct {
    // The service and label-timer callbacks receive only the scene data, so they reach the
    // application through this.
    NoltApp* app;
    TimerIndicator* timer_indicator;
    TimerLabel* timer_label;
    PauseOverlay* pause_overlay;
    KeloPubSub* timer_pubsub;
    KeloPubSubSubscription* timer_sub;
    KeloEventLoopTimer* show_label_timer;
    // Also serves as the phase: LABEL_HIDE_MS means the label is in its hidden stretch,
    // LABEL_SHOW_MS that it is in its visible one.
    uint32_t show_label_interval_ms; /* what the show-label timer was last started with */
    // The indicator keeps a pointer to this preset, so it has to stay in the scene data and change
    // only under the GUI lock.
    TimerIndicatorPreset custom_preset;
    KeloString* custom_path; /* the theme's background, which custom_preset points at */
    /* Written by the timer service thread, read here once the matching custom event arrives. */
    uint8_t timer_mode;
    // Starts as NoltTimerModeMax, so the first mode of a run never looks like a change from an
    // infinite one.
    uint8_t prev_timer_mode;
    // Together with is_paused it decides the priority and the blanking of the front display.
    uint8_t timer_state;
    uint64_t time_elapsed_remaining_s; /* elapsed in the high half, remaining in the low: one store */
    // Unlike its neighbours this is set by timer_apply_theme in the application's thread, hence
    // the plain access.
    bool is_custom_theme;
    bool is_paused;
    // Makes timer_on_interval_ended choose the skip transition over the done ones.
    bool is_force_ended;
} NoltSceneTimerData;

/* Timer service thread. */
static void timer_event_callback(const void* message, void* context) {
    const NoltTimerEvent* event = message;
    NoltSceneTimerData* data = context;
    NoltCustomEvent custom;

    switch(event->type) {
    case NoltTimerEventTypeTick:
        // One 64-bit store keeps the pair together, so the scene cannot mix the elapsed time of
        // one tick with the remaining time of another. Example: 1 s elapsed and 2 s remaining are
        // stored as 0x0000000100000002.
        __atomic_store_n(&data->time_elapsed_remaining_s,
                         ((uint64_t)event->tick.time_elapsed_s << 32) | event->tick.time_remaining_s, __ATOMIC_RELAXED);
        custom = NoltCustomEventTimerTick;
        break;
    case NoltTimerEventTypeModeChanged:
        // The old mode has to be saved before the next store overwrites it; timer_on_state_changed
        // needs it to choose the transition.
        __atomic_store_n(&data->prev_timer_mode, __atomic_load_n(&data->timer_mode, __ATOMIC_RELAXED),
                         __ATOMIC_RELAXED);
        __atomic_store_n(&data->timer_mode, event->mode_changed.mode, __ATOMIC_RELAXED);
        custom = NoltCustomEventTimerModeChanged;
        break;
    case NoltTimerEventTypeStateChanged:
        __atomic_store_n(&data->timer_state, event->state_changed.state, __ATOMIC_RELAXED);
        custom = NoltCustomEventTimerStateChanged;
        break;
    case NoltTimerEventTypeIntervalEnded:
        __atomic_store_n(&data->is_force_ended, event->interval_ended.is_forced, __ATOMIC_RELAXED);
        custom = NoltCustomEventTimerIntervalEnded;
        break;
    case NoltTimerEventTypePaused:
        __atomic_store_n(&data->is_paused, event->paused.is_paused, __ATOMIC_RELAXED);
        custom = NoltCustomEventTimerPaused;
        break;
    default:
        // No custom event belongs to other types, and custom is still unset here, so nothing may
        // be sent.
        return;
    }
    /* The queue's hand-over orders the stores above before the scene's loads. */
    nolt_send_custom_event(data->app, custom);
}

/* GUI thread, lock held. */
static bool timer_input(const InputEvent* event, void* context) {
    // Runs with the GUI lock held, so it only queues events; the handlers take that lock
    // themselves later. Long presses and the keys not listed, Back among them, are declined with
    // false.
    NoltApp* app = context;
    if(event->type != InputTypeShort) return false;
    switch(event->key) {
    case InputKeyUp:
        nolt_send_custom_event(app, NoltCustomEventTimeIncrement);
        return true;
    case InputKeyDown:
        nolt_send_custom_event(app, NoltCustomEventTimeDecrement);
        return true;
    case InputKeyOk:
        nolt_send_custom_event(app, NoltCustomEventTimerSkip);
        return true;
    case InputKeyStart:
        nolt_send_custom_event(app, NoltCustomEventStartShortPressed);
        return true;
    default:
        return false;
    }
}

// Relaxed is enough for these loads, since the event queue already provides the order between the
// two threads.
static uint8_t timer_load_u8(const uint8_t* value) {
    return __atomic_load_n(value, __ATOMIC_RELAXED);
}
static bool timer_load_bool(const bool* value) {
    return __atomic_load_n(value, __ATOMIC_RELAXED);
}

/* A custom theme shows the time only now and then during work. */
static bool timer_has_label_tweaks(const NoltSceneTimerData* data) {
    // The state is loaded anew on each call, so a handler that needs one consistent answer calls
    // this once and keeps the result.
    return data->is_custom_theme && timer_load_u8(&data->timer_state) == NoltTimerStateWork;
}

static void timer_start_show_label_timer(NoltSceneTimerData* data, uint32_t interval_ms) {
    // The interval is noted with each start because the timer callback works out from it which
    // phase has just ended.
    data->show_label_interval_ms = interval_ms;
    kelo_event_loop_timer_start(data->show_label_timer, kelo_ms_to_ticks(interval_ms));
}

static void timer_show_label_timer_callback(void* context) {
    NoltSceneTimerData* data = context;
    // A hidden phase that ran out means show now, otherwise hide. So 15000 ms leads to a visible
    // stretch of 5000 ms, and that to the next hidden one.
    bool show = data->show_label_interval_ms == LABEL_HIDE_MS;

    gui_lock(data->app->gui);
    if(show) {
        timer_label_show(data->timer_label, true);
    } else {
        timer_label_hide(data->timer_label, true);
    }
    gui_unlock(data->app->gui);
    // The timer is a one-shot, so the cycle goes on only because each expiry starts the next
    // phase.
    timer_start_show_label_timer(data, show ? LABEL_SHOW_MS : LABEL_HIDE_MS);
}

/* The theme's background goes into the custom indicator preset, by its kind. Under the GUI lock: the
 * indicator reads the preset it remembers in the GUI thread. */
static void timer_apply_theme(NoltSceneTimerData* data) {
    NoltApp* app = data->app;
    data->is_custom_theme = !nolt_theme_is_default(app->theme);
    // With the default theme the custom preset and its path stay as they are, since the indicator
    // may still be using them.
    if(!data->is_custom_theme) return;

    NoltThemeInfo info = nolt_theme_get_info(app->theme);
    /* A copy: the application's theme may change while the preset is in use. */
    kelo_string_set_str(data->custom_path, info.bg_path);
    const char* path = kelo_string_get_cstr(data->custom_path);
    // Cleared first so that only the layer for the theme's file kind is set; a change from an
    // image to an animation would otherwise keep the old image as well.
    data->custom_preset = (TimerIndicatorPreset){0};
    switch(info.bg_type) {
    case NoltThemeFileTypeImage:
        data->custom_preset.foreground_config.image_path = path;
        break;
    case NoltThemeFileTypeAnim:
        data->custom_preset.background_config.anim_path = path;
        break;
    case NoltThemeFileTypeLottieAnim:
        data->custom_preset.progress_config.lottie_path = path;
        break;
    default:
        break;
    }
}

static void timer_update_priority_and_blanking(NoltSceneTimerData* data) {
    // Only running work raises the priority and keeps the front display from blanking; rest, idle
    // and pause all undo both.
    bool working = timer_load_u8(&data->timer_state) == NoltTimerStateWork && !timer_load_bool(&data->is_paused);
    nolt_set_priority(data->app, working);
    nolt_set_front_display_blanking(data->app, !working);
}

static void timer_enter(void* context) {
    NoltApp* app = context;
    NoltSceneTimerData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdTimer);

    data->app = app;
    // NoltTimerModeMax stands for not known yet: the tick sounds and the mode handler both ignore
    // it until the service reports a real mode.
    data->timer_mode = NoltTimerModeMax;
    data->prev_timer_mode = NoltTimerModeMax;
    data->timer_state = NoltTimerStateIdle;
    data->time_elapsed_remaining_s = 0;
    data->is_paused = false;
    data->is_force_ended = false;
    // Must exist before timer_apply_theme, which copies the theme's path into it.
    data->custom_path = kelo_string_alloc();
    /* No firmware update reboots the device under a running session. */
    updater_pause_autoupdates(app->updater);

    gui_lock(app->gui);
    timer_apply_theme(data);
    data->timer_indicator = timer_indicator_alloc(app->front_window);
    data->timer_label = timer_label_alloc(app->front_window);
    widget_set_align(timer_label_get_base(data->timer_label), AlignTopRight);
    data->pause_overlay = pause_overlay_alloc(app->front_window);
    mirror_card_set_show_header(app->timer_card, true);
    widget_set_visible(mirror_card_get_base(app->timer_card), true);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), timer_input, app);
    gui_unlock(app->gui);

    data->timer_pubsub = nolt_timer_get_pubsub(app->nolt_timer);
    // Everything the callback stores to is set up above. Subscribing before the start below lets
    // the first events of the run reach the scene.
    data->timer_sub = kelo_pubsub_subscribe(data->timer_pubsub, timer_event_callback, data);
    // Created after the subscription without harm to the handlers: they run later in the
    // application's thread, once this function has returned.
    data->show_label_timer =
        kelo_event_loop_timer_alloc(app->event_loop, timer_show_label_timer_callback, KeloEventLoopTimerTypeOnce, data);
    // Matches neither phase until a handler starts the timer.
    data->show_label_interval_ms = 0;

    /* A run shown on the timer service's request exists already. */
    if(!app->show_timer_requested) nolt_timer_start(app->nolt_timer, nolt_get_profile_id(app));
    nolt_start_transition(app);
}

static void timer_on_tick(NoltSceneTimerData* data) {
    NoltApp* app = data->app;
    uint64_t both = __atomic_load_n(&data->time_elapsed_remaining_s, __ATOMIC_RELAXED);
    uint32_t elapsed = (uint32_t)(both >> 32);
    uint32_t remaining = (uint32_t)both;
    // Added in 64 bits so that two large 32-bit values cannot wrap. Example: 300 s elapsed and 900
    // s remaining make 1200 s, a fraction of 0.25.
    uint64_t length = (uint64_t)elapsed + remaining;
    /* An infinite run has no length: nothing of it is done. */
    float fraction = length ? (float)elapsed / (float)length : 0.0f;

    char footer[16];
    // Hours appear only from 3600 s on: 3599 gives 59:59, 3600 gives 1:00:00. Even the largest
    // 32-bit value takes 13 characters, so the buffer is big enough.
    if(remaining < 3600U) {
        snprintf(footer, sizeof(footer), "%02lu:%02lu", (unsigned long)(remaining / 60U),
                 (unsigned long)(remaining % 60U));
    } else {
        snprintf(footer, sizeof(footer), "%lu:%02lu:%02lu", (unsigned long)(remaining / 3600U),
                 (unsigned long)(remaining / 60U % 60U), (unsigned long)(remaining % 60U));
    }

    bool tweaks = timer_has_label_tweaks(data);
    gui_lock(app->gui);
    timer_indicator_set_progress(data->timer_indicator, fraction);
    timer_label_set_time(data->timer_label, remaining);
    mirror_card_set_footer_primary_text(app->timer_card, footer);
    // Brings the label back for the last seconds if the cycle has it hidden at that moment.
    if(tweaks && remaining == TICK_SOUND_FROM_S) timer_label_show(data->timer_label, true);
    gui_unlock(app->gui);
    // The new 5 s phase outlasts the 3 s that remain, so the label is not hidden again before the
    // period reaches zero.
    if(tweaks && remaining == TICK_SOUND_FROM_S) timer_start_show_label_timer(data, LABEL_SHOW_MS);

    /* No sounds in an infinite run, nor for a tick before the run's mode is known. */
    uint8_t mode = timer_load_u8(&data->timer_mode);
    if(mode == NoltTimerModeInfinite || mode >= NoltTimerModeMax) return;
    // Zero is tested first, as it would also pass the tick test below.
    if(remaining == 0) {
        audio_play_file(app->audio, SOUND_FINISH_PATH);
    } else if(remaining <= TICK_SOUND_FROM_S) {
        audio_play_file(app->audio, SOUND_TICK_PATH);
    }
}

// Only the time on the front and the footer of the card depend on the mode alone; the indicator
// waits for the state event.
static void timer_on_mode_changed(NoltSceneTimerData* data) {
    NoltApp* app = data->app;
    uint8_t mode = timer_load_u8(&data->timer_mode);
    if(mode >= NoltTimerModeMax) return;

    bool show = mode != NoltTimerModeInfinite;
    gui_lock(app->gui);
    widget_set_visible(timer_label_get_base(data->timer_label), show);
    mirror_card_set_show_footer(app->timer_card, show);
    gui_unlock(app->gui);
}

static void timer_on_state_changed(NoltSceneTimerData* data) {
    NoltApp* app = data->app;
    uint8_t state = timer_load_u8(&data->timer_state);
    uint8_t mode = timer_load_u8(&data->timer_mode);
    uint8_t prev_mode = timer_load_u8(&data->prev_timer_mode);
    // Taken once, so the label and its timer below are set up for the same case even if the
    // service changes the state meanwhile.
    bool tweaks = timer_has_label_tweaks(data);
    bool counting = mode == NoltTimerModeSimple || mode == NoltTimerModeInterval;

    // Both stay NULL in the idle state, which leaves the last indicator and colours on screen.
    const TimerIndicatorPreset* preset = NULL;
    const TimerLabelPreset* label_preset = NULL;
    if(state == NoltTimerStateWork) {
        if(data->is_custom_theme) {
            // A custom theme replaces the indicator during work only; rest uses the built-in one
            // under every theme.
            preset = &data->custom_preset;
        } else {
            preset = &nolt_timer_indicator_presets[mode == NoltTimerModeInfinite ? NoltTimerIndicatorTypeWorkBig
                                                                                 : NoltTimerIndicatorTypeWork];
        }
        label_preset = &nolt_timer_label_presets[NoltTimerLabelTypeWork];
    } else if(state == NoltTimerStateRest) {
        preset = &nolt_timer_indicator_presets[NoltTimerIndicatorTypeRest];
        label_preset = &nolt_timer_label_presets[NoltTimerLabelTypeRest];
    }
    const TimerIndicatorTransition* transition = NULL;
    // Needs the built-in work indicator on both sides, so a custom theme, a rest state or a first
    // start gets no transition.
    if(state == NoltTimerStateWork && !tweaks && counting && prev_mode == NoltTimerModeInfinite) {
        transition = &nolt_timer_indicator_transitions[NoltTimerIndicatorTransitionTypeInfToSimple];
    }

    gui_lock(app->gui);
    if(preset) timer_indicator_set_preset(data->timer_indicator, preset, transition);
    if(label_preset) timer_label_set_preset(data->timer_label, label_preset);
    timer_label_enable_background(data->timer_label, tweaks);
    // Work under a custom theme begins with the time hidden so the theme is seen; in the other
    // cases the time stays visible.
    if(tweaks) {
        timer_label_hide(data->timer_label, false);
    } else {
        timer_label_show(data->timer_label, false);
    }
    gui_unlock(app->gui);

    if(tweaks) {
        timer_start_show_label_timer(data, LABEL_HIDE_MS);
    } else {
        // Stops a cycle left from the previous period, which would otherwise hide the label during
        // rest.
        kelo_event_loop_timer_stop(data->show_label_timer);
    }
    timer_update_priority_and_blanking(data);
}

static void timer_on_paused(NoltSceneTimerData* data) {
    NoltApp* app = data->app;
    bool paused = timer_load_bool(&data->is_paused);
    bool tweaks = timer_has_label_tweaks(data);

    gui_lock(app->gui);
    pause_overlay_show(data->pause_overlay, paused);
    mirror_card_set_show_header(app->timer_card, !paused);
    timer_indicator_enable_animations(data->timer_indicator, !paused);
    // Resuming begins a new hidden phase at once, whatever phase the pause interrupted.
    if(!paused && tweaks) timer_label_hide(data->timer_label, true);
    gui_unlock(app->gui);

    // While paused the cycle stands still, so the label remains as the pause found it.
    if(paused || !tweaks) {
        kelo_event_loop_timer_stop(data->show_label_timer);
    } else {
        timer_start_show_label_timer(data, LABEL_HIDE_MS);
    }
    timer_update_priority_and_blanking(data);
}

// Picks the transition and the next scene separately. In an interval run the end of work leads to
// Progress with the work transition, the end of rest to Progress with the rest one, and Idle to
// Ending; simple runs go to Finish.
static void timer_on_interval_ended(NoltSceneTimerData* data) {
    NoltApp* app = data->app;
    uint8_t state = timer_load_u8(&data->timer_state);

    NoltTransitionType transition = NoltTransitionTypeWorkDone;
    // Tested first because a forced end overrides the state: a skipped rest counts as a skip, not
    // as a finished rest.
    if(timer_load_bool(&data->is_force_ended)) {
        transition = NoltTransitionTypeSkip;
    } else if(state == NoltTimerStateRest) {
        transition = NoltTransitionTypeRestDone;
    }
    nolt_prepare_transition(app, transition);
    nolt_set_front_display_blanking(app, true);

    /* Without autostart the state is still that of the period that ended; after the last period the
     * service announced Idle first. */
    uint32_t next = NoltAppSceneIdFinish;
    if(timer_load_u8(&data->timer_mode) == NoltTimerModeInterval) {
        next = state == NoltTimerStateIdle ? NoltAppSceneIdEnding : NoltAppSceneIdProgress;
    }
    scene_manager_next_scene(app->scene_manager, next);
}

static void timer_show_label_for_a_while(NoltSceneTimerData* data) {
    // Without the hide cycle the label is already on screen, and starting the timer would hide it
    // after 5 s.
    if(!timer_has_label_tweaks(data)) return;
    gui_lock(data->app->gui);
    timer_label_show(data->timer_label, true);
    gui_unlock(data->app->gui);
    timer_start_show_label_timer(data, LABEL_SHOW_MS);
}

// Returns true for each event it handles, even when the current mode or pause makes it do nothing.
static bool timer_event(SceneManagerEvent* event, void* context) {
    NoltApp* app = context;
    NoltSceneTimerData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdTimer);

    if(event->type == SceneManagerEventTypeBack) {
        /* Back on a paused run resumes it; on a running one it ends the run. */
        if(timer_load_bool(&data->is_paused)) {
            nolt_timer_toggle(app->nolt_timer);
            return true;
        }
        // The service is told to stop before the scene is left, while its events can still be
        // received.
        nolt_timer_stop(app->nolt_timer);
        nolt_set_front_display_blanking(app, false);
        nolt_leave_to_start(app);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;

    switch(event->event) {
    case NoltCustomEventTimerTick:
        timer_on_tick(data);
        return true;
    case NoltCustomEventTimerModeChanged:
        timer_on_mode_changed(data);
        return true;
    case NoltCustomEventTimerStateChanged:
        timer_on_state_changed(data);
        return true;
    case NoltCustomEventTimerPaused:
        timer_on_paused(data);
        return true;
    case NoltCustomEventTimerIntervalEnded:
        timer_on_interval_ended(data);
        return true;
    case NoltCustomEventTimerSkip:
        // The OK key skips only a running period of an interval run; in other modes or on pause it
        // is taken without effect.
        if(timer_load_u8(&data->timer_mode) == NoltTimerModeInterval && !timer_load_bool(&data->is_paused)) {
            nolt_prepare_transition(app, NoltTransitionTypeSkip);
            nolt_start_transition(app);
            nolt_timer_skip(app->nolt_timer);
        }
        return true;
    case NoltCustomEventTimeIncrement:
    case NoltCustomEventTimeDecrement:
        // The label is shown first, so the user sees the time change even in a hidden phase.
        timer_show_label_for_a_while(data);
        nolt_timer_add_time(app->nolt_timer,
                            event->event == NoltCustomEventTimeIncrement ? ADD_TIME_MINUTES : -ADD_TIME_MINUTES);
        return true;
    case NoltCustomEventStartShortPressed:
        nolt_timer_toggle(app->nolt_timer);
        return true;
    case NoltCustomEventReturnToStart:
        nolt_prepare_transition(app, NoltTransitionTypeAutomatic);
        kelo_check(nolt_return_to_start_scene(app));
        return true;
    // Only refreshes the custom preset and the theme flag; timer_on_state_changed is what selects
    // a preset for the indicator.
    case NoltCustomEventAppConfigChanged:
        gui_lock(app->gui);
        timer_apply_theme(data);
        gui_unlock(app->gui);
        return true;
    default:
        return false;
    }
}

static void timer_exit(void* context) {
    NoltApp* app = context;
    NoltSceneTimerData* data = scene_manager_get_scene_data(app->scene_manager, NoltAppSceneIdTimer);

    // The request is used up here, so the next entry starts a run of its own unless the flag is
    // set again.
    app->show_timer_requested = false;
    nolt_set_priority(app, false);
    // Freed before the label, because its callback shows and hides that label.
    kelo_event_loop_timer_free(data->show_label_timer);
    /* After this no callback of the timer service runs on the data. */
    kelo_pubsub_unsubscribe(data->timer_pubsub, data->timer_sub);
    data->is_force_ended = false;
    data->is_paused = false;

    gui_lock(app->gui);
    // Removed under the same lock the input callback runs with, so it cannot be in progress at
    // this point.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), timer_input);
    mirror_card_set_show_header(app->timer_card, false);
    mirror_card_set_show_footer(app->timer_card, false);
    pause_overlay_free(data->pause_overlay);
    timer_label_free(data->timer_label);
    timer_indicator_free(data->timer_indicator);
    gui_unlock(app->gui);

    // Freed only after the indicator, since custom_preset holds a pointer into this string.
    kelo_string_free(data->custom_path);
    data->custom_path = NULL;
    data->pause_overlay = NULL;
    data->timer_label = NULL;
    data->timer_indicator = NULL;
    data->show_label_timer = NULL;
    data->timer_sub = NULL;
    // Pairs with the pause in timer_enter; each way out of the scene that runs this exit lifts the
    // hold on updates.
    updater_resume_autoupdates(app->updater);
}

// The data size must match the struct the callbacks use, since they take the block from the scene
// manager as an untyped pointer.
const Scene nolt_scene_timer = {
    .enter_callback = timer_enter,
    .exit_callback = timer_exit,
    .event_callback = timer_event,
    .data_size = sizeof(NoltSceneTimerData),
};
