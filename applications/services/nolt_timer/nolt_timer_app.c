/* App control over the timer application's API. */
#include "nolt_timer_app.h"

#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "nolt_app_api.h"
#include "nolt_timer_i.h"

#define TAG NOLT_TIMER_TAG

void nolt_timer_start_app(const NoltAppConfig* config) {
    if(!kelo_record_exists(RECORD_NOLT_APP)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Timer application is not running");
        return;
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
