/* Asking the desktop to start the timer application (only in builds with the desktop service). */
#include "desktop.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "nolt_timer_app.h"
#include "nolt_timer_i.h"

#define TAG NOLT_TIMER_TAG

/* A full request queue is retried with a delay, so the desktop's thread gets to drain it. */
bool nolt_timer_desktop_start_app(void) {
    if(!nolt_timer_app_wait_record(RECORD_DESKTOP)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "No desktop to start the timer application");
        return false;
    }
    Desktop* desktop = kelo_record_open(RECORD_DESKTOP);
    bool queued = desktop_replace_current_app(desktop, "nolt", "timer");
    uint32_t start = kelo_get_tick();
    while(!queued && kelo_get_tick() - start < NOLT_TIMER_APP_WAIT_MS) {
        kelo_delay_ms(NOLT_TIMER_APP_RETRY_MS);
        queued = desktop_replace_current_app(desktop, "nolt", "timer");
    }
    kelo_record_close(RECORD_DESKTOP);
    if(!queued) kelo_log_print_format(KeloLogLevelError, TAG, "Desktop did not take the timer application's start");
    return queued;
}
