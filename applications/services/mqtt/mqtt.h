/*
 * The MQTT service (record "mqtt", tag "Mqtt"): one MQTT 5 connection to a broker, the account link
 * made through it, and the connection offered to the rest of the system.
 *
 * Topics on the wire are "devices/(serial)/(up|down)/v1/(name)" (Device scope, valid only while
 * connected and not linked) and "sessions/(session id)/(up|down)/v1/(name)" (Session scope, valid only
 * while linked). The calls below take the name alone and use Session scope.
 *
 * Every call except mqtt_get_pubsub waits for the service thread: none may be made on that thread (in a
 * subscription callback or an event subscriber). Subscription callbacks and event subscribers run on
 * the service thread and hand longer work to their own threads. A NULL record is a broken contract.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "kelo_pubsub.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MQTT "mqtt"

typedef struct Mqtt Mqtt;

typedef enum {
    MqttStatusError = 0,
    MqttStatusNotConnected = 1,
    MqttStatusConnectedNotLinked = 2,
    MqttStatusConnectedLinked = 3,
    MqttStatusMax = 4,
} MqttStatus;

typedef enum {
    MqttProfileIdDevelopment = 0,
    MqttProfileIdProduction = 1,
    MqttProfileIdLocal = 2,
    MqttProfileIdCustom = 3,
    MqttProfileIdMax = 4,
} MqttProfileId;

typedef enum {
    MqttQosAtMostOnce = 0,
    MqttQosAtLeastOnce = 1,
    MqttQosExactlyOnce = 2,
    MqttQosMax = 3,
} MqttQos;

typedef enum {
    MqttPropertyTypeExpiryInterval = 0,
    MqttPropertyTypeResponseTopic = 1,
    MqttPropertyTypeCorrelationData = 2,
    MqttPropertyTypeMax = 3,
} MqttPropertyType;

typedef struct {
    uint8_t type; /* MqttPropertyType */
    union {
        int32_t integer;
        const char* string; /* zero-terminated */
    } value;
} MqttProperty;

typedef struct {
    KeloString* session_id; /* each may be NULL: not filled */
    KeloString* email;
    KeloString* user_id;
    bool is_valid;
} MqttSessionInfo;

typedef enum {
    MqttEventTypeStatusChanged = 0,
    MqttEventTypeLinkPinReceived = 1,
    MqttEventTypeLinkDone = 2,
    MqttEventTypeUnlinked = 3,
    MqttEventTypeMax = 4,
} MqttEventType;

typedef struct {
    uint8_t status; /* MqttStatus */
} MqttEventStatusChanged;

typedef struct {
    const char* pin; /* the publisher's: copy it in the callback */
    int64_t expires_at;
} MqttEventLinkPinReceived;

typedef struct {
    uint8_t type; /* MqttEventType */
    union {
        MqttEventStatusChanged status_changed;
        MqttEventLinkPinReceived link_pin_received;
    } __attribute__((aligned(8)));
} MqttEvent;

/* A received PUBLISH, valid only during the subscription callback. */
typedef struct mg_mqtt_message MqttMessage;
typedef struct MqttSubscription MqttSubscription;
typedef void (*MqttSubscriptionCallback)(const MqttMessage* message, void* context);

int32_t mqtt_srv(void* context);

MqttStatus mqtt_get_status(Mqtt* mqtt);
/* Asks the cloud for a link code: true when the request was published (only while not linked). */
bool mqtt_request_link_pin(Mqtt* mqtt);
void mqtt_unlink(Mqtt* mqtt);
void mqtt_get_session_info(Mqtt* mqtt, MqttSessionInfo* info);
/* For the Custom profile the custom URL goes into custom_url when given (else it is left as it was). */
MqttProfileId mqtt_get_profile(Mqtt* mqtt, KeloString* custom_url);
/* Stores the profile (and, for Custom, a given URL) and reconnects. */
void mqtt_set_profile(Mqtt* mqtt, MqttProfileId profile_id, const char* custom_url);
/* True when the message went into the connection's send queue. NULL topic or data, size 0 and a QoS
 * above 2 are broken contracts; props may be NULL only with a count of 0. */
bool mqtt_publish(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size);
bool mqtt_publish_ex(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size,
                     const MqttProperty* props, uint32_t props_count);
/* A subscription to the name, kept until unsubscribed and renewed at every connection. */
MqttSubscription* mqtt_subscribe(Mqtt* mqtt, MqttQos qos, const char* topic, MqttSubscriptionCallback callback,
                                 void* context);
/* Removes the subscription and reconnects (which renews the others). */
void mqtt_unsubscribe(Mqtt* mqtt, MqttSubscription* subscription);
/* The event channel of MqttEvent records. */
KeloPubSub* mqtt_get_pubsub(Mqtt* mqtt);

/* Getters of a received message (inside a subscription callback only). */
const uint8_t* mqtt_message_get_data(const MqttMessage* message, size_t* data_size);
/* String kinds only; false when absent or empty. A Response Topic comes back as the name to publish on. */
bool mqtt_message_get_string_property(const MqttMessage* message, MqttPropertyType type, KeloString* value);
/* Integer kinds only; false when absent. */
bool mqtt_message_get_integer_property(const MqttMessage* message, MqttPropertyType type, uint32_t* value);

#ifdef __cplusplus
}
#endif
