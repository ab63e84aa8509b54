/* Requests from other threads, topics and scopes, subscriptions, publishing, dispatch and getters. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "mqtt_i.h"

/* Entries are placed by enum value, so their order here does not matter. The value type decides
   which field of the raw property is used, and the typed getters check it. */
const MqttPropertyDesc mqtt_property_desc_table[MqttPropertyTypeMax] = {
    [MqttPropertyTypeExpiryInterval] = {MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, MqttPropertyValueTypeInteger},
    [MqttPropertyTypeResponseTopic] = {MQTT_PROP_RESPONSE_TOPIC, MqttPropertyValueTypeString},
    [MqttPropertyTypeCorrelationData] = {MQTT_PROP_CORRELATION_DATA, MqttPropertyValueTypeString},
};

void mqtt_publish_event(Mqtt* mqtt, MqttEvent* event) {
    kelo_pubsub_publish(mqtt->event_pubsub, event);
}

/* ---- topics and scopes ---- */

void mqtt_make_topic_path(const Mqtt* mqtt, MqttScope scope, const char* direction, const char* topic,
                          KeloString* out) {
    kelo_check(mqtt && scope < MqttScopeMax && direction && topic && out);
    const char* prefix = scope == MqttScopeDevice ? "devices" : "sessions";
    /* For serial SN1, direction "up" and topic "link/request" the device scope gives
       "devices/SN1/up/v1/link/request". The session scope takes its id from the saved state, so
       paths change as soon as that state does. */
    const char* id =
        scope == MqttScopeDevice ? kelo_string_get_cstr(mqtt->device_serial) : mqtt->saved_state.session_id;
    kelo_string_printf(out, "%s/%s/%s/%s/%s", prefix, id, direction, "v1", topic);
}

/* Each scope belongs to exactly one status. Linking therefore swaps the usable topics: a linked
   device can no longer publish or subscribe in the device scope. */
bool mqtt_is_valid_scope_for_current_status(const Mqtt* mqtt, MqttScope scope) {
    kelo_check(mqtt && scope < MqttScopeMax);
    if(scope == MqttScopeDevice) return mqtt->status == MqttStatusConnectedNotLinked;
    return mqtt->status == MqttStatusConnectedLinked;
}

struct mg_str mqtt_connection_trim_topic(struct mg_str topic) {
    struct mg_str name;
    /* "devices/SN1/down/v1/link/otp" yields "link/otp", the form in which subscriptions keep their
       topic. */
    if(mg_mqtt_match(topic, mg_str("*/*/down/v1/#"), &name)) return name;
    kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "Malformed topic path");
    return topic;
}

/* Code points a broker may take for a malformed packet: NUL, the controls, surrogates and the
 * non-characters. */
static bool mqtt_is_refused_code_point(uint32_t cp) {
    /* The mask test catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE,
       and so is 0x1FFFE & 0xFFFE. The upper bound is needed because a four-byte sequence can
       encode values up to 0x1FFFFF. */
    return cp <= 0x1Fu || (cp >= 0x7Fu && cp <= 0x9Fu) || (cp >= 0xD800u && cp <= 0xDFFFu) ||
           (cp >= 0xFDD0u && cp <= 0xFDEFu) || (cp & 0xFFFEu) == 0xFFFEu || cp > 0x10FFFFu;
}

/* Decodes the text one code point at a time and stops at the first bad one. Empty text passes, so
   callers that need a name check the length themselves. */
bool mqtt_is_valid_topic_text(struct mg_str text) {
    /* Smallest code point that needs a sequence of each length, indexed by that length. It refuses
       overlong forms: C0 AF decodes to 0x2F, which is below 0x80. */
    static const uint32_t shortest[5] = {0, 0, 0x80u, 0x800u, 0x10000u};
    const unsigned char* s = (const unsigned char*)text.buf;
    for(size_t i = 0; i < text.len;) {
        const unsigned char lead = s[i];
        /* The high bits of the lead byte give the sequence length. A stray continuation byte (0x80
           to 0xBF) or a lead from 0xF8 up gives 0 and is refused. */
        const size_t size = lead < 0x80u            ? 1
                            : (lead & 0xE0u) == 0xC0u ? 2
                            : (lead & 0xF0u) == 0xE0u ? 3
                            : (lead & 0xF8u) == 0xF0u ? 4
                                                      : 0;
        /* i is below text.len here, so the subtraction cannot wrap, and a sequence cut off by the
           end of the text is refused before its bytes are read. */
        if(size == 0 || size > text.len - i) return false;
        /* The shift leaves just the payload bits of the lead: 0x1F, 0x0F or 0x07 for two, three or
           four bytes. E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC. */
        uint32_t cp = size == 1 ? lead : lead & (0x7Fu >> size);
        for(size_t k = 1; k < size; k++) {
            if((s[i + k] & 0xC0u) != 0x80u) return false;
            cp = cp << 6 | (s[i + k] & 0x3Fu);
        }
        if(cp < shortest[size] || mqtt_is_refused_code_point(cp) || cp == '+' || cp == '#') return false;
        i += size;
    }
    return true;
}

/* A slash would split the id into two topic levels, and the "*" in the topic patterns stands for
   one. The length limit leaves room for the terminator in the saved state. The argument must not
   be NULL. */
bool mqtt_is_valid_session_id(const char* session_id) {
    const size_t length = strlen(session_id);
    return length > 0 && length < MQTT_ID_SIZE && !strchr(session_id, '/') &&
           mqtt_is_valid_topic_text(mg_str_n(session_id, length));
}

/* On success the name points into the given topic, so it lives no longer than the message. The
   text check covers the whole topic, including the session id part that is cut off. A value
   outside the session pattern is still accepted whole if it is usable, with an error logged. The
   name limit works out as 65535 - 16 - 64 = 65455 bytes. */
bool mqtt_message_trim_response_topic(struct mg_str topic, struct mg_str* name) {
    const bool is_matched = mg_mqtt_match(topic, mg_str("sessions/*/up/v1/#"), name);
    if(!is_matched) *name = topic;
    /* The broker closes the connection on a PUBLISH to a name MQTT refuses. */
    if(name->len == 0 || name->len > MQTT_RESPONSE_TOPIC_NAME_MAX || !mqtt_is_valid_topic_text(topic)) {
        kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "Unusable response topic");
        return false;
    }
    if(!is_matched) kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "Malformed response topic");
    return true;
}

/* ---- subscriptions ---- */

static MqttSubscription* mqtt_subscription_alloc(MqttScope scope, MqttQos qos, const char* topic,
                                                 MqttSubscriptionCallback callback, void* context) {
    /* calloc leaves next as NULL, which marks the end of the list once the entry is appended. prev
       is set by mqtt_subscribe_internal. */
    MqttSubscription* s = calloc(1, sizeof(MqttSubscription));
    s->topic = kelo_string_alloc_set_str(topic);
    s->scope = (uint8_t)scope;
    s->qos = (uint8_t)qos;
    s->callback = callback;
    s->callback_context = context;
    return s;
}

static void mqtt_subscription_free(MqttSubscription* s) {
    kelo_string_free(s->topic);
    free(s);
}

void mqtt_subscription_activate(Mqtt* mqtt, MqttSubscription* s) {
    /* Returning here is not an error: the entry stays in the list and can be activated when a
       connection reaches the status its scope needs. */
    if(!mqtt->conn || !mqtt_is_valid_scope_for_current_status(mqtt, s->scope)) return;
    KeloString* path = kelo_string_alloc();
    mqtt_make_topic_path(mqtt, s->scope, "down", kelo_string_get_cstr(s->topic), path);
    kelo_log_print_format(KeloLogLevelDebug, MQTT_TAG, "Subscribing to %s", kelo_string_get_cstr(path));
    struct mg_mqtt_opts opts = {.topic = mg_str(kelo_string_get_cstr(path)), .qos = s->qos};
    mg_mqtt_sub(mqtt->conn, &opts);
    kelo_string_free(path);
}

/* Appends to the list, then subscribes at once if the connection allows it. The returned pointer
   is the list entry itself; the list owns it until mqtt_unsubscribe_internal frees it. */
MqttSubscription* mqtt_subscribe_internal(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic,
                                          MqttSubscriptionCallback callback, void* context) {
    kelo_check(mqtt && scope < MqttScopeMax && qos < MqttQosMax && topic && callback);
    MqttSubscription* s = mqtt_subscription_alloc(scope, qos, topic, callback, context);
    /* The first entry's prev points to the last one, so appending needs no walk. With A, B and C,
       A.prev is C and C.next is NULL. The links are a ring only backwards; forward loops end at
       NULL. */
    if(!mqtt->subscriptions) {
        mqtt->subscriptions = s;
        s->prev = s;
    } else {
        MqttSubscription* last = mqtt->subscriptions->prev;
        last->next = s;
        s->prev = last;
        mqtt->subscriptions->prev = s;
    }
    mqtt_subscription_activate(mqtt, s);
    return s;
}

/* The entry must be in this list and must not be used afterwards. */
void mqtt_unsubscribe_internal(Mqtt* mqtt, MqttSubscription* s) {
    kelo_check(mqtt && s);
    MqttSubscription* first = mqtt->subscriptions;
    if(s == first) {
        /* The removed head's prev is the last entry, so the new head inherits it. With A and B,
           removing A leaves B.prev pointing to B, as a single entry needs. Removing the sole entry
           leaves the list NULL. */
        mqtt->subscriptions = s->next;
        if(s->next) s->next->prev = s->prev;
    } else {
        s->prev->next = s->next;
        if(s->next) {
            s->next->prev = s->prev;
        } else {
            /* The last entry was removed, so the head must point to the new last one, or the next
               append would write into freed memory. */
            first->prev = s->prev;
        }
    }
    /* The entry leaves the list before the connection is closed, so it is not among those the new
       connection renews. */
    mqtt_subscription_free(s);
    /* No UNSUBSCRIBE: the new connection renews the others. */
    mqtt_connection_close(mqtt, true);
}

/* ---- publishing ---- */

static void mqtt_property_to_raw(const MqttProperty* property, struct mg_mqtt_prop* raw) {
    kelo_check(property->type < MqttPropertyTypeMax);
    const MqttPropertyDesc* desc = &mqtt_property_desc_table[property->type];
    /* Zeroing leaves the fields that this value type does not use empty. */
    memset(raw, 0, sizeof(*raw));
    raw->id = desc->raw_id;
    if(desc->value_type == MqttPropertyValueTypeInteger) {
        raw->iv = (uint32_t)property->value.integer;
    } else {
        kelo_check(desc->value_type == MqttPropertyValueTypeString && property->value.string);
        /* The raw property refers to the caller's string, which must stay in place until the
           packet is built. Its length is taken up to the terminator, so a value cannot contain a
           zero byte. */
        raw->val = mg_str(property->value.string);
    }
}

/* False means nothing was queued, either for lack of a connection or because of the buffer limit.
   True means the message was handed to the connection, not that the broker has received it. */
bool mqtt_publish_unchecked(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic, const void* data,
                            size_t data_size, const MqttProperty* props, uint32_t props_count) {
    if(!mqtt->conn) return false;
    /* A slow link makes messages drop here instead of piling up in memory. The new message's size
       is not counted: with send.size at 51199, a message of any length still goes through. */
    if(mqtt->conn->send.size >= MQTT_SEND_BUFFER_LIMIT) {
        kelo_log_print_format(KeloLogLevelWarn, MQTT_TAG, "Dropping %u bytes from topic '%s'", (unsigned)data_size,
                              topic);
        return false;
    }
    KeloString* path = kelo_string_alloc();
    mqtt_make_topic_path(mqtt, scope, "up", topic, path);
    struct mg_mqtt_prop* raw = NULL;
    /* raw stays NULL when there are no properties, and num_props below is then 0 to match. */
    if(props && props_count) {
        raw = calloc(props_count, sizeof(*raw));
        for(uint32_t i = 0; i < props_count; i++) mqtt_property_to_raw(&props[i], &raw[i]);
    }
    struct mg_mqtt_opts opts = {
        .topic = mg_str(kelo_string_get_cstr(path)),
        .message = mg_str_n(data, data_size),
        .qos = (uint8_t)qos,
        .props = raw,
        .num_props = raw ? props_count : 0,
    };
    /* The topic and the property array are borrowed by opts, so both are freed only after this
       call. */
    mg_mqtt_pub(mqtt->conn, &opts);
    free(raw);
    kelo_string_free(path);
    return true;
}

bool mqtt_publish_internal(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic, const void* data,
                           size_t data_size, const MqttProperty* props, uint32_t props_count) {
    /* Wrong arguments fail the check, while a wrong status is an ordinary condition reported as
       false. Data must hold at least one byte, and props may be NULL only with a count of 0. */
    kelo_check(mqtt && topic && data && data_size > 0 && qos < MqttQosMax && (props || props_count == 0));
    if(!mqtt_is_valid_scope_for_current_status(mqtt, scope)) {
        kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "Unable to publish: scope: %d, status: %d", (int)scope,
                              (int)mqtt->status);
        return false;
    }
    return mqtt_publish_unchecked(mqtt, scope, qos, topic, data, data_size, props, props_count);
}

/* ---- dispatch ---- */

void mqtt_mqtt_msg_mg_event_handler(Mqtt* mqtt, const struct mg_mqtt_message* message) {
    struct mg_str name = mqtt_connection_trim_topic(message->topic);
    for(MqttSubscription* s = mqtt->subscriptions; s;) {
        /* A callback may not unsubscribe (that is a request), so the next link stays valid. */
        MqttSubscription* next = s->next;
        /* The length is compared first, so memcmp reads only bytes that both names have. */
        if(kelo_string_size(s->topic) == name.len && memcmp(kelo_string_get_cstr(s->topic), name.buf, name.len) == 0) {
            s->callback(message, s->callback_context);
        }
        s = next;
    }
    /* Payloads carry tokens and proxied bodies: only their size is logged. */
    kelo_log_print_format(KeloLogLevelTrace, MQTT_TAG, "MQTT MSG QOS%u %.*s : %u bytes", message->qos,
                          (int)message->topic.len, message->topic.buf, (unsigned)message->data.len);
}

/* ---- getters ---- */

const uint8_t* mqtt_message_get_data(const MqttMessage* message, size_t* data_size) {
    kelo_check(message);
    if(data_size) *data_size = message->data.len;
    return (const uint8_t*)message->data.buf;
}

bool mqtt_message_get_raw_property(const MqttMessage* message, uint8_t raw_id, struct mg_mqtt_prop* out) {
    struct mg_mqtt_prop prop;
    /* The offset returned for one property is where the next search starts, and 0 ends the list.
       If an id occurs twice, the first one is taken. */
    for(size_t ofs = mg_mqtt_next_prop(message, &prop, 0); ofs; ofs = mg_mqtt_next_prop(message, &prop, ofs)) {
        if(prop.id == raw_id) {
            *out = prop;
            return true;
        }
    }
    return false;
}

/* False covers a property that is absent, empty or unusable, and value keeps its old content then,
   because it is reset only after all the checks. */
bool mqtt_message_get_string_property(const MqttMessage* message, MqttPropertyType type, KeloString* value) {
    kelo_check(message && value && type < MqttPropertyTypeMax);
    const MqttPropertyDesc* desc = &mqtt_property_desc_table[type];
    kelo_check(desc->value_type == MqttPropertyValueTypeString);
    struct mg_mqtt_prop prop;
    if(!mqtt_message_get_raw_property(message, desc->raw_id, &prop) || prop.val.len == 0) return false;
    /* Correlation data travels as text: a value holding a zero byte would be cut short. */
    if(type == MqttPropertyTypeCorrelationData && memchr(prop.val.buf, '\0', prop.val.len)) {
        kelo_log_print_format(KeloLogLevelWarn, MQTT_TAG, "Binary correlation data not supported");
        return false;
    }
    struct mg_str text = prop.val;
    if(type == MqttPropertyTypeResponseTopic && !mqtt_message_trim_response_topic(prop.val, &text)) return false;
    kelo_string_reset(value);
    /* The property is a length and a pointer without a terminator, so it is copied byte by byte
       instead of as a C string. */
    for(size_t i = 0; i < text.len; i++) kelo_string_push_back(value, text.buf[i]);
    return true;
}

/* The result tells an absent property from one whose value is 0. value is not written on false. */
bool mqtt_message_get_integer_property(const MqttMessage* message, MqttPropertyType type, uint32_t* value) {
    kelo_check(message && value && type < MqttPropertyTypeMax);
    const MqttPropertyDesc* desc = &mqtt_property_desc_table[type];
    kelo_check(desc->value_type == MqttPropertyValueTypeInteger);
    struct mg_mqtt_prop prop;
    if(!mqtt_message_get_raw_property(message, desc->raw_id, &prop)) return false;
    *value = prop.iv;
    return true;
}

/* ---- handlers ---- */

static void mqtt_get_status_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    *data->get_status.status = (MqttStatus)mqtt->status;
}

static void mqtt_unlink_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    (void)data;
    mqtt_account_unlink_by_user(mqtt);
}

static void mqtt_request_pin_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    bool sent = mqtt_account_request_pin(mqtt);
    /* The caller may pass NULL when it does not want the result. */
    if(data->request_pin.is_success) *data->request_pin.is_success = sent;
}

static void mqtt_get_session_info_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    const MqttSavedState* state = &mqtt->saved_state;
    /* Each string is optional and is skipped when NULL, but is_valid must be given. */
    if(data->get_session_info.session_id) kelo_string_set_str(data->get_session_info.session_id, state->session_id);
    if(data->get_session_info.user_id) kelo_string_set_str(data->get_session_info.user_id, state->user_id);
    if(data->get_session_info.email) kelo_string_set_str(data->get_session_info.email, state->email);
    *data->get_session_info.is_valid = mqtt_saved_state_is_valid(state);
}

static void mqtt_get_profile_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    *data->get_profile.profile_id = (MqttProfileId)mqtt->settings.profile_id;
    /* With any other profile the caller's string is left as it was. */
    if(mqtt->settings.profile_id == MqttProfileIdCustom && data->get_profile.custom_url) {
        kelo_string_set_str(data->get_profile.custom_url, mqtt->settings.custom_url);
    }
}

static void mqtt_set_profile_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    mqtt->settings.profile_id = data->set_profile.profile_id;
    /* Choosing the custom profile without a URL keeps the one already stored, and choosing another
       profile does not erase it, so the user can switch back later. */
    if(data->set_profile.profile_id == MqttProfileIdCustom && data->set_profile.custom_url) {
        strncpy(mqtt->settings.custom_url, data->set_profile.custom_url, sizeof(mqtt->settings.custom_url) - 1);
        mqtt->settings.custom_url[sizeof(mqtt->settings.custom_url) - 1] = '\0';
    }
    /* A failed write is only logged: the new profile still applies until the settings are next
       loaded. */
    if(!mqtt_settings_save(&mqtt->settings)) {
        kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "Settings not written");
    }
    /* The server depends on the profile, so the current connection is dropped and a new one
       requested at once. */
    mqtt_connection_close(mqtt, true);
}

/* Requests from other threads publish in the session scope only, so they succeed only while the
   device is connected and linked. */
static void mqtt_publish_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    *data->publish.is_success =
        mqtt_publish_internal(mqtt, MqttScopeSession, data->publish.qos, data->publish.topic, data->publish.data,
                              data->publish.data_size, data->publish.props, data->publish.props_count);
}

/* Works in any status: without a linked connection the entry is just stored, and the caller still
   gets its pointer. */
static void mqtt_subscribe_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    *data->subscribe.subscription =
        mqtt_subscribe_internal(mqtt, MqttScopeSession, data->subscribe.qos, data->subscribe.topic,
                                data->subscribe.callback, data->subscribe.callback_context);
}

static void mqtt_unsubscribe_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    mqtt_unsubscribe_internal(mqtt, data->unsubscribe.subscription);
}

static void mqtt_wifi_state_api_message_handler(Mqtt* mqtt, const MqttApiMessageData* data) {
    /* Losing Wi-Fi only clears the flag; an existing connection is not closed here. */
    if(data->wifi_state.state != WifiStateConnected) {
        mqtt->is_wifi_up = false;
        return;
    }
    /* Opens only on the change from down to up and only without a connection, so repeated
       Connected reports do not start a second one. */
    if(!mqtt->is_wifi_up && !mqtt->conn) mqtt_connection_open(mqtt);
    mqtt->is_wifi_up = true;
}

/* Entries are placed by position, so their order must follow the values of MqttApiMessageType. A
   new request type needs its handler at the matching index. */
const MqttApiMessageHandler mqtt_api_message_handlers[MqttApiMessageTypeMax] = {
    mqtt_get_status_api_message_handler,  mqtt_unlink_api_message_handler,
    mqtt_request_pin_api_message_handler, mqtt_get_session_info_api_message_handler,
    mqtt_get_profile_api_message_handler, mqtt_set_profile_api_message_handler,
    mqtt_publish_api_message_handler,     mqtt_subscribe_api_message_handler,
    mqtt_unsubscribe_api_message_handler, mqtt_wifi_state_api_message_handler,
};

/* ---- the request path ---- */

static void mqtt_api_event_callback(struct mg_connection* c, int ev, void* ev_data) {
    /* The connection exists only to be woken, so its other events are ignored. */
    if(ev != MG_EV_WAKEUP) return;
    Mqtt* mqtt = c->fn_data;
    const struct mg_str* data = ev_data;
    kelo_check(data->len == sizeof(MqttApiMessage));
    MqttApiMessage message;
    /* Copying to a local gives the structure proper alignment, which the received bytes need not
       have. */
    memcpy(&message, data->buf, sizeof(message));
    kelo_check(message.type < MqttApiMessageTypeMax);
    mqtt_api_message_handlers[message.type](mqtt, &message.data);
    /* This must stay the last step. Once the flag is set, the caller may return, and the results,
       inputs and lock that the message points to may be gone. A NULL lock belongs to a request
       that nobody waits for. */
    if(message.lock) kelo_event_flag_set(message.lock, MQTT_API_DONE);
}

/* Must run before the first request, since mqtt_send_message addresses this connection by the
   stored id. */
void mqtt_api_init(Mqtt* mqtt) {
    struct mg_connection* c = mg_wakeup_conn(&mqtt->mgr, mqtt_api_event_callback, mqtt);
    mqtt->api_connection_id = c->id;
}

/* Hands the request to the service thread and blocks until its handler has run. Only the
   structure's bytes travel, and its pointers still lead to the caller's variables, which stay
   alive because of the wait. Calling it on the service thread, for example from a subscription
   callback, would wait forever, as that same thread has to set the flag. */
void mqtt_send_message(Mqtt* mqtt, MqttApiMessage* message) {
    kelo_check(mqtt && message);
    /* Each request gets its own flag, so threads calling at the same time cannot wake each other.
       It has to exist before the wakeup, because the handler may finish before the wait begins. */
    message->lock = kelo_event_flag_alloc();
    mg_wakeup(&mqtt->mgr, mqtt->api_connection_id, message, sizeof(*message));
    kelo_event_flag_wait(message->lock, MQTT_API_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->lock);
    message->lock = NULL;
}

/* ---- calls ---- */

MqttStatus mqtt_get_status(Mqtt* mqtt) {
    MqttStatus status = MqttStatusError;
    MqttApiMessage message = {.type = MqttApiMessageTypeGetStatus};
    message.data.get_status.status = &status;
    mqtt_send_message(mqtt, &message);
    return status;
}

/* True means the request left for the cloud. The PIN comes later, in an
   MqttEventTypeLinkPinReceived event. */
bool mqtt_request_link_pin(Mqtt* mqtt) {
    bool sent = false;
    MqttApiMessage message = {.type = MqttApiMessageTypeRequestPin};
    message.data.request_pin.is_success = &sent;
    mqtt_send_message(mqtt, &message);
    return sent;
}

/* On return the saved state has been reset and the Unlinked event published, both on the service
   thread. */
void mqtt_unlink(Mqtt* mqtt) {
    MqttApiMessage message = {.type = MqttApiMessageTypeUnlink};
    mqtt_send_message(mqtt, &message);
}

/* The caller sets the three strings, or NULL for those it does not want, and is_valid is filled
   in. */
void mqtt_get_session_info(Mqtt* mqtt, MqttSessionInfo* info) {
    kelo_check(info);
    MqttApiMessage message = {.type = MqttApiMessageTypeGetSessionInfo};
    message.data.get_session_info.session_id = info->session_id;
    message.data.get_session_info.user_id = info->user_id;
    message.data.get_session_info.email = info->email;
    message.data.get_session_info.is_valid = &info->is_valid;
    mqtt_send_message(mqtt, &message);
}

MqttProfileId mqtt_get_profile(Mqtt* mqtt, KeloString* custom_url) {
    MqttProfileId id = MqttProfileIdDevelopment;
    MqttApiMessage message = {.type = MqttApiMessageTypeGetProfile};
    message.data.get_profile.profile_id = &id;
    message.data.get_profile.custom_url = custom_url;
    mqtt_send_message(mqtt, &message);
    return id;
}

void mqtt_set_profile(Mqtt* mqtt, MqttProfileId profile_id, const char* custom_url) {
    /* The range is checked before the value is narrowed to a byte; otherwise 256 would turn into
       profile 0. */
    kelo_check(profile_id < MqttProfileIdMax);
    MqttApiMessage message = {.type = MqttApiMessageTypeSetProfile};
    message.data.set_profile.profile_id = (uint8_t)profile_id;
    message.data.set_profile.custom_url = custom_url;
    mqtt_send_message(mqtt, &message);
}

bool mqtt_publish_ex(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size,
                     const MqttProperty* props, uint32_t props_count) {
    /* The same rules are checked again in mqtt_publish_internal, but here a bad argument fails in
       the thread that made the call. data and props are only borrowed and may be reused after the
       return. */
    kelo_check(topic && data && data_size > 0 && qos < MqttQosMax && (props || props_count == 0));
    bool sent = false;
    MqttApiMessage message = {.type = MqttApiMessageTypePublish};
    message.data.publish.topic = topic;
    message.data.publish.data = data;
    message.data.publish.data_size = data_size;
    message.data.publish.props = props;
    message.data.publish.props_count = props_count;
    message.data.publish.qos = (uint8_t)qos;
    message.data.publish.is_success = &sent;
    mqtt_send_message(mqtt, &message);
    return sent;
}

bool mqtt_publish(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size) {
    return mqtt_publish_ex(mqtt, qos, topic, data, data_size, NULL, 0);
}

/* The callback runs on the service thread, so it must not use the blocking calls of this group,
   and context must stay valid until the subscription is removed. */
MqttSubscription* mqtt_subscribe(Mqtt* mqtt, MqttQos qos, const char* topic, MqttSubscriptionCallback callback,
                                 void* context) {
    kelo_check(topic && callback && qos < MqttQosMax);
    MqttSubscription* subscription = NULL;
    MqttApiMessage message = {.type = MqttApiMessageTypeSubscribe};
    message.data.subscribe.topic = topic;
    message.data.subscribe.callback = callback;
    message.data.subscribe.callback_context = context;
    message.data.subscribe.qos = (uint8_t)qos;
    message.data.subscribe.subscription = &subscription;
    mqtt_send_message(mqtt, &message);
    return subscription;
}

/* The removal runs on the thread that also dispatches messages, so once this returns the callback
   will not run again and its context may be freed. The pointer is invalid from then on. The
   connection is also restarted, which makes this a costly call. */
void mqtt_unsubscribe(Mqtt* mqtt, MqttSubscription* subscription) {
    kelo_check(subscription);
    MqttApiMessage message = {.type = MqttApiMessageTypeUnsubscribe};
    message.data.unsubscribe.subscription = subscription;
    mqtt_send_message(mqtt, &message);
}

/* Read directly, without a request to the service thread, so unlike the other getters it does not
   block. */
KeloPubSub* mqtt_get_pubsub(Mqtt* mqtt) {
    kelo_check(mqtt);
    return mqtt->event_pubsub;
}
