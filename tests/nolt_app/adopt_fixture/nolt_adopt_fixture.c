/*
 * Gives the timer service a ready-made running snapshot, in one of two ways. One start-up hook
 * starts a thread that sleeps until a set tick count; the other starts a thread that subscribes to
 * the input events, whose callback waits for a key press. Both end in the same function, which
 * fills the snapshot and sends it.
 */
#include "nolt_adopt_fixture.h"

#include <stdbool.h>
#include <string.h>

#include "input.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "nolt_timer.h"

#define TAG "CloudFixture"

#define CLOUD_CARD_ID "0c10ad00-0000-4000-8000-00000000c10d"
#define CLOUD_TIME_LEFT_MS (12U * 60U * 1000U)

static void nolt_adopt_fixture_adopt(void) {
    NoltTimer* timer = kelo_record_open(RECORD_NOLT_TIMER);
    NoltTimerSnapshot snapshot;
    /* Fields not set below stay 0. */
    memset(&snapshot, 0, sizeof(snapshot));
    snapshot.type = NoltTimerSnapshotTypeSimple;
    /* sizeof counts the terminating 0, so 36 characters and the 0 are copied. */
    memcpy(snapshot.simple.common.card_id, CLOUD_CARD_ID, sizeof(CLOUD_CARD_ID));
    snapshot.simple.common.is_paused = false;
    snapshot.simple.time_left_ms = CLOUD_TIME_LEFT_MS;
    strcpy(snapshot.app_config.theme_name, "nolt");
    /* Taken now: newer than anything the service knows, and no second has passed since. */
    snapshot.timestamp_ms = (int64_t)kelo_hal_rtc_get_timestamp_ms();
    nolt_timer_set_snapshot(timer, &snapshot);
    kelo_record_close(RECORD_NOLT_TIMER);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Cloud run adopted");
}

static int32_t nolt_adopt_fixture_thread(void* context) {
    (void)context;
    /* Waits for a tick count, not for a fixed span, so time already spent starting up counts; once
       it has passed, the run is given at once. */
    while(kelo_get_tick() < NOLT_ADOPT_AT_MS) {
        kelo_delay_ms(NOLT_ADOPT_AT_MS - kelo_get_tick());
    }
    nolt_adopt_fixture_adopt();
    return 0;
}

void nolt_adopt_fixture_startup(void) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Cloud run at %lu ms", (unsigned long)NOLT_ADOPT_AT_MS);
    KeloThread* thread = kelo_thread_alloc_ex("CloudFixture", 1024, nolt_adopt_fixture_thread, NULL);
    kelo_thread_start(thread);
}

/* On the input service's thread; the request is only queued to the timer service. */
static void nolt_adopt_fixture_input(const void* message, void* context) {
    bool* adopted = context;
    const InputEvent* event = message;
    if(*adopted || event->key != InputKeyOk || event->type != InputTypeShort) return;
    *adopted = true;
    nolt_adopt_fixture_adopt();
}

/* Its own thread: the record appears only once the input service has started. */
static int32_t nolt_adopt_fixture_subscribe_thread(void* context) {
    kelo_pubsub_subscribe(kelo_record_open(RECORD_INPUT_EVENTS), nolt_adopt_fixture_input, context);
    return 0;
}

void nolt_adopt_fixture_on_ok_startup(void) {
    /* Static, because the callback still uses it after this function and the subscribing thread
       have returned. */
    static bool adopted;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Cloud run at the first OK");
    KeloThread* thread = kelo_thread_alloc_ex("CloudFixture", 1024, nolt_adopt_fixture_subscribe_thread, &adopted);
    kelo_thread_start(thread);
}
