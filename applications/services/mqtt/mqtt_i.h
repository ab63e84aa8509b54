/* The MQTT service's parts, for its own sources and its tests. All of it runs on the service thread. */
#pragma once

#include "kelo_event_flag.h"
#include "mg_mqtt.h"
#include "mqtt.h"
#include "wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_TAG "Mqtt"

#define MQTT_SETTINGS_PATH "/data/settings.json"
#define MQTT_STATE_PATH "/data/state.json"
#define MQTT_FILES_VERSION 1
#define MQTT_CA_BUNDLE_PATH "/ext/apps_assets/ca/cacert.pem"

/* The cloud broker of the Development and Production profiles. */
#define MQTT_CLOUD_BROKER_URL "mqtts://cloud.vantrel.invalid:8883"
#define MQTT_LOCAL_BROKER_URL "mqtt://10.0.4.21:1883"

#define MQTT_POLL_MS 1000
#define MQTT_RECONNECT_FIRST_MS 2000u
#define MQTT_RECONNECT_MAX_MS 60000u
#define MQTT_KEEPALIVE_S 600u
#define MQTT_SEND_BUFFER_LIMIT 51200u
#define MQTT_CUSTOM_URL_SIZE 513
#define MQTT_ID_SIZE 65
/* An answer goes to "sessions/(session id)/up/v1/(name)": the whole fits the 65535 bytes of an MQTT
 * string. */
#define MQTT_RESPONSE_TOPIC_NAME_MAX (0xFFFFu - (sizeof("sessions//up/v1/") - 1u) - (MQTT_ID_SIZE - 1u))
#define MQTT_TOKEN_SIZE 513

#define MQTT_API_DONE 1u

typedef enum {
    MqttScopeDevice = 0,
    MqttScopeSession = 1,
    MqttScopeMax = 2,
} MqttScope;

typedef struct {
    uint8_t profile_id; /* MqttProfileId */
    char custom_url[MQTT_CUSTOM_URL_SIZE];
} MqttSettings;

typedef struct {
    char client_id[MQTT_ID_SIZE];
    char session_id[MQTT_ID_SIZE];
    char user_id[MQTT_ID_SIZE];
    char email[MQTT_ID_SIZE];
    char token[MQTT_TOKEN_SIZE];
} MqttSavedState;

typedef struct {
    const char* url;
    bool use_tls;
} MqttProfile;

extern const MqttProfile mqtt_profile_table[MqttProfileIdMax];

typedef enum {
    MqttPropertyValueTypeInteger = 0,
    MqttPropertyValueTypeString = 1,
} MqttPropertyValueType;

typedef struct {
    uint8_t raw_id;
    uint8_t value_type; /* MqttPropertyValueType */
} MqttPropertyDesc;

extern const MqttPropertyDesc mqtt_property_desc_table[MqttPropertyTypeMax];

struct MqttSubscription {
    KeloString* topic;
    uint8_t scope; /* MqttScope */
    uint8_t qos;   /* MqttQos */
    MqttSubscriptionCallback callback;
    void* callback_context;
    MqttSubscription* prev;
    MqttSubscription* next;
};

typedef enum {
    MqttApiMessageTypeGetStatus = 0,
    MqttApiMessageTypeUnlink = 1,
    MqttApiMessageTypeRequestPin = 2,
    MqttApiMessageTypeGetSessionInfo = 3,
    MqttApiMessageTypeGetProfile = 4,
    MqttApiMessageTypeSetProfile = 5,
    MqttApiMessageTypePublish = 6,
    MqttApiMessageTypeSubscribe = 7,
    MqttApiMessageTypeUnsubscribe = 8,
    MqttApiMessageTypeWifiState = 9,
    MqttApiMessageTypeMax = 10,
} MqttApiMessageType;

typedef union {
    struct {
        MqttStatus* status;
    } get_status;
    struct {
        bool* is_success;
    } request_pin;
    struct {
        KeloString* session_id;
        KeloString* user_id;
        KeloString* email;
        bool* is_valid;
    } get_session_info;
    struct {
        MqttProfileId* profile_id;
        KeloString* custom_url;
    } get_profile;
    struct {
        uint8_t profile_id;
        const char* custom_url;
    } set_profile;
    struct {
        const char* topic;
        const void* data;
        size_t data_size;
        const MqttProperty* props;
        uint32_t props_count;
        uint8_t qos;
        bool* is_success;
    } publish;
    struct {
        const char* topic;
        MqttSubscriptionCallback callback;
        void* callback_context;
        uint8_t qos;
        MqttSubscription** subscription;
    } subscribe;
    struct {
        MqttSubscription* subscription;
    } unsubscribe;
    struct {
        uint8_t state; /* WifiState */
    } wifi_state;
} MqttApiMessageData;

typedef struct {
    uint8_t type; /* MqttApiMessageType */
    MqttApiMessageData data;
    KeloEventFlag* lock; /* NULL: nobody waits */
} MqttApiMessage;

typedef void (*MqttApiMessageHandler)(Mqtt* mqtt, const MqttApiMessageData* data);

struct Mqtt {
    struct mg_mgr mgr;
    struct mg_connection* conn;
    struct mg_timer* reconnect_timer;
    struct mg_timer* ping_timer;
    KeloPubSub* event_pubsub;
    KeloString* device_serial;
    char* ca_bundle;
    MqttSubscription* subscriptions; /* the first; the last is its prev */
    unsigned long api_connection_id;
    uint32_t reconnect_delay_ms;
    MqttSettings settings;
    MqttSavedState saved_state;
    uint8_t status; /* MqttStatus */
    bool is_wifi_up;
    bool is_ping_enabled;
    bool should_reconnect_now;
    bool is_mqtt_open;         /* CONNACK 0 received on conn */
    uint32_t ping_interval_ms; /* of the running ping timer */
};

/* Start-up in the documented order; the record is not created and Wi-Fi not subscribed. */
Mqtt* mqtt_alloc(void);
/* Subscribes the Wi-Fi record's state (its subscriber posts WifiState requests). */
void mqtt_subscribe_wifi(Mqtt* mqtt, Wifi* wifi);

/* Files (from the service thread, whose folder holds them). */
bool mqtt_settings_load(MqttSettings* settings);
bool mqtt_settings_save(const MqttSettings* settings);
bool mqtt_saved_state_load(MqttSavedState* state);
bool mqtt_saved_state_save(const MqttSavedState* state);
bool mqtt_saved_state_reset(MqttSavedState* state);
bool mqtt_saved_state_is_valid(const MqttSavedState* state);
/* Loads the saved state; an invalid one is reset with a new client id. */
void mqtt_load_saved_state(Mqtt* mqtt);
/* Empties the state, then gives it a new random client id; both times the file is rewritten. */
void mqtt_reset_saved_state(Mqtt* mqtt);
/* "davodav-%08lx%08lx" of the 8 random bytes read as two little-endian words. */
void mqtt_format_client_id(const uint8_t random[8], char* out, size_t size);

const char* mqtt_get_server_url(const Mqtt* mqtt);
bool mqtt_is_tls_enabled(const Mqtt* mqtt);

void mqtt_connection_open(Mqtt* mqtt);
void mqtt_connection_close(Mqtt* mqtt, bool reconnect_now);
void mqtt_set_status(Mqtt* mqtt, MqttStatus status);
void mqtt_start_reconnect_timer(Mqtt* mqtt);
void mqtt_stop_reconnect_timer(Mqtt* mqtt);
void mqtt_start_ping_timer(Mqtt* mqtt, uint32_t interval_ms);
void mqtt_stop_ping_timer(Mqtt* mqtt);
void mqtt_online_message_send(Mqtt* mqtt);
void mqtt_connection_mg_event_callback(struct mg_connection* c, int ev, void* ev_data);

/* Account linking. */
void mqtt_account_init(Mqtt* mqtt);
void mqtt_account_unlink(Mqtt* mqtt);
bool mqtt_account_request_pin(Mqtt* mqtt);
void mqtt_account_unlink_by_user(Mqtt* mqtt);

/* Requests, topics, subscriptions, publish and dispatch. */
void mqtt_api_init(Mqtt* mqtt);
void mqtt_send_message(Mqtt* mqtt, MqttApiMessage* message);
extern const MqttApiMessageHandler mqtt_api_message_handlers[MqttApiMessageTypeMax];
void mqtt_make_topic_path(const Mqtt* mqtt, MqttScope scope, const char* direction, const char* topic, KeloString* out);
bool mqtt_is_valid_scope_for_current_status(const Mqtt* mqtt, MqttScope scope);
MqttSubscription* mqtt_subscribe_internal(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic,
                                          MqttSubscriptionCallback callback, void* context);
void mqtt_unsubscribe_internal(Mqtt* mqtt, MqttSubscription* subscription);
void mqtt_subscription_activate(Mqtt* mqtt, MqttSubscription* subscription);
bool mqtt_publish_internal(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic, const void* data,
                           size_t data_size, const MqttProperty* props, uint32_t props_count);
/* The publish without the scope rule (the send-buffer limit holds). */
bool mqtt_publish_unchecked(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic, const void* data,
                            size_t data_size, const MqttProperty* props, uint32_t props_count);
/* The name of a received topic (the part after "(scope)/(id)/down/v1/"), or the whole topic. */
struct mg_str mqtt_connection_trim_topic(struct mg_str topic);
/* True when the text may stand in a topic name: UTF-8 without a wildcard and without the code points
 * a broker may refuse (NUL, controls, surrogates, non-characters). */
bool mqtt_is_valid_topic_text(struct mg_str text);
/* A session id the cloud gives becomes one level of every session topic. */
bool mqtt_is_valid_session_id(const char* session_id);
/* The name to publish an answer on: the part after "sessions/(id)/up/v1/", or the whole value. False,
 * logged, for a value no answer may be published on (a wildcard, refused text, empty, too long). */
bool mqtt_message_trim_response_topic(struct mg_str topic, struct mg_str* name);
bool mqtt_message_get_raw_property(const MqttMessage* message, uint8_t raw_id, struct mg_mqtt_prop* out);
void mqtt_mqtt_msg_mg_event_handler(Mqtt* mqtt, const struct mg_mqtt_message* message);
void mqtt_publish_event(Mqtt* mqtt, MqttEvent* event);

#ifdef __cplusplus
}
#endif
