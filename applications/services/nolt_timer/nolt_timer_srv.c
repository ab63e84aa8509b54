/* The service's thread: the record, its files and bridges, then the loop for ever. */
#include <string.h>

#include "kelo_check.h"
#include "kelo_record.h"
#include "nolt_timer_i.h"
#include "nolt_timer_settings.h"
#include "vantrel_app_tables.h"

bool nolt_timer_service_exists(const char* appid) {
    for(size_t i = 0; i < VANTREL_SERVICES_COUNT; i++) {
        if(strcmp(VANTREL_SERVICES[i].appid, appid) == 0) return true;
    }
    return false;
}

int32_t nolt_timer_srv(void* context) {
    (void)context;
    NoltTimer* timer = nolt_timer_alloc();
    for(uint32_t id = 0; id < NoltTimerProfileIdMax; id++) {
        nolt_timer_settings_load(&timer->settings[id], (NoltTimerProfileId)id);
    }
    nolt_timer_saved_state_load(&timer->saved_state);
    /* Posted before anything else may post, so the put cannot wait on the service's own queue. */
    NoltTimerApiMessage message = {.type = NoltTimerApiMessageTypeSetSnapshot};
    message.data.set_snapshot.snapshot = timer->saved_state.snapshot;
    kelo_check(kelo_message_queue_put(timer->api_queue, &message, 0) == KeloStatusOk);
    kelo_record_create(RECORD_NOLT_TIMER, timer);
    kelo_event_loop_run(timer->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
