/* Linking the device to an account: the link code, the token, and unlinking by the cloud or the user. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "mqtt_i.h"

/* Copies at most size - 1 bytes and the terminator. */
static void mqtt_account_copy(char* out, size_t size, const char* text) {
    /* strncpy writes no terminator when the text fills the space, so the next line sets the last
       byte itself. A 70-byte text in a 65-byte field keeps its first 64 bytes. */
    strncpy(out, text, size - 1);
    out[size - 1] = '\0';
}

/* The result points into the message and holds no copy, so it serves only while the callback runs. */
static struct mg_str mqtt_account_payload(const MqttMessage* message) {
    size_t size = 0;
    const uint8_t* data = mqtt_message_get_data(message, &size);
    return mg_str_n((const char*)data, size);
}

static void mqtt_account_otp_callback(const MqttMessage* message, void* context) {
    Mqtt* mqtt = context;
    struct mg_str json = mqtt_account_payload(message);
    char* code = mg_json_get_str(json, "$.code");
    if(!code) return;
    /* An absent or non-numeric expiry is reported to subscribers as 0, and the code is still
       passed on. */
    double expires_at = 0;
    if(!mg_json_get_num(json, "$.expires_at", &expires_at)) expires_at = 0;
    kelo_log_print_format(KeloLogLevelInfo, MQTT_TAG, "Link PIN: %s", code);
    MqttEvent event = {.type = MqttEventTypeLinkPinReceived,
                       .link_pin_received = {.pin = code, .expires_at = (int64_t)expires_at}};
    mqtt_publish_event(mqtt, &event);
    /* The event carries this same buffer as its pin, so a subscriber that wants the code after its
       callback has to copy it. */
    free(code);
}

static void mqtt_account_token_callback(const MqttMessage* message, void* context) {
    Mqtt* mqtt = context;
    struct mg_str json = mqtt_account_payload(message);
    char* session_id = mg_json_get_str(json, "$.session_id");
    char* token = mg_json_get_str(json, "$.token");
    char* email = mg_json_get_str(json, "$.email");
    char* user_id = mg_json_get_str(json, "$.user_id");
    /* This test comes before anything is stored. An accepted id has at most 64 bytes, so the copy
       below never shortens it. */
    if(session_id && !mqtt_is_valid_session_id(session_id)) {
        /* It would name every session topic: one MQTT refuses would cut the link for good. */
        kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "Unusable session id");
    } else if(session_id && token && email && user_id) {
        kelo_log_print_format(KeloLogLevelInfo, MQTT_TAG, "Link done!");
        MqttSavedState* state = &mqtt->saved_state;
        mqtt_account_copy(state->session_id, sizeof(state->session_id), session_id);
        mqtt_account_copy(state->user_id, sizeof(state->user_id), user_id);
        mqtt_account_copy(state->email, sizeof(state->email), email);
        mqtt_account_copy(state->token, sizeof(state->token), token);
        /* A failed write is only logged: the link goes on with the state held in memory. */
        if(!mqtt_saved_state_save(state)) kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "Saved state not written");
        MqttEvent event = {.type = MqttEventTypeLinkDone};
        mqtt_publish_event(mqtt, &event);
        mqtt_connection_close(mqtt, true);
    }
    /* Any of the four may be NULL here when the payload lacked the field. free accepts NULL, so
       one exit serves the complete, the partial and the refused message. */
    free(session_id);
    free(token);
    free(email);
    free(user_id);
}

static void mqtt_account_gone_callback(const MqttMessage* message, void* context) {
    (void)message;
    kelo_log_print_format(KeloLogLevelInfo, MQTT_TAG, "Received unlink message from cloud");
    mqtt_account_unlink(context);
}

/* The subscriptions join the list even with no connection yet. The two link topics are usable only
   while the device is connected but not linked, and "gone" only once it is linked. */
void mqtt_account_init(Mqtt* mqtt) {
    mqtt_subscribe_internal(mqtt, MqttScopeDevice, MqttQosExactlyOnce, "link/otp", mqtt_account_otp_callback, mqtt);
    mqtt_subscribe_internal(mqtt, MqttScopeDevice, MqttQosExactlyOnce, "link/token", mqtt_account_token_callback, mqtt);
    mqtt_subscribe_internal(mqtt, MqttScopeSession, MqttQosAtLeastOnce, "gone", mqtt_account_gone_callback, mqtt);
}

/* Checking the status first makes a request at the wrong time a quiet false, without the error
   mqtt_publish_internal would log. The body is "{}" because that function does not accept empty
   data. True means the request was handed to the connection; the code itself arrives later on
   link/otp. */
bool mqtt_account_request_pin(Mqtt* mqtt) {
    if(mqtt->status != MqttStatusConnectedNotLinked) return false;
    return mqtt_publish_internal(mqtt, MqttScopeDevice, MqttQosExactlyOnce, "link/request", "{}", 2, NULL, 0);
}

void mqtt_account_unlink(Mqtt* mqtt) {
    mqtt_connection_close(mqtt, true);
    mqtt_reset_saved_state(mqtt);
    MqttEvent event = {.type = MqttEventTypeUnlinked};
    mqtt_publish_event(mqtt, &event);
}

/* The cloud is told first, because the publish needs both the open connection and the session id,
   and mqtt_account_unlink gives up both. A failed publish is only a warning: the device forgets
   the account in any case. */
void mqtt_account_unlink_by_user(Mqtt* mqtt) {
    kelo_log_print_format(KeloLogLevelInfo, MQTT_TAG, "Received unlink message from user");
    if(mqtt->status == MqttStatusConnectedLinked &&
       !mqtt_publish_internal(mqtt, MqttScopeSession, MqttQosAtMostOnce, "unlink", "{}", 2, NULL, 0)) {
        kelo_log_print_format(KeloLogLevelWarn, MQTT_TAG, "Failed to send unlink message to cloud");
    }
    mqtt_account_unlink(mqtt);
}
