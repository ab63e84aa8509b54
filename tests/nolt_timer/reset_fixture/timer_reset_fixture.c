#include "timer_reset_fixture.h"

#include <stdbool.h>
#include <stddef.h>

#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "nolt_timer.h"

#define TAG "TimerFixture"

static void timer_reset_fixture_event(const void* message, void* context) {
    (void)context;
    const NoltTimerEvent* event = message;
    if (event->type == NoltTimerEventTypeTick) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Left: %lu s", (unsigned long)event->tick.time_remaining_s);
    }
}

/* Its own thread: the record appears only once the service has started. */
static int32_t timer_reset_fixture_thread(void* context) {
    bool pause = context != NULL;
    NoltTimer* timer = kelo_record_open(RECORD_NOLT_TIMER);
    kelo_pubsub_subscribe(nolt_timer_get_pubsub(timer), timer_reset_fixture_event, NULL);
    /* The saved snapshot is the service's first request, so this answer already holds it. */
    NoltTimerSnapshot snapshot;
    nolt_timer_get_snapshot(timer, &snapshot);
    if (snapshot.type == NoltTimerSnapshotTypeNotStarted) {
        NoltTimerPreset preset;
        nolt_timer_get_preset(timer, NoltTimerProfileIdCustom, &preset);
        preset.timer_config.mode = NoltTimerModeSimple;
        preset.timer_config.simple.total_time_ms = 600000;
        /* With the smart-home switch following: a start and a pause within the switch's round trip
         * come back as two reports, neither of which may move the run. */
        preset.app_config.is_smart_home_enabled = true;
        nolt_timer_set_preset(timer, NoltTimerProfileIdCustom, &preset);
        nolt_timer_start(timer, NoltTimerProfileIdCustom);
        if (pause) nolt_timer_toggle(timer);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Run started");
    } else if (snapshot.common.is_paused) {
        nolt_timer_toggle(timer);
    }
    return 0;
}

static void timer_reset_fixture_spawn(bool pause) {
    static int pause_marker;
    KeloThread* thread =
        kelo_thread_alloc_ex("TimerFixture", 1024, timer_reset_fixture_thread, pause ? &pause_marker : NULL);
    kelo_thread_start(thread);
}

void timer_reset_fixture_startup(void) { timer_reset_fixture_spawn(false); }

void timer_reset_fixture_paused_startup(void) { timer_reset_fixture_spawn(true); }
