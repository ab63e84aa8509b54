/* The timer's snapshot and profiles exchanged with the cloud: newest wins, decided on the service thread. */
#include <string.h>

#include <cjson/cJSON.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "mqtt.h"
#include "nolt_timer_i.h"
#include "nolt_timer_json.h"

/* Publishes the timer's snapshot and profiles over MQTT and turns messages arriving on the same
   topics into service requests. Outgoing records are serialized, published and freed in one step,
   and nothing is sent until nolt_timer_mqtt_init has stored the client. Incoming data is parsed
   into a local request, which nolt_timer_put_bounded passes on; a message that cannot be parsed is
   logged and dropped. */
#define TAG NOLT_TIMER_TAG

#define NOLT_TIMER_MQTT_SNAPSHOT_TOPIC "nolt/snapshot"

static const char* const nolt_timer_mqtt_topics[NoltTimerProfileIdMax] = {"nolt/profiles/nolt", "nolt/profiles/custom"};
static const char* const nolt_timer_mqtt_invalid_profile[NoltTimerProfileIdMax] = {"Invalid nolt profile data",
                                                                                   "Invalid custom profile data"};

/* Takes over the text and frees it after publishing. The length leaves out the NUL, which the
   readers do not need because they take a size. */
static void nolt_timer_mqtt_send(NoltTimer* timer, const char* topic, char* text) {
    kelo_check(text);
    mqtt_publish(timer->mqtt, MqttQosAtLeastOnce, topic, text, strlen(text));
    cJSON_free(text);
}

void nolt_timer_mqtt_send_snapshot(NoltTimer* timer, const NoltTimerSnapshot* snapshot) {
    /* Tested before serializing, so no text is allocated that nobody would free. */
    if(!timer->mqtt) return;
    nolt_timer_mqtt_send(timer, NOLT_TIMER_MQTT_SNAPSHOT_TOPIC, nolt_timer_snapshot_serialize(snapshot));
}

void nolt_timer_mqtt_send_profile(NoltTimer* timer, NoltTimerProfileId id, const NoltTimerProfile* profile) {
    kelo_check(id < NoltTimerProfileIdMax);
    if(!timer->mqtt) return;
    nolt_timer_mqtt_send(timer, nolt_timer_mqtt_topics[id], nolt_timer_profile_serialize(profile));
}

/* ---- reception (the cloud client's thread: no service state is touched) ---- */

static void nolt_timer_mqtt_snapshot_callback(const MqttMessage* message, void* context) {
    size_t size = 0;
    const char* data = (const char*)mqtt_message_get_data(message, &size);
    NoltTimerApiMessage request = {.type = NoltTimerApiMessageTypeSetSnapshot};
    /* Only the form of the document is checked here; the values still have to pass the validity
       rules. */
    if(!nolt_timer_snapshot_deserialize(&request.data.set_snapshot.snapshot, data, size)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Invalid snapshot data");
        return;
    }
    nolt_timer_put_bounded(context, &request, "SetSnapshot");
}

static void nolt_timer_mqtt_profile_received(NoltTimer* timer, NoltTimerProfileId id, const MqttMessage* message) {
    size_t size = 0;
    const char* data = (const char*)mqtt_message_get_data(message, &size);
    NoltTimerApiMessage request = {.type = NoltTimerApiMessageTypeSetProfile};
    /* The profile is chosen by the topic the message came from. The "id" inside the JSON is the
       card id and plays no part in it. */
    request.data.set_profile.profile_id = (uint8_t)id;
    if(!nolt_timer_profile_deserialize(&request.data.set_profile.profile, data, size)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "%s", nolt_timer_mqtt_invalid_profile[id]);
        return;
    }
    nolt_timer_put_bounded(timer, &request, "SetProfile");
}

/* The context already carries the timer, so each profile topic has its own callback to supply the
   profile id. */
static void nolt_timer_mqtt_nolt_profile_callback(const MqttMessage* message, void* context) {
    nolt_timer_mqtt_profile_received(context, NoltTimerProfileIdNolt, message);
}

static void nolt_timer_mqtt_custom_profile_callback(const MqttMessage* message, void* context) {
    nolt_timer_mqtt_profile_received(context, NoltTimerProfileIdCustom, message);
}

void nolt_timer_mqtt_init(NoltTimer* timer, Mqtt* mqtt) {
    kelo_check(timer && mqtt);
    /* Stored before subscribing, so the client is already in place when the first callback can
       run. */
    timer->mqtt = mqtt;
    mqtt_subscribe(mqtt, MqttQosAtLeastOnce, NOLT_TIMER_MQTT_SNAPSHOT_TOPIC, nolt_timer_mqtt_snapshot_callback, timer);
    mqtt_subscribe(mqtt, MqttQosAtLeastOnce, nolt_timer_mqtt_topics[NoltTimerProfileIdNolt],
                   nolt_timer_mqtt_nolt_profile_callback, timer);
    mqtt_subscribe(mqtt, MqttQosAtLeastOnce, nolt_timer_mqtt_topics[NoltTimerProfileIdCustom],
                   nolt_timer_mqtt_custom_profile_callback, timer);
}
