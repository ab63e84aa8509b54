/*
 * The timer application's record and what its scenes use of it. Everything here runs on the
 * application thread unless noted; widget work takes the GUI lock itself where stated.
 *
 * The application owns no timer state: it sends requests to the timer service and listens to its
 * events in the Timer scene. The timer service enters the application only through the API queue
 * (nolt_app_api.h), and its calls give up after NOLT_APP_API_TIMEOUT_MS, so a request of the
 * application that waits on the service meanwhile is answered at the latest then.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "audio.h"
#include "display_mirror.h"
#include "flex_box.h"
#include "front_display.h"
#include "gui.h"
#include "kelo_event_loop.h"
#include "kelo_message_queue.h"
#include "kelo_thread.h"
#include "loader.h"
#include "nav_bar.h"
#include "nolt_app.h"
#include "nolt_app_api.h"
#include "nolt_theme.h"
#include "nolt_timer.h"
#include "scene_manager.h"
#include "scenes/nolt_scene.h"
#include "transition_overlay.h"
#include "updater.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOLT_APP_TAG "Nolt"

#define NOLT_APP_INPUT_QUEUE_SIZE 8U
#define NOLT_APP_EVENT_QUEUE_SIZE 8U
/* How long a thread other than the application's waits for room in the event queue: the application
 * thread may itself be waiting on that thread (a blocking timer request, the GUI lock). */
#define NOLT_APP_EVENT_PUT_TIMEOUT_MS NOLT_APP_API_TIMEOUT_MS

#define NOLT_APP_PRIORITY_ACTIVE 90U
#define NOLT_APP_PRIORITY_IDLE 10U

typedef enum {
    NoltAppRunModeNormal = 0,
    NoltAppRunModeTimer = 1, /* started by the timer service: no Start scene */
} NoltAppRunMode;

typedef enum {
    NoltAppPresetIdNolt = 0,
    NoltAppPresetIdCustom = 1,
    NoltAppPresetIdMax = 2,
} NoltAppPresetId;

/* Custom events of the scenes; 0..127 are menu or list indices. */
typedef enum {
    NoltCustomEventIndexMax = 128,
    NoltCustomEventTimerTick = 129,
    NoltCustomEventTimerModeChanged = 130,
    NoltCustomEventTimerStateChanged = 131,
    NoltCustomEventTimerIntervalEnded = 132,
    NoltCustomEventTimerPaused = 133,
    NoltCustomEventTimerSkip = 134,
    NoltCustomEventTimeIncrement = 135,
    NoltCustomEventTimeDecrement = 136,
    NoltCustomEventStartPressed = 137,
    NoltCustomEventStartReleased = 138,
    NoltCustomEventStartShortPressed = 139,
    NoltCustomEventOkShortPressed = 140,
    NoltCustomEventReturnToStart = 141,
    NoltCustomEventAnimationCompleted = 142,
    NoltCustomEventAppConfigChanged = 143,
} NoltCustomEvent;

typedef struct {
    const char* header_img_path;
    const char* start_anim_path;
    NoltTimerProfileId timer_profile_id;
} NoltAppGlobalPreset;

/* By NoltAppPresetId. */
extern const NoltAppGlobalPreset nolt_app_global_presets[NoltAppPresetIdMax];

typedef enum {
    NoltTransitionTypeDefault = 0,
    NoltTransitionTypeAutomatic = 1,
    NoltTransitionTypeSkip = 2,
    NoltTransitionTypeSelect = 3,
    NoltTransitionTypeWork = 4,
    NoltTransitionTypeRest = 5,
    NoltTransitionTypeWorkDone = 6,
    NoltTransitionTypeRestDone = 7,
    NoltTransitionTypeEnding = 8,
    NoltTransitionTypeMax = 9,
} NoltTransitionType;

/* By NoltTransitionType. */
extern const TransitionOverlayPreset nolt_transitions[NoltTransitionTypeMax];

/* The record "nolt_app". */
struct NoltApp {
    NoltAppApi api; /* first: the timer service's messages; the API queue (1 NoltApiMessage) */
    KeloEventLoop* event_loop;
    KeloMessageQueue* input_queue; /* NOLT_APP_INPUT_QUEUE_SIZE InputEvent */
    KeloMessageQueue* event_queue; /* NOLT_APP_EVENT_QUEUE_SIZE custom events (uint32_t) */
    SceneManager* scene_manager;
    NoltTimer* nolt_timer;
    FrontDisplaySrv* front_display;
    Audio* audio;
    Gui* gui;
    Loader* loader;
    Updater* updater;
    Widget* front_window;       /* on the front root: parent of the front scene widgets */
    FlexLayout* back_container; /* column on the back root */
    Widget* back_window;        /* in the back container: parent of the back scene widgets */
    TransitionOverlay* transition_overlay;
    MirrorCard* timer_card; /* on the back root, hidden at start */
    NavBar* nav_bar;        /* in the back container */
    NoltTheme* theme;
    NoltAppRunMode run_mode;
    NoltAppConfig config;
    NoltAppPresetId preset_id;
    bool show_timer_requested; /* the timer is being shown on request of the timer service */
    KeloThreadId thread_id;    /* the application thread */
};

/* Any thread. Puts the event on the event queue. From the application thread it never waits (only
 * this thread empties the queue); from another thread it waits at most NOLT_APP_EVENT_PUT_TIMEOUT_MS.
 * False, with an Error line, when the event was dropped. */
bool nolt_send_custom_event(NoltApp* app, uint32_t event);

/* Under the GUI lock: gives the overlay that transition and shows it; a type above Ending crashes. */
void nolt_prepare_transition(NoltApp* app, NoltTransitionType type);
/* Under the GUI lock: plays the prepared transition. */
void nolt_start_transition(NoltApp* app);

/* Loader priority 90 while active, 10 otherwise. */
void nolt_set_priority(NoltApp* app, bool is_active);
/* Blanks the front display only when the config shows work only and blanking is asked for. */
void nolt_set_front_display_blanking(NoltApp* app, bool is_blanked);

/* Under the GUI lock. The text must live until it is popped or the bar reset. */
void nolt_push_location(NoltApp* app, const char* text);
void nolt_pop_location(NoltApp* app);

/* The back display's timer card alone, without header and footer (the navigation bar hidden), as a run
 * scene is about to show. */
void nolt_show_timer_card(NoltApp* app);
/* Under the GUI lock: the main-layer input callback of the scenes that only take Start, which turns a
 * short Start into StartShortPressed (on the GUI thread). */
void nolt_add_start_key_input(NoltApp* app);
void nolt_remove_start_key_input(NoltApp* app);

/* Back to the Start scene when it stands in the scene stack; false (nothing changes) otherwise. */
bool nolt_return_to_start_scene(NoltApp* app);
/* A run scene's leave request: Back, or ReturnToStart from the timer service. */
bool nolt_is_leave_event(const SceneManagerEvent* event);
/* Leaves a run scene: prepares the Default transition and goes back to the Start scene, or ends the
 * application when none stands in the stack (started by the timer service). */
void nolt_leave_to_start(NoltApp* app);
/* Stops the event loop: the application ends. */
void nolt_exit(NoltApp* app);

/* Reads the theme named in config (the default one when that fails, with a Warn line), then sends
 * AppConfigChanged. */
void nolt_apply_app_config(NoltApp* app);

const NoltAppGlobalPreset* nolt_get_global_preset(NoltApp* app);
NoltTimerProfileId nolt_get_profile_id(NoltApp* app);
/* Blocking requests to the timer service for the global preset's profile. */
void nolt_get_timer_preset(NoltApp* app, NoltTimerPreset* preset);
void nolt_set_timer_preset(NoltApp* app, const NoltTimerPreset* preset);
/* Copies the stored preset's app config into config (a blocking request). */
void nolt_load_app_config(NoltApp* app);

#ifdef __cplusplus
}
#endif
