/* The service thread: start-up, the connection's life and events, back-off, ping and presence. */
#include <stdlib.h>
#include <string.h>

#include "api_version.h"
#include "kelo_check.h"
#include "kelo_hal_version.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "mqtt_i.h"
#include "mqtt_tls.h"
#include "network.h"
#include "storage.h"
#include "version.h"

/* Keeps one broker connection going and publishes its status to the rest of the system.
   mqtt_connection_open starts an attempt, and Mongoose events then drive the rest: TLS set-up on
   connect; status, subscriptions, ping timer and presence once the broker accepts; clean-up on
   close. The close handler chooses between an immediate reconnect, the back-off timer and, without
   Wi-Fi, no attempt at all. Connection pointer, timers and CA bundle are shared through the Mqtt
   struct without locks, so these functions belong on the service thread. */
#define MQTT_WILL_PAYLOAD "{\"status\":\"offline\"}"
#define MQTT_PRESENCE_TOPIC "presence"

/* The Custom row has no URL of its own. Code that needs a URL or the TLS choice should go through
   the two functions below, which take the Custom case from the settings. */
const MqttProfile mqtt_profile_table[MqttProfileIdMax] = {
    [MqttProfileIdDevelopment] = {MQTT_CLOUD_BROKER_URL, true},
    [MqttProfileIdProduction] = {MQTT_CLOUD_BROKER_URL, true},
    [MqttProfileIdLocal] = {MQTT_LOCAL_BROKER_URL, false},
    [MqttProfileIdCustom] = {NULL, false},
};

/* The result for the Custom profile points into mqtt->settings, so it must not be kept across a
   change of settings. */
const char* mqtt_get_server_url(const Mqtt* mqtt) {
    kelo_check(mqtt);
    if(mqtt->settings.profile_id == MqttProfileIdCustom) return mqtt->settings.custom_url;
    return mqtt_profile_table[mqtt->settings.profile_id].url;
}

bool mqtt_is_tls_enabled(const Mqtt* mqtt) {
    kelo_check(mqtt);
    if(mqtt->settings.profile_id == MqttProfileIdCustom) return strncmp(mqtt->settings.custom_url, "mqtts://", 8) == 0;
    return mqtt_profile_table[mqtt->settings.profile_id].use_tls;
}

void mqtt_set_status(Mqtt* mqtt, MqttStatus status) {
    kelo_check(mqtt && status < MqttStatusMax);
    /* Setting the same status again publishes nothing, so subscribers hear only real changes. The
       new value is stored before the event goes out, so code run by the event already sees it. */
    if(mqtt->status == status) return;
    mqtt->status = (uint8_t)status;
    MqttEvent event = {.type = MqttEventTypeStatusChanged, .status_changed = {.status = (uint8_t)status}};
    mqtt_publish_event(mqtt, &event);
}

/* ---- timers ---- */

static void mqtt_reconnect_timer_callback(void* arg) {
    Mqtt* mqtt = arg;
    mqtt->reconnect_timer = NULL; /* a one-shot timer is gone once it has run */
    /* The pointer has to be cleared before this call, because opening stops the reconnect timer
       and would otherwise free one that is already gone. */
    mqtt_connection_open(mqtt);
}

/* Replaces any pending timer, so at most one attempt is scheduled. The current delay is used first
   and then doubled for next time: a delay of 4000 ms arms a 4 s timer and stores 8000, or
   MQTT_RECONNECT_MAX_MS if that is lower. */
void mqtt_start_reconnect_timer(Mqtt* mqtt) {
    mqtt_stop_reconnect_timer(mqtt);
    mqtt->reconnect_timer =
        mg_timer_add(&mqtt->mgr, mqtt->reconnect_delay_ms, MG_TIMER_ONCE, mqtt_reconnect_timer_callback, mqtt);
    uint32_t next = mqtt->reconnect_delay_ms * 2u;
    mqtt->reconnect_delay_ms = next < MQTT_RECONNECT_MAX_MS ? next : MQTT_RECONNECT_MAX_MS;
}

void mqtt_stop_reconnect_timer(Mqtt* mqtt) {
    if(!mqtt->reconnect_timer) return;
    mg_timer_free(&mqtt->mgr, mqtt->reconnect_timer);
    mqtt->reconnect_timer = NULL;
}

static void mqtt_ping_timer_callback(void* arg) {
    Mqtt* mqtt = arg;
    if(!mqtt->conn) return;
    kelo_log_print_format(KeloLogLevelDebug, MQTT_TAG, "-> PING");
    mg_mqtt_ping(mqtt->conn);
}

/* Does nothing while a ping timer runs, even for another interval; the timer must be stopped first
   to change it. */
void mqtt_start_ping_timer(Mqtt* mqtt, uint32_t interval_ms) {
    if(mqtt->is_ping_enabled) return;
    mqtt->ping_timer = mg_timer_add(&mqtt->mgr, interval_ms, MG_TIMER_REPEAT, mqtt_ping_timer_callback, mqtt);
    mqtt->ping_interval_ms = interval_ms;
    mqtt->is_ping_enabled = true;
}

void mqtt_stop_ping_timer(Mqtt* mqtt) {
    if(!mqtt->is_ping_enabled) return;
    mg_timer_free(&mqtt->mgr, mqtt->ping_timer);
    mqtt->ping_timer = NULL;
    mqtt->is_ping_enabled = false;
}

/* ---- presence ---- */

void mqtt_online_message_send(Mqtt* mqtt) {
    KeloString* api_version = kelo_string_alloc();
    web_server_get_api_version(api_version);
    /* The status test below guards only the send, so both strings are freed whether or not
       anything is published. */
    KeloString* payload =
        kelo_string_alloc_printf("{\"firmware_version\":\"%s\",\"api_version\":\"%s\",\"status\":\"online\"}",
                                 version_get_version(NULL), kelo_string_get_cstr(api_version));
    /* Presence goes on the Device-scope topic in both connected statuses: the will that says
     * "offline" is registered there at every connect, so "online" must be able to follow it. */
    if(mqtt->status == MqttStatusConnectedLinked || mqtt->status == MqttStatusConnectedNotLinked) {
        mqtt_publish_unchecked(mqtt, MqttScopeDevice, MqttQosAtLeastOnce, MQTT_PRESENCE_TOPIC,
                               kelo_string_get_cstr(payload), kelo_string_size(payload), NULL, 0);
    }
    kelo_string_free(payload);
    kelo_string_free(api_version);
}

/* ---- the connection ---- */

static bool mqtt_is_local_profile(const Mqtt* mqtt) {
    return mqtt->settings.profile_id == MqttProfileIdLocal;
}

/* Overwrites mqtt->conn, so the previous connection must have closed before this is called. Any
   pending reconnect is cancelled, and the reconnect request is used up here so that it applies to
   one close only. */
void mqtt_connection_open(Mqtt* mqtt) {
    mqtt_stop_reconnect_timer(mqtt);
    mqtt->should_reconnect_now = false;
    KeloString* user = kelo_string_alloc_printf("DavoDav device %s", kelo_string_get_cstr(mqtt->device_serial));
    KeloString* will_topic = kelo_string_alloc();
    /* The will uses the topic form devices/(serial)/up/v1/presence, the same Device scope and name
       as the online message. */
    mqtt_make_topic_path(mqtt, MqttScopeDevice, "up", MQTT_PRESENCE_TOPIC, will_topic);
    const char* url = mqtt_get_server_url(mqtt);
    /* A delay of 0 lets the broker publish the will as soon as the connection is lost. */
    struct mg_mqtt_prop will_delay = {.id = MQTT_PROP_WILL_DELAY_INTERVAL, .iv = 0};
    /* The mg_str members only point at their text, so user and will_topic must stay allocated
       until mg_mqtt_connect has returned. */
    struct mg_mqtt_opts opts = {
        .user = mg_str(kelo_string_get_cstr(user)),
        .client_id = mg_str(mqtt->saved_state.client_id),
        .topic = mg_str(kelo_string_get_cstr(will_topic)),
        .message = mg_str(MQTT_WILL_PAYLOAD),
        .qos = MqttQosAtLeastOnce,
        .keepalive = MQTT_KEEPALIVE_S,
        .clean = true,
        .will_props = &will_delay,
        .num_will_props = 1,
    };
    /* The token is a credential: over a plain connection it goes only through the USB cable. */
    if(mqtt_is_tls_enabled(mqtt) || mqtt_is_local_profile(mqtt)) {
        opts.pass = mg_str(mqtt->saved_state.token);
    } else if(mqtt->saved_state.token[0]) {
        kelo_log_print_format(KeloLogLevelWarn, MQTT_TAG, "Token withheld on a plain connection");
    }
    kelo_log_print_format(KeloLogLevelDebug, MQTT_TAG, "Connecting to %s ...", url);
    struct mg_connection* c = mg_mqtt_connect(&mqtt->mgr, url, &opts, mqtt_connection_mg_event_callback, mqtt);
    kelo_string_free(will_topic);
    kelo_string_free(user);
    mqtt->is_mqtt_open = false;
    if(!c) {
        mqtt_set_status(mqtt, MqttStatusError);
        return;
    }
    /* Set only now, so the event callback ignores events raised inside mg_mqtt_connect. */
    mqtt->conn = c;
}

void mqtt_connection_close(Mqtt* mqtt, bool reconnect_now) {
    if(!mqtt->conn) return;
    /* A deliberate close says goodbye, so the broker does not publish the will. */
    if(mqtt->is_mqtt_open && !mqtt->conn->is_draining) mg_mqtt_disconnect(mqtt->conn, 0);
    /* Draining lets queued data, including the DISCONNECT, go out before the socket closes.
       mqtt->conn stays set until MG_EV_CLOSE, since the callback would otherwise drop that event
       and skip the clean-up. If this is called twice before then, the last reconnect_now counts. */
    mqtt->conn->is_draining = true;
    mqtt->should_reconnect_now = reconnect_now;
}

static void mqtt_free_ca_bundle(Mqtt* mqtt) {
    free(mqtt->ca_bundle);
    mqtt->ca_bundle = NULL;
}

static bool mqtt_load_ca_bundle(Mqtt* mqtt) {
    /* A bundle left from an earlier connection would fail this check, which is why the close
       handler frees it too. */
    kelo_check(!mqtt->ca_bundle);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(!storage_file_open(file, MQTT_CA_BUNDLE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "CA bundle file error: %s",
                              storage_file_get_error_desc(file));
    } else {
        uint64_t size = storage_file_size(file);
        /* Keeps size + 1 from wrapping where size_t has 32 bits: the largest size let through,
           0xfffffffe, needs 0xffffffff bytes. The extra zeroed byte ends the text for mg_str,
           which measures it by its terminator. */
        if(size < 0xffffffffull) {
            mqtt->ca_bundle = calloc(1, (size_t)size + 1);
            ok = storage_file_read(file, mqtt->ca_bundle, (size_t)size) == (size_t)size;
        }
        if(!ok) kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "CA bundle file read error");
        storage_file_close(file);
    }
    storage_file_free(file);
    kelo_record_close(RECORD_STORAGE);
    return ok;
}

/* The Error status lasts until the close event, which changes it to NotConnected and, with Wi-Fi
   up, retries after the back-off delay. */
static void mqtt_fail_setup(Mqtt* mqtt) {
    mqtt_connection_close(mqtt, false);
    mqtt_set_status(mqtt, MqttStatusError);
}

static void mqtt_on_connect(Mqtt* mqtt, struct mg_connection* c) {
    if(!mqtt_load_ca_bundle(mqtt)) {
        mqtt_fail_setup(mqtt);
        return;
    }
    if(!mqtt_is_tls_enabled(mqtt)) return;
    struct mg_str host = mg_url_host(mqtt_get_server_url(mqtt));
    bool custom = mqtt->settings.profile_id == MqttProfileIdCustom;
    if(!mqtt_tls_init(c, host, mg_str(mqtt->ca_bundle), custom)) mqtt_fail_setup(mqtt);
}

/* The broker's Server Keep Alive, when the CONNACK has one, overrides the keep-alive we asked for. */
static uint32_t mqtt_ping_interval_ms(const struct mg_mqtt_message* m) {
    struct mg_mqtt_prop prop;
    for(size_t ofs = mg_mqtt_next_prop(m, &prop, 0); ofs; ofs = mg_mqtt_next_prop(m, &prop, ofs)) {
        /* The property is in seconds, so 30 gives 30000 ms. A value of 0 is passed over, and the
           keep-alive we asked for is used instead. */
        if(prop.id == MQTT_PROP_SERVER_KEEP_ALIVE && prop.iv > 0) return prop.iv * 1000u;
    }
    return MQTT_KEEPALIVE_S * 1000u;
}

static void mqtt_on_open(Mqtt* mqtt, const struct mg_mqtt_message* m) {
    if(m->ack != 0) {
        kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "MQTT Connect error, code 0x%02X", m->ack);
        return;
    }
    kelo_log_print_format(KeloLogLevelInfo, MQTT_TAG, "MQTT Connected");
    mqtt->is_mqtt_open = true;
    mqtt_set_status(mqtt, mqtt_saved_state_is_valid(&mqtt->saved_state) ? MqttStatusConnectedLinked
                                                                        : MqttStatusConnectedNotLinked);
    /* The back-off starts over only once the broker has accepted us. A broker that can be reached
       but refuses the login therefore still faces growing delays. */
    mqtt->reconnect_delay_ms = MQTT_RECONNECT_FIRST_MS;
    /* The connection asks for a clean session, so the broker remembers no subscriptions and each
       one has to be sent again. */
    for(MqttSubscription* s = mqtt->subscriptions; s; s = s->next) mqtt_subscription_activate(mqtt, s);
    mqtt_start_ping_timer(mqtt, mqtt_ping_interval_ms(m));
    mqtt_online_message_send(mqtt);
}

static void mqtt_mqtt_cmd_mg_event_handler(Mqtt* mqtt, struct mg_connection* c, const struct mg_mqtt_message* m) {
    switch(m->cmd) {
    case MQTT_CMD_SUBACK: {
        /* The reason code is the last byte of the packet. Values 0 to 2 are the granted QoS;
           anything higher is a refusal, and the connection is then closed and retried with
           back-off. */
        uint8_t code = (uint8_t)m->dgram.buf[m->dgram.len - 1];
        kelo_log_print_format(KeloLogLevelTrace, MQTT_TAG, "MQTT SUBACK: 0x%02X", code);
        if(code > 2) {
            kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "Subscribe error 0x%02X", code);
            mqtt_connection_close(mqtt, false);
        }
        break;
    }
    case MQTT_CMD_PINGRESP:
        kelo_log_print_format(KeloLogLevelDebug, MQTT_TAG, "<- PONG");
        break;
    case MQTT_CMD_PINGREQ:
        kelo_log_print_format(KeloLogLevelDebug, MQTT_TAG, "PING request received");
        mg_mqtt_pong(c);
        break;
    default:
        kelo_log_print_format(KeloLogLevelTrace, MQTT_TAG, "MQTT CMD: %u", m->cmd);
        break;
    }
}

static void mqtt_on_close(Mqtt* mqtt) {
    kelo_log_print_format(KeloLogLevelWarn, MQTT_TAG, "MQTT Connection closed");
    /* Published while mqtt->conn is still set; the pointer is cleared only afterwards. */
    mqtt_set_status(mqtt, MqttStatusNotConnected);
    mqtt_stop_ping_timer(mqtt);
    mqtt->conn = NULL;
    mqtt->is_mqtt_open = false;
    /* Covers connections that ended before the TLS handshake did; after a finished handshake the
       pointer is already NULL and free does nothing. */
    mqtt_free_ca_bundle(mqtt);
    if(!mqtt->is_wifi_up) return;
    if(mqtt->should_reconnect_now) {
        mqtt_connection_open(mqtt);
    } else {
        mqtt_start_reconnect_timer(mqtt);
    }
}

void mqtt_connection_mg_event_callback(struct mg_connection* c, int ev, void* ev_data) {
    /* fn_data is the pointer given to mg_mqtt_connect as its last argument. */
    Mqtt* mqtt = c->fn_data;
    kelo_check(mqtt);
    /* The library's first events can come before mg_mqtt_connect has returned. */
    if(mqtt->conn != c) return;
    switch(ev) {
    case MG_EV_CONNECT:
        mqtt_on_connect(mqtt, c);
        break;
    case MG_EV_TLS_HS:
        kelo_log_print_format(KeloLogLevelDebug, MQTT_TAG, "TLS handshake done");
        mqtt_tls_free_ca(c);
        /* The certificates are needed only for the handshake, so their text need not stay in
           memory for the life of the connection. */
        mqtt_free_ca_bundle(mqtt);
        break;
    case MG_EV_MQTT_OPEN:
        mqtt_on_open(mqtt, ev_data);
        break;
    case MG_EV_MQTT_CMD:
        mqtt_mqtt_cmd_mg_event_handler(mqtt, c, ev_data);
        break;
    case MG_EV_MQTT_MSG:
        mqtt_mqtt_msg_mg_event_handler(mqtt, ev_data);
        break;
    case MG_EV_CLOSE:
        mqtt_on_close(mqtt);
        break;
    default:
        break;
    }
}

/* ---- start ---- */

Mqtt* mqtt_alloc(void) {
    /* Zeroed memory matters: the timer, connection and CA bundle functions take NULL to mean that
       there is nothing to stop or free. */
    Mqtt* mqtt = calloc(1, sizeof(Mqtt));
    mqtt->event_pubsub = kelo_pubsub_alloc();
    mqtt->device_serial = kelo_string_alloc();
    mqtt->reconnect_delay_ms = MQTT_RECONNECT_FIRST_MS;
    /* Has to be set explicitly, because the zero left by calloc would mean MqttStatusError. */
    mqtt->status = MqttStatusNotConnected;
    mqtt->subscriptions = NULL;
    const uint8_t* uid = kelo_hal_version_uid();
    /* Two hex digits for each byte keep leading zeros, so the bytes 0x0a 0xff become "0aff". */
    for(size_t i = 0; i < kelo_hal_version_uid_size(); i++) kelo_string_cat_printf(mqtt->device_serial, "%02x", uid[i]);
    mqtt_settings_load(&mqtt->settings);
    mqtt_load_saved_state(mqtt);
    Network* network = kelo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);
    mg_mgr_init(&mqtt->mgr);
    /* Sets up Mongoose's wake-up channel, through which other threads can interrupt the manager's
       poll; it needs the initialised manager. */
    mg_wakeup_init(&mqtt->mgr);
    mqtt_api_init(mqtt);
    mqtt_account_init(mqtt);
    return mqtt;
}
