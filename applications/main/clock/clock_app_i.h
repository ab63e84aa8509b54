/* The clock application's record and what its scenes use of it. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "clock_settings.h"
#include "desktop.h"
#include "flex_box.h"
#include "gui.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_message_queue.h"
#include "kelo_thread.h"
#include "nav_bar.h"
#include "scene_manager.h"
#include "scenes/clock_scene.h"
#include "time_service.h"
#include "transition_overlay.h"
#include "updater.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOCK_APP_TAG "clock"

#define CLOCK_APP_INPUT_QUEUE_SIZE 8U
#define CLOCK_APP_EVENT_QUEUE_SIZE 8U
#define CLOCK_APP_PUT_TIMEOUT_MS 3000U
#define CLOCK_APP_TICK_MS 100U

/* Custom events: the tick, then the scenes' own from ClockEventSceneEventsStart on. */
typedef enum {
    ClockEventTimerUpdate = 0,
    ClockEventSceneEventsStart = 1,
} ClockEvent;

/* Scene events: the menu's Start (Main) and a changed setting (Setup) share the first. */
typedef enum {
    ClockSceneEventStart = ClockEventSceneEventsStart,
    ClockSceneEventSettingsChanged = ClockEventSceneEventsStart,
    ClockSceneEventSetup = ClockEventSceneEventsStart + 1,
} ClockSceneEvent;

typedef struct {
    bool do_skip_menu;
} ClockArguments;

typedef struct {
    ClockArguments arguments;
    KeloEventLoop* event_loop;
    KeloMessageQueue* input_queue; /* CLOCK_APP_INPUT_QUEUE_SIZE InputEvent */
    KeloMessageQueue* event_queue; /* CLOCK_APP_EVENT_QUEUE_SIZE custom events (uint32_t) */
    KeloEventLoopTimer* tick_timer;
    SceneManager* scene_manager;
    Gui* gui;
    Time* time;
    Desktop* desktop;
    Updater* updater;
    ClockSettings settings; /* the Setup scene's switches change it under its mutex */
    TransitionOverlay* transition_overlay;
    Widget* front_window;       /* on the front's Main layer: parent of the front scene widgets */
    FlexLayout* back_container; /* column on the back's Main layer */
    NavBar* nav_bar;            /* in the back container */
    Widget* back_window;        /* in the back container, below the bar: parent of the back scene widgets */
    KeloThreadId thread_id;     /* the application thread */
} Clock;

/* Any thread: puts a custom event on the event queue. Another thread waits up to
 * CLOCK_APP_PUT_TIMEOUT_MS for room; the application thread, the only one that empties the queue,
 * does not wait. False, with an Error line, when it was dropped. */
bool clock_send_event(Clock* clock, uint32_t event);

/* Under the GUI lock. */
void clock_set_nav_bar_visible(Clock* clock, bool visible);

#ifdef __cplusplus
}
#endif
