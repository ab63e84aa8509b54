/* App control over the timer application's API. */
#include "nolt_timer_app.h"

#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "nolt_app_api.h"
#include "nolt_timer_i.h"

#define TAG NOLT_TIMER_TAG

bool nolt_timer_app_wait_record(const char* name) {
    uint32_t start = kelo_get_tick();
    while(!kelo_record_exists(name)) {
        if(kelo_get_tick() - start >= NOLT_TIMER_APP_WAIT_MS) return false;
        kelo_delay_ms(NOLT_TIMER_APP_RETRY_MS);
    }
    return true;
}

/* Polls like nolt_timer_app_wait_record for a timer application started with "timer". An instance
 * the desktop was starting already (at boot, for the switch) may create its record first and is then
 * replaced: it must not be the one that shows the run. */
static bool nolt_timer_app_wait_timer_mode(void) {
    uint32_t start = kelo_get_tick();
    for(;;) {
        if(kelo_record_exists(RECORD_NOLT_APP)) {
            NoltAppApi* api = kelo_record_open(RECORD_NOLT_APP);
            bool is_timer_mode = api->is_timer_mode;
            kelo_record_close(RECORD_NOLT_APP);
            if(is_timer_mode) return true;
        }
        if(kelo_get_tick() - start >= NOLT_TIMER_APP_WAIT_MS) return false;
        kelo_delay_ms(NOLT_TIMER_APP_RETRY_MS);
    }
}

void nolt_timer_start_app(NoltTimer* timer, const NoltAppConfig* config) {
    if(!kelo_record_exists(RECORD_NOLT_APP)) {
        if(!timer->start_app_by_desktop) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Timer application is not running");
            return;
        }
        if(!timer->start_app_by_desktop()) return;
        if(!nolt_timer_app_wait_timer_mode()) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Timer application did not start");
            return;
        }
    }
    NoltApp* app = kelo_record_open(RECORD_NOLT_APP);
    if(nolt_set_config(app, config)) nolt_show_timer(app);
    kelo_record_close(RECORD_NOLT_APP);
}

void nolt_timer_exit_app(void) {
    if(!kelo_record_exists(RECORD_NOLT_APP)) return;
    NoltApp* app = kelo_record_open(RECORD_NOLT_APP);
    nolt_request_exit(app);
    kelo_record_close(RECORD_NOLT_APP);
}
