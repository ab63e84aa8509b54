/* The calling side of the timer application's API. */
#include "nolt_app_api.h"

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"

#define TAG "NoltTimer"
#define NOLT_APP_API_BITS 24U

/* One flag for the life of the system: an answer that comes after its call gave up sets a bit the
 * next calls do not wait for, and never touches freed memory. Used from one thread only. */
static KeloEventFlag* nolt_app_api_lock;
static uint32_t nolt_app_api_sequence;

static const char* const nolt_app_api_names[] = {"set config", "show timer", "request exit"};

static bool nolt_app_api_call(NoltApp* app, NoltApiMessage* message) {
    kelo_check(app);
    NoltAppApi* api = (NoltAppApi*)app;
    if(!nolt_app_api_lock) nolt_app_api_lock = kelo_event_flag_alloc();
    message->lock = nolt_app_api_lock;
    message->done_bit = 1UL << (nolt_app_api_sequence++ % NOLT_APP_API_BITS);
    kelo_event_flag_clear(nolt_app_api_lock, message->done_bit);

    uint32_t start = kelo_get_tick();
    bool done = kelo_message_queue_put(api->queue, message, NOLT_APP_API_TIMEOUT_MS) == KeloStatusOk;
    if(done) {
        uint32_t spent = kelo_get_tick() - start;
        uint32_t left = spent < NOLT_APP_API_TIMEOUT_MS ? NOLT_APP_API_TIMEOUT_MS - spent : 0;
        uint32_t result = kelo_event_flag_wait(nolt_app_api_lock, message->done_bit, KeloFlagWaitAny, left);
        done = (result & KeloFlagError) == 0 && (result & message->done_bit);
    }
    if(!done) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Timer application did not answer %s within %u ms",
                              nolt_app_api_names[message->type], (unsigned)NOLT_APP_API_TIMEOUT_MS);
    }
    return done;
}

bool nolt_set_config(NoltApp* app, const NoltAppConfig* config) {
    kelo_check(config);
    NoltApiMessage message = {.type = NoltApiMessageTypeSetConfig};
    message.data.set_config.config = *config;
    return nolt_app_api_call(app, &message);
}

bool nolt_show_timer(NoltApp* app) {
    NoltApiMessage message = {.type = NoltApiMessageTypeShowTimer};
    return nolt_app_api_call(app, &message);
}

bool nolt_request_exit(NoltApp* app) {
    NoltApiMessage message = {.type = NoltApiMessageTypeRequestExit};
    return nolt_app_api_call(app, &message);
}
