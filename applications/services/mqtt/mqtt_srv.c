/* The service body and its Wi-Fi subscription (apart, so the tests of the rest need no service table). */
#include "kelo_check.h"
#include "kelo_record.h"
#include "mqtt_i.h"
#include "vantrel_app_tables.h"

/* ---- Wi-Fi ---- */

/* Wi-Fi thread: the state goes to the service thread without waiting. */
static void mqtt_wifi_event_callback(const void* value, void* context) {
    const WifiInfo* info = value;
    Mqtt* mqtt = context;
    MqttApiMessage message = {.type = MqttApiMessageTypeWifiState};
    message.data.wifi_state.state = (uint8_t)info->state;
    mg_wakeup(&mqtt->mgr, mqtt->api_connection_id, &message, sizeof(message));
}

void mqtt_subscribe_wifi(Mqtt* mqtt, Wifi* wifi) {
    kelo_check(mqtt && wifi);
    kelo_state_subscribe(wifi_get_state(wifi), mqtt_wifi_event_callback, mqtt);
}

int32_t mqtt_srv(void* context) {
    (void)context;
    Mqtt* mqtt = mqtt_alloc();
    kelo_record_create(RECORD_MQTT, mqtt);
    /* Opening a record no service of this build creates would wait for ever. */
    if(vantrel_service_in_table(RECORD_WIFI)) mqtt_subscribe_wifi(mqtt, kelo_record_open(RECORD_WIFI));
    for(;;) mg_mgr_poll(&mqtt->mgr, MQTT_POLL_MS);
}
