/*
 * Keeps one application on screen: the one asked for, or else the default of the switch's
 * position. Switch moves and requests enter queues, and the event loop's callbacks act on them. A
 * change covers the screen with the overlay and signals the running application, has the loader
 * stop it after a short delay, and starts the next one once it has ended. The exit semaphore
 * carries that end from the loader's thread to the loop.
 */
#include "desktop.h"

#include <stdlib.h>
#include <string.h>

#include "desktop_overlay.h"
#include "gui.h"
#include "input.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "kelo_state.h"
#include "kelo_string.h"
#include "kelo_thread.h"
#include "loader.h"

#define TAG "Desktop"

#define DESKTOP_INPUT_QUEUE_SIZE 8U
#define DESKTOP_START_QUEUE_SIZE 3U
#define DESKTOP_SWITCH_DEBOUNCE_MS 100U
// Time an application gets between the about-to-exit signal and loader_stop when a request
// arrives: overlay at 0 ms, stop at 100 ms. A switch move spends its 100 ms in the debounce
// instead, so the overlay is already up when its request comes and this delay is skipped.
#define DESKTOP_START_DELAY_MS 100U
#define DESKTOP_REPLACE_TRIES 2U
#define DESKTOP_STARTUP_APP "Power On"
#define DESKTOP_MESSAGE_APP "message"

typedef enum {
    DesktopSwitchDirectionUp = 0,
    DesktopSwitchDirectionDown = 1,
} DesktopSwitchDirection;

// Travels through start_queue as a pointer: whoever puts it gives it up, and the desktop thread
// frees it or keeps it as current_request.
typedef struct {
    char* name;
    char* args; /* NULL: none */
    bool is_default;
    bool is_withdrawal; /* not a start: drops a pending request for name */
} DesktopStartRequest;

typedef struct {
    const char* name;
    const char* args;
} DesktopDefaultApp;

// clang-format off
static const DesktopDefaultApp desktop_default_apps[InputSwitchPositionMAX] = {
    [InputSwitchPositionNolt]     = {"nolt",          NULL},
    [InputSwitchPositionStatus]   = {"nolt",          "custom"},
    [InputSwitchPositionOff]      = {"soft_off",      NULL},
    [InputSwitchPositionApps]     = {"apps_menu",     NULL},
    [InputSwitchPositionSettings] = {"settings_menu", NULL},
};
// clang-format on

struct Desktop {
    KeloEventLoop* event_loop;
    KeloSemaphore* exit_semaphore;
    KeloMessageQueue* input_queue;
    KeloMessageQueue* start_queue;
    KeloEventLoopTimer* switch_timer;
    KeloEventLoopTimer* start_timer;
    KeloString* error_message;
    Loader* loader;
    Gui* gui;
    DesktopOverlay* overlay;
    // The next application to start, owned here; NULL lets the switch position choose. Cleared
    // once a start was tried, so it does not describe the running application.
    DesktopStartRequest* current_request;
    InputSwitchPosition switch_pos;
    DesktopSwitchDirection switch_direction;
    // Written only at a start attempt, so it stays true after that application has ended;
    // desktop_switch_timer_callback therefore asks the loader as well.
    bool is_requested_app_running; /* the running application was asked for, not the switch's */
    bool is_first_switch_report;   /* the debounced position is the switch's first since boot */
    volatile bool pin_current_app;
    bool is_switch_settling; /* a move waits for its debounce */
    Input* input;
};

/* ---- requests ---- */

static DesktopStartRequest* desktop_request_alloc(const char* name, const char* args, bool is_default) {
    // Both strings are copied, so a caller may reuse its buffers, as desktop_start_current_app
    // does with error_message. Empty args become NULL.
    DesktopStartRequest* request = malloc(sizeof(DesktopStartRequest));
    request->name = strdup(name);
    request->args = (args && args[0] != '\0') ? strdup(args) : NULL;
    request->is_default = is_default;
    request->is_withdrawal = false;
    return request;
}

static void desktop_request_free(DesktopStartRequest* request) {
    if(!request) return;
    free(request->name);
    free(request->args);
    free(request);
}

// Does not wait for room, because the desktop thread itself calls this from its switch timer and
// after a failed start: it would block for good on a queue that only it empties. With three
// requests already waiting, the new one is freed and false returned.
static bool desktop_queue_request(Desktop* desktop, const char* name, const char* args, bool is_default) {
    DesktopStartRequest* request = desktop_request_alloc(name, args, is_default);
    if(kelo_message_queue_put(desktop->start_queue, &request, 0) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Dropping request for app '%s': queue full", name);
        desktop_request_free(request);
        return false;
    }
    return true;
}

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    kelo_check(desktop);
    kelo_check(name);
    return desktop_queue_request(desktop, name, args, false);
}

// Goes through the same queue as the requests, so it is handled after the one it cancels. It waits
// for room, which rules out calls from the desktop thread. Only the name is compared: withdrawing
// "nolt" also drops a pending switch default of that name, whatever its args. An application
// already started keeps running.
void desktop_withdraw_request(Desktop* desktop, const char* name) {
    kelo_check(desktop);
    kelo_check(name);
    DesktopStartRequest* request = desktop_request_alloc(name, NULL, false);
    request->is_withdrawal = true;
    kelo_check(kelo_message_queue_put(desktop->start_queue, &request, KeloWaitForever) == KeloStatusOk);
}

void desktop_pin_current_app(Desktop* desktop, bool pin) {
    kelo_check(desktop);
    // Written before the position is read: on unpinning, a later move is queued by
    // desktop_switch_pos_callback, while in the reverse order a move between the two steps would
    // be dropped.
    desktop->pin_current_app = pin;
    if(pin) return;
    /* Moves made while pinned were dropped: the switch as it stands now is handled like a new move
     * (the desktop thread ignores a position it already acted on). */
    uint8_t position;
    kelo_state_get(input_get_switch_pos(desktop->input), &position);
    kelo_check(kelo_message_queue_put(desktop->input_queue, &position, KeloWaitForever) == KeloStatusOk);
}

/* ---- the desktop thread ---- */

typedef enum {
    DesktopRunningNone,
    DesktopRunningStartup,
    DesktopRunningOther,
} DesktopRunning;

/* What the loader runs now, in one question. */
static DesktopRunning desktop_running(Desktop* desktop) {
    KeloString* name = kelo_string_alloc();
    DesktopRunning running = DesktopRunningNone;
    if(loader_get_application_name(desktop->loader, name)) {
        running =
            strcmp(kelo_string_get_cstr(name), DESKTOP_STARTUP_APP) == 0 ? DesktopRunningStartup : DesktopRunningOther;
    }
    kelo_string_free(name);
    return running;
}

// With the overlay up a change is already under way, and the startup application is neither
// covered nor signalled early.
static bool desktop_is_switch_start_allowed(Desktop* desktop, DesktopRunning running) {
    return !desktop_overlay_is_shown(desktop->overlay) && running != DesktopRunningStartup;
}

static DesktopOverlayTransitionType desktop_direction_transition(const Desktop* desktop) {
    return desktop->switch_direction == DesktopSwitchDirectionUp ? DesktopOverlayTransitionTypeUp
                                                                 : DesktopOverlayTransitionTypeDown;
}

static void desktop_switch_start(Desktop* desktop) {
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Switch interaction started");
    desktop_overlay_show(desktop->overlay, desktop_direction_transition(desktop));
    loader_send_signal(desktop->loader, KeloSignalAboutToExit, NULL);
}

// Called once loader_stop has said that nothing runs. Takes the pending request or, without one,
// the default of switch_pos, and forgets the request whether or not the start succeeds.
static void desktop_start_current_app(Desktop* desktop) {
    // If the application ends by itself during the start delay, its exit event gets here first; a
    // timer left running would then stop the application started below.
    kelo_event_loop_timer_stop(desktop->start_timer);

    const char* name;
    const char* args;
    if(desktop->current_request) {
        name = desktop->current_request->name;
        args = desktop->current_request->args;
    } else if(desktop->switch_pos < InputSwitchPositionMAX) {
        name = desktop_default_apps[desktop->switch_pos].name;
        args = desktop_default_apps[desktop->switch_pos].args;
    } else {
        /* Nothing asked for and no switch position yet: the switch's first report will choose. */
        kelo_log_print_format(KeloLogLevelWarn, TAG, "No application for an unknown switch position");
        desktop_overlay_hide(desktop->overlay, DesktopOverlayTransitionTypeNone);
        return;
    }

    if(args) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Starting application '%s' with args '%s'", name, args);
    } else {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Starting application '%s' with no args", name);
    }

    LoaderStatus status = loader_start(desktop->loader, name, args, desktop->error_message);
    desktop->is_requested_app_running =
        status == LoaderStatusOk && desktop->current_request && !desktop->current_request->is_default;
    if(status != LoaderStatusOk) {
        const char* text = kelo_string_get_cstr(desktop->error_message);
        if(strcmp(name, DESKTOP_MESSAGE_APP) != 0) {
            // The overlay stays up, so this request goes straight to loader_stop, finds nothing
            // running and starts the message application with a copy of the error text as its
            // args.
            desktop_queue_request(desktop, DESKTOP_MESSAGE_APP, text, false);
        } else {
            /* The message application itself failed: asking for it again would never end. */
            kelo_log_print_format(KeloLogLevelError, TAG, "Cannot show the start error: %s", text);
            desktop_overlay_hide(desktop->overlay, DesktopOverlayTransitionTypeNone);
        }
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Error starting app: %s", text);
    } else {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Switch interaction finished");
        desktop_overlay_hide(desktop->overlay, desktop->switch_pos == InputSwitchPositionOff
                                                   ? DesktopOverlayTransitionTypeNone
                                                   : desktop_direction_transition(desktop));
    }
    // name and args may point into this request, so it is freed only after their last use.
    desktop_request_free(desktop->current_request);
    desktop->current_request = NULL;
}

// Either asks the running application to stop, keeping current_request until it has ended, or
// starts the next one at once if nothing runs. Only a missing signal handler leads to another try,
// two calls in all.
static void desktop_do_replace_current_app(Desktop* desktop) {
    for(uint32_t attempt = 0; attempt < DESKTOP_REPLACE_TRIES; attempt++) {
        LoaderStatus status = loader_stop(desktop->loader);
        switch(status) {
        case LoaderStatusOk:
            return; /* the application ends itself; its Stopped event starts the next one */
        case LoaderStatusErrorAppNotRunning:
            desktop_start_current_app(desktop);
            return;
        case LoaderStatusErrorNoSignalHandler:
            kelo_log_print_format(KeloLogLevelWarn, TAG, "no signal handler installed");
            break;
        default:
            kelo_crash("Unexpected loader status");
        }
    }
    /* The application refuses to stop and keeps running: uncover it and forget the request, so the
     * switch and later requests still work. */
    desktop_overlay_hide(desktop->overlay, DesktopOverlayTransitionTypeNone);
    desktop_request_free(desktop->current_request);
    desktop->current_request = NULL;
}

static void desktop_start_timer_callback(void* context) {
    desktop_do_replace_current_app(context);
}

static void desktop_switch_timer_callback(void* context) {
    Desktop* desktop = context;
    desktop->is_switch_settling = false;
    if(desktop->switch_pos >= InputSwitchPositionMAX) return;
    // Read and cleared here so that only the switch's first debounced position can be passed over
    // below; later moves queue their default even while a requested application runs.
    bool is_first = desktop->is_first_switch_report;
    desktop->is_first_switch_report = false;
    /* The switch's first report chooses only when nobody asked for an application: at boot the timer
     * service may have opened the timer for an adopted run. */
    if(is_first && desktop->is_requested_app_running && desktop_running(desktop) != DesktopRunningNone) return;
    const DesktopDefaultApp* app = &desktop_default_apps[desktop->switch_pos];
    desktop_queue_request(desktop, app->name, app->args, true);
}

static void desktop_input_queue_callback(KeloEventLoopObject* object, void* context) {
    Desktop* desktop = context;
    bool changed = false;
    uint8_t position;
    while(kelo_message_queue_get((KeloMessageQueue*)object, &position, 0) == KeloStatusOk) {
        if(position == desktop->switch_pos) continue;
        bool is_first = desktop->switch_pos == InputSwitchPositionMAX;
        if(is_first) desktop->is_first_switch_report = true;
        // Needs the old position, so it comes before the update below: from 1 to 3 is Down, from 3
        // to 1 is Up. The first report is compared with InputSwitchPositionMAX and comes out as
        // Up.
        desktop->switch_direction =
            position > desktop->switch_pos ? DesktopSwitchDirectionDown : DesktopSwitchDirectionUp;
        // A requested application is not covered or signalled for the first report, since the
        // debounce callback will leave it running.
        bool keeps_app = is_first && desktop->is_requested_app_running;
        if(!keeps_app && desktop_is_switch_start_allowed(desktop, desktop_running(desktop))) {
            desktop_switch_start(desktop);
        }
        desktop->switch_pos = (InputSwitchPosition)position;
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Switch position updated");
        changed = true;
    }
    // One debounce serves the whole batch. Its callback reads switch_pos when it fires, so
    // positions merely passed within the batch never become requests.
    if(changed) {
        desktop->is_switch_settling = true;
        kelo_event_loop_timer_start(desktop->switch_timer, DESKTOP_SWITCH_DEBOUNCE_MS);
    }
}

static void desktop_start_queue_callback(KeloEventLoopObject* object, void* context) {
    Desktop* desktop = context;
    DesktopStartRequest* request;
    while(kelo_message_queue_get((KeloMessageQueue*)object, &request, 0) == KeloStatusOk) {
        if(request->is_withdrawal) {
            /* Its asker gave up: the application must not start later for nobody. The application
             * asked to make way ends as it would have, and what follows it is the switch's. */
            if(desktop->current_request && strcmp(desktop->current_request->name, request->name) == 0) {
                kelo_log_print_format(KeloLogLevelInfo, TAG, "Request for app '%s' withdrawn", request->name);
                desktop_request_free(desktop->current_request);
                desktop->current_request = NULL;
            }
            desktop_request_free(request);
            continue;
        }
        // At most one request is pending, and a newer one replaces it unless it is a default
        // facing one that was asked for. While "A" is pending, a move to "apps_menu" is dropped;
        // once A has started, current_request is NULL again and a later move does replace A.
        if(!desktop->current_request) {
            desktop->current_request = request;
        } else if(request->is_default && !desktop->current_request->is_default) {
            /* The switch never displaces an application someone asked for. */
            desktop_request_free(request);
            continue;
        } else {
            desktop_request_free(desktop->current_request);
            desktop->current_request = request;
        }
        if(desktop_is_switch_start_allowed(desktop, desktop_running(desktop))) {
            desktop_switch_start(desktop);
            kelo_event_loop_timer_start(desktop->start_timer, DESKTOP_START_DELAY_MS);
        } else {
            desktop_do_replace_current_app(desktop);
        }
    }
}

/* The loader thread took the semaphore on an application's end: start the next one, then let the
 * loader go on. */
static void desktop_exit_semaphore_callback(KeloEventLoopObject* object, void* context) {
    Desktop* desktop = context;
    DesktopRunning running = desktop_running(desktop);
    if(!desktop->current_request && running != DesktopRunningNone) {
        /* A request handled before this event already started the next application. */
    } else if(!desktop->current_request && desktop->is_switch_settling) {
        /* A switch move is still settling: its request starts the application, once. */
    } else if(desktop_is_switch_start_allowed(desktop, running)) {
        // The application ended with no change under way: the overlay fills the gap, and a request
        // arriving before the timer fires can still take the place of the switch's default.
        desktop_switch_start(desktop);
        kelo_event_loop_timer_start(desktop->start_timer, DESKTOP_START_DELAY_MS);
    } else {
        desktop_do_replace_current_app(desktop);
    }
    // Reached from every branch above: a token not given back would block the loader's thread at
    // its next Stopped event.
    kelo_check(kelo_semaphore_release((KeloSemaphore*)object) == KeloStatusOk);
}

// The semaphore starts with its single token, so the first Stopped event takes it without waiting
// and wakes desktop_exit_semaphore_callback. Another one waits here until that callback has
// released the token.
static void desktop_loader_callback(const void* message, void* context) {
    Desktop* desktop = context;
    const LoaderEvent* event = message;
    if(event->type != LoaderEventTypeApplicationStopped) return;
    kelo_check(kelo_semaphore_acquire(desktop->exit_semaphore, KeloWaitForever) == KeloStatusOk);
}

static void desktop_switch_pos_callback(const void* value, void* context) {
    Desktop* desktop = context;
    if(desktop->pin_current_app) return;
    // Waits when the queue is full instead of dropping the report, since the last position is the
    // one that must arrive.
    kelo_check(kelo_message_queue_put(desktop->input_queue, value, KeloWaitForever) == KeloStatusOk);
}

static Desktop* desktop_alloc(void) {
    Desktop* desktop = malloc(sizeof(Desktop));
    desktop->event_loop = kelo_event_loop_alloc();
    desktop->exit_semaphore = kelo_semaphore_alloc(1, 1);
    desktop->input_queue = kelo_message_queue_alloc(DESKTOP_INPUT_QUEUE_SIZE, sizeof(uint8_t));
    desktop->start_queue = kelo_message_queue_alloc(DESKTOP_START_QUEUE_SIZE, sizeof(DesktopStartRequest*));
    desktop->switch_timer = kelo_event_loop_timer_alloc(desktop->event_loop, desktop_switch_timer_callback,
                                                        KeloEventLoopTimerTypeOnce, desktop);
    desktop->start_timer = kelo_event_loop_timer_alloc(desktop->event_loop, desktop_start_timer_callback,
                                                       KeloEventLoopTimerTypeOnce, desktop);
    desktop->error_message = kelo_string_alloc();
    desktop->switch_pos = InputSwitchPositionMAX;
    desktop->is_switch_settling = false;
    desktop->switch_direction = DesktopSwitchDirectionUp;
    desktop->loader = kelo_record_open(RECORD_LOADER);
    desktop->gui = kelo_record_open(RECORD_GUI);
    desktop->overlay = desktop_overlay_alloc(desktop->gui);

    kelo_event_loop_subscribe_message_queue(desktop->event_loop, desktop->input_queue, KeloEventLoopEventIn,
                                            desktop_input_queue_callback, desktop);
    kelo_event_loop_subscribe_message_queue(desktop->event_loop, desktop->start_queue, KeloEventLoopEventIn,
                                            desktop_start_queue_callback, desktop);
    kelo_event_loop_subscribe_semaphore(desktop->event_loop, desktop->exit_semaphore, KeloEventLoopEventOut,
                                        desktop_exit_semaphore_callback, desktop);
    // Subscribed before the startup application is started, so that its end is noticed too; the
    // taken semaphore keeps that event until desktop_srv runs the loop.
    kelo_pubsub_subscribe(loader_get_pubsub(desktop->loader), desktop_loader_callback, desktop);

    if(loader_start(desktop->loader, DESKTOP_STARTUP_APP, NULL, desktop->error_message) != LoaderStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to run startup app '%s'", DESKTOP_STARTUP_APP);
    }

    desktop->input = kelo_record_open(RECORD_INPUT);
    kelo_state_subscribe(input_get_switch_pos(desktop->input), desktop_switch_pos_callback, desktop);
    // Published last: clients may call as soon as the record exists, and desktop_pin_current_app
    // needs both input and the queues.
    kelo_record_create(RECORD_DESKTOP, desktop);
    return desktop;
}

int32_t desktop_srv(void* context) {
    (void)context;
    Desktop* desktop = desktop_alloc();
    // Queue, semaphore and timer callbacks run in this thread, so they share the Desktop fields
    // without a lock.
    kelo_event_loop_run(desktop->event_loop);
    return 0;
}
