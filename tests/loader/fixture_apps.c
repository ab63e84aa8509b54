/*
 * Two application bodies for the loader tests, with a shared record and a running count that the
 * tests read. Each body resets the record, raises the count, installs a signal callback and waits;
 * on its way out it removes the callback, lowers the count and returns a fixed code. The callbacks
 * decide which signals are accepted.
 */
#include "fixture_apps.h"

#include <stdio.h>
#include <string.h>

#include "kelo_event_loop.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "loader.h"

FixtureAppSeen fixture_app_seen;
volatile int fixture_apps_running;

static void fixture_note_start(const char* args) {
    memset(&fixture_app_seen, 0, sizeof(fixture_app_seen));
    snprintf(fixture_app_seen.appid, sizeof(fixture_app_seen.appid), "%s",
             kelo_thread_get_appid(kelo_thread_get_current_id()));
    fixture_app_seen.had_args = args != NULL;
    snprintf(fixture_app_seen.args, sizeof(fixture_app_seen.args), "%s", args ? args : "(null)");
}

/* Only AboutToExit is answered here; other signals go to the event loop's own callback, so the
   context must be the loop. */
static bool fixture_app_signal(uint32_t signal, void* argument, void* context) {
    if(signal == KeloSignalAboutToExit) {
        fixture_app_seen.about_to_exit++;
        return true;
    }
    return kelo_event_loop_signal_callback(signal, argument, context);
}

int32_t fixture_app(void* args) {
    fixture_note_start(args);
    fixture_apps_running++;
    KeloEventLoop* loop = kelo_event_loop_alloc();
    kelo_thread_set_signal_callback(kelo_thread_get_current(), fixture_app_signal, loop);
    if(args && strcmp(args, "prio") == 0) {
        Loader* loader = kelo_record_open(RECORD_LOADER);
        fixture_app_seen.priority_set = loader_set_priority(loader, 42);
        kelo_record_close(RECORD_LOADER);
    }
    if(args && strcmp(args, "brief") == 0) {
        kelo_delay_ms(10);
    } else {
        kelo_event_loop_run(loop);
    }
    /* The callback goes before the loop it has as context, or a late signal would reach a freed
       loop. */
    kelo_thread_set_signal_callback(kelo_thread_get_current(), NULL, NULL);
    kelo_event_loop_free(loop);
    fixture_apps_running--;
    return 7;
}

#define FIXTURE_STUBBORN_END 1U

/* The false answer makes loader_stop report LoaderStatusErrorNoSignalHandler. The context is the
   waiting thread's id itself, not a pointer to one. */
static bool fixture_stubborn_signal(uint32_t signal, void* argument, void* context) {
    (void)argument;
    if(signal != KeloSignalCustom) return false;
    kelo_thread_flags_set((KeloThreadId)context, FIXTURE_STUBBORN_END);
    return true;
}

int32_t fixture_stubborn_app(void* args) {
    fixture_note_start(args);
    fixture_apps_running++;
    kelo_thread_set_signal_callback(kelo_thread_get_current(), fixture_stubborn_signal,
                                    (void*)kelo_thread_get_current_id());
    kelo_thread_flags_wait(FIXTURE_STUBBORN_END, KeloFlagWaitAny, KeloWaitForever);
    kelo_thread_set_signal_callback(kelo_thread_get_current(), NULL, NULL);
    fixture_apps_running--;
    return 3;
}
