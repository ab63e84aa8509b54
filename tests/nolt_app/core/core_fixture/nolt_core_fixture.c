/*
 * Runs in its own thread once the device has started: asks the desktop for the timer application with
 * each argument text, makes the calls the timer service makes, and logs one line per check with what
 * the application's record then holds. It reads the record from this thread while the application
 * runs: each line is taken once the application has settled.
 */
#include "nolt_core_fixture.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "desktop.h"
#include "input.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "loader.h"
#include "nolt_app_i.h"
#include "nolt_timer.h"
#include "updater_i.h"

#define TAG "NoltCoreFixture"
#define FIXTURE_SETTLE_MS 1000U
#define FIXTURE_WAIT_MS 10000U

typedef struct {
    NoltTimer* timer;
    Desktop* desktop;
    Loader* loader;
    volatile uint32_t snapshots; /* SnapshotCreated events seen */
    volatile uint8_t last_snapshot_type;
} Fixture;

static void fixture_timer_event(const void* message, void* context) {
    Fixture* fixture = context;
    const NoltTimerEvent* event = message;
    if(event->type == NoltTimerEventTypeSnapshotCreated) {
        fixture->last_snapshot_type = event->snapshot_created.snapshot.type;
        fixture->snapshots++;
    }
}

/* Milliseconds until the record "nolt_app" exists (or is gone); -1 after FIXTURE_WAIT_MS. */
static int32_t fixture_wait_record(bool exists) {
    uint32_t start = kelo_get_tick();
    while(kelo_record_exists(RECORD_NOLT_APP) != exists) {
        if(kelo_get_tick() - start >= FIXTURE_WAIT_MS) return -1;
        kelo_delay_ms(1);
    }
    return (int32_t)(kelo_get_tick() - start);
}

static long fixture_scene(NoltApp* app) {
    uint32_t id = scene_manager_get_current_scene_id(app->scene_manager);
    return id == SCENE_MANAGER_NO_SCENE ? -1L : (long)id;
}

static void fixture_report(const char* what) {
    NoltApp* app = kelo_record_open(RECORD_NOLT_APP);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "%s: run mode %u, preset %u, profile %u, scene %ld, theme '%s'", what,
                          (unsigned)app->run_mode, (unsigned)app->preset_id, (unsigned)nolt_get_profile_id(app),
                          fixture_scene(app), app->config.theme_name);
    kelo_record_close(RECORD_NOLT_APP);
}

/* The desktop replaces the running application by the timer application with these arguments. */
static bool fixture_open(Fixture* fixture, const char* args) {
    bool running = kelo_record_exists(RECORD_NOLT_APP);
    desktop_replace_current_app(fixture->desktop, "nolt", args);
    if(running && fixture_wait_record(false) < 0) return false;
    if(fixture_wait_record(true) < 0) return false;
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    return true;
}

/* A key event as the input service publishes it. */
static void fixture_key(InputKey key, InputType type) {
    InputEvent event = {.key = key, .type = type};
    kelo_pubsub_publish(kelo_record_open(RECORD_INPUT_EVENTS), &event);
    kelo_record_close(RECORD_INPUT_EVENTS);
}

static NoltTimerSnapshot fixture_running_snapshot(void) {
    NoltTimerSnapshot snapshot;
    memset(&snapshot, 0, sizeof(snapshot));
    snapshot.type = NoltTimerSnapshotTypeSimple;
    strcpy(snapshot.simple.common.card_id, "00000000-0000-4000-8000-0000000c0de0");
    snapshot.simple.time_left_ms = 600000;
    strcpy(snapshot.app_config.theme_name, "keep_out"); /* no such theme on the card */
    snapshot.timestamp_ms = (int64_t)kelo_hal_rtc_get_timestamp_ms();
    return snapshot;
}

static const char* fixture_state(Fixture* fixture) {
    NoltTimerRunInfo info;
    nolt_timer_get_run_info(fixture->timer, &info);
    return nolt_timer_get_state_name((NoltTimerState)info.state);
}

static bool fixture_run(Fixture* fixture) {
    /* The desktop opens the application at start-up for the switch's position (main mode). */
    if(fixture_wait_record(true) < 0) return false;
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    fixture_report("Args ''");
    static const char* const args[] = {"custom", "timer", "timer custom"};
    for(size_t i = 0; i < sizeof(args) / sizeof(args[0]); i++) {
        if(!fixture_open(fixture, args[i])) return false;
        char what[32];
        snprintf(what, sizeof(what), "Args '%s'", args[i]);
        fixture_report(what);
    }

    /* Run mode Timer: the request ends the application. */
    NoltApp* app = kelo_record_open(RECORD_NOLT_APP);
    uint32_t start = kelo_get_tick();
    bool answered = nolt_request_exit(app);
    uint32_t answer_ms = kelo_get_tick() - start;
    kelo_record_close(RECORD_NOLT_APP);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Exit request in run mode Timer: answered %d in %lu ms, ended %ld",
                          answered, (unsigned long)answer_ms, (long)fixture_wait_record(false));

    /* Run mode Normal. A short Back reaches the scene as the scene manager's Back (the timer shown goes
     * back to Start); other keys pass the application by. */
    if(!fixture_open(fixture, NULL)) return false;
    app = kelo_record_open(RECORD_NOLT_APP);
    nolt_show_timer(app);
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    long before_back = fixture_scene(app);
    bool paused_shown = updater_autoupdates_paused(app->updater);
    fixture_key(InputKeyBack, InputTypeLong);
    fixture_key(InputKeyBack, InputTypePress);
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    long after_other = fixture_scene(app);
    fixture_key(InputKeyBack, InputTypeShort);
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    kelo_log_print_format(KeloLogLevelInfo, TAG,
                          "Back: scene %ld, after other keys %ld, after a short Back %ld, updates paused %d then %d",
                          before_back, after_other, fixture_scene(app), paused_shown,
                          updater_autoupdates_paused(app->updater));

    /* The exit request goes back to Start; the application stays. */
    nolt_show_timer(app);
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    long shown = fixture_scene(app);
    answered = nolt_request_exit(app);
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    long after = fixture_scene(app);
    kelo_record_close(RECORD_NOLT_APP);
    kelo_log_print_format(KeloLogLevelInfo, TAG,
                          "Exit request in run mode Normal: answered %d, scene %ld then %ld, running %d", answered,
                          shown, after, kelo_record_exists(RECORD_NOLT_APP));

    /* A run adopted from outside while the application runs in run mode Timer, then ended outside. */
    if(!fixture_open(fixture, "timer")) return false;
    NoltTimerSnapshot snapshot = fixture_running_snapshot();
    nolt_timer_set_snapshot(fixture->timer, &snapshot);
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    fixture_report("Adopted run");
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Adopted run: timer %s", fixture_state(fixture));
    NoltTimerSnapshot ended;
    memset(&ended, 0, sizeof(ended));
    ended.timestamp_ms = snapshot.timestamp_ms + 1;
    nolt_timer_set_snapshot(fixture->timer, &ended);
    int32_t ended_ms = fixture_wait_record(false);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Run ended outside: application ended %ld, timer %s", (long)ended_ms,
                          fixture_state(fixture));

    /* Closing the application while it shows a run ends the run; one that never showed it leaves
     * it alone (the desktop replaces such an instance at boot when a run is adopted). */
    if(fixture_wait_record(true) < 0) return false; /* the desktop opens the switch's application again */
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    nolt_timer_start(fixture->timer, NoltTimerProfileIdNolt);
    if(!fixture_open(fixture, "custom")) return false;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Closed without showing the run: timer %s", fixture_state(fixture));
    app = kelo_record_open(RECORD_NOLT_APP);
    nolt_show_timer(app);
    kelo_record_close(RECORD_NOLT_APP);
    kelo_delay_ms(FIXTURE_SETTLE_MS);
    const char* before = fixture_state(fixture);
    uint32_t snapshots = fixture->snapshots;
    if(!fixture_open(fixture, NULL)) return false;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Closed during a run: timer %s then %s, snapshots %lu, last type %u",
                          before, fixture_state(fixture), (unsigned long)(fixture->snapshots - snapshots),
                          (unsigned)fixture->last_snapshot_type);
    nolt_timer_stop(fixture->timer);

    /* A call that comes in while the stopped application waits to give up its record. */
    app = kelo_record_open(RECORD_NOLT_APP);
    loader_stop(fixture->loader);
    kelo_delay_ms(50); /* the loop has stopped; the exit path waits for this holder */
    start = kelo_get_tick();
    answered = nolt_show_timer(app);
    answer_ms = kelo_get_tick() - start;
    /* Nobody empties the event queue any more: another thread's event waits for room a bounded time. */
    uint32_t queued = 0;
    while(queued <= NOLT_APP_EVENT_QUEUE_SIZE && nolt_send_custom_event(app, NoltCustomEventTimerTick)) queued++;
    uint32_t full_ms = kelo_get_tick() - start - answer_ms;
    kelo_record_close(RECORD_NOLT_APP);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Events into a stopped application: queued %lu, gave up after %lu ms",
                          (unsigned long)queued, (unsigned long)full_ms);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Call into a stopped application: answered %d in %lu ms, ended %ld",
                          answered, (unsigned long)answer_ms, (long)fixture_wait_record(false));
    return true;
}

static int32_t fixture_thread(void* context) {
    (void)context;
    static Fixture fixture;
    fixture.timer = kelo_record_open(RECORD_NOLT_TIMER);
    fixture.desktop = kelo_record_open(RECORD_DESKTOP);
    fixture.loader = kelo_record_open(RECORD_LOADER);
    kelo_pubsub_subscribe(nolt_timer_get_pubsub(fixture.timer), fixture_timer_event, &fixture);
    bool done = fixture_run(&fixture);
    kelo_log_print_format(KeloLogLevelInfo, TAG, done ? "Done" : "Stopped: the application did not come or go");
    return 0;
}

void nolt_core_fixture_startup(void) {
    KeloThread* thread = kelo_thread_alloc_ex("NoltCoreFixture", 4096, fixture_thread, NULL);
    kelo_thread_start(thread);
}
