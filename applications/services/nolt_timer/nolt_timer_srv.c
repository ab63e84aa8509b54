/* The service's thread: the record, its files and bridges, then the loop for ever. */
#include <string.h>

#include "kelo_check.h"
#include "kelo_record.h"
#include "mqtt.h"
#include "nolt_timer_app.h"
#include "nolt_timer_bridges.h"
#include "nolt_timer_i.h"
#include "vantrel_app_tables.h"

void nolt_timer_bridges_init(NoltTimer* timer) {
    if(vantrel_service_in_table("desktop")) timer->start_app_by_desktop = nolt_timer_desktop_start_app;
    if(vantrel_service_in_table(RECORD_MATTER)) nolt_timer_smart_home_init(timer);
    if(vantrel_service_in_table("status_lights")) nolt_timer_status_lights_init(timer);
}

int32_t nolt_timer_srv(void* context) {
    (void)context;
    Mqtt* mqtt = vantrel_service_in_table(RECORD_MQTT) ? kelo_record_open(RECORD_MQTT) : NULL;
    NoltTimer* timer = nolt_timer_boot();
    /* Subscribed once the saved state's snapshot is queued: that put must find the queue empty. */
    if(mqtt) nolt_timer_mqtt_init(timer, mqtt);
    nolt_timer_bridges_init(timer);
    kelo_record_create(RECORD_NOLT_TIMER, timer);
    kelo_event_loop_run(timer->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
