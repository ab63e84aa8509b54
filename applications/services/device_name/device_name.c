/*
 * Serves one stored text, the device name, from a single thread that takes requests from a
 * one-slot queue. The get and set functions put a message holding pointers to the caller's own
 * variables, then block on an event flag until the handler has filled them in. A set is validated,
 * saved, sent to the cloud and announced before its caller wakes. A new cloud link only raises an
 * atomic flag and tries to wake the thread, which then publishes the name itself. The settings are
 * touched by the service thread alone, so they need no lock.
 */
#include "device_name.h"

#include <cjson/cJSON.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "cjson_heap.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "mqtt.h"
#include "setting_provider.h"
#include "vantrel_app_tables.h"

#define TAG "DeviceName"

#define DEVICE_NAME_SETTINGS_PATH "/data/settings.json"
#define DEVICE_NAME_SETTINGS_VERSION 1
// The event flag bit that the service sets and the blocked caller waits for; both sides must use
// the same one.
#define DEVICE_NAME_ANSWERED 1U
#define DEVICE_NAME_MQTT_TOPIC "state"

typedef struct {
    char name[DEVICE_NAME_MAX_LENGTH + 1];
} DeviceNameSettingsV1;

typedef DeviceNameSettingsV1 DeviceNameSettings;

// The values index the handler table, and Count gives its size and the bound checked before
// dispatch. A new type goes before Count and needs a table entry, because the dispatch does not
// test for an empty one.
typedef enum {
    DeviceNameMessageTypeGetName = 0,
    DeviceNameMessageTypeSetName = 1,
    DeviceNameMessageTypeMqttPublish = 2,
    DeviceNameMessageTypeCount = 3,
} DeviceNameMessageType;

// Carries pointers, not text: they lead to variables of the caller, which stay alive because the
// caller blocks until it is answered.
typedef struct {
    KeloEventFlag* api_lock; /* NULL for the internal publish request */
    DeviceNameMessageType type;
    union {
        KeloString* get_name;
        struct {
            const char* name;
            DeviceNameError* error;
        } set_name;
    };
} DeviceNameMessage;

struct DeviceName {
    KeloEventLoop* event_loop;
    KeloMessageQueue* queue;
    KeloPubSub* pubsub;
    DeviceNameSettings settings;
    Mqtt* mqtt; /* NULL in builds without the cloud client */
    /* Set by the cloud client's thread when the link came up; the name is published once after the
     * next message the service thread takes. */
    atomic_bool is_publish_pending;
};

/* ---- validation ---- */

static bool device_name_char_is_allowed(char c) {
    // Letters and digits are compared as ASCII ranges, so the bytes of an accented UTF-8 letter
    // match nothing here or in the symbol list and are refused.
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminator of the list, so without the first test a NUL would count as
    // an allowed symbol.
    return c != '\0' && strchr(" !()-_=+;:,.?'|@#$%^&*[]{}/\\\"<>", c) != NULL;
}

DeviceNameError device_name_validate(const char* name) {
    kelo_check(name);
    // Looks at no more than 21 bytes, enough to tell an allowed length from an excessive one: a
    // 500-character text yields 21 and is reported as too long, while one of exactly 20 passes.
    size_t length = strnlen(name, DEVICE_NAME_MAX_LENGTH + 1);
    if(length == 0) return DeviceNameErrorEmpty;
    if(length > DEVICE_NAME_MAX_LENGTH) return DeviceNameErrorTooLong;
    bool only_spaces = true;
    for(size_t i = 0; i < length; i++) {
        if(!device_name_char_is_allowed(name[i])) return DeviceNameErrorIllegalChar;
        if(name[i] != ' ') only_spaces = false;
    }
    // Reached only when each character is allowed, so three spaces give OnlySpaces, but three
    // spaces and a tab give IllegalChar.
    return only_spaces ? DeviceNameErrorOnlySpaces : DeviceNameErrorNone;
}

/* ---- settings ---- */

static bool device_name_setting_is_valid(const SettingProviderSetting* setting, const char* value) {
    (void)setting;
    // Gives the settings provider the same rule that a set request has to pass.
    return device_name_validate(value) == DeviceNameErrorNone;
}

// clang-format off
static const SettingProviderStringInterface device_name_name_interface = {
    device_name_setting_is_valid, DEVICE_NAME_DEFAULT, DEVICE_NAME_MAX_LENGTH + 1};
// Ties the key "name" to its field by offset, so the key, the field and the string interface have
// to change together.
static const SettingProviderSetting device_name_settings_v1_settings[] = {
    {"name", &device_name_name_interface, NULL, offsetof(DeviceNameSettingsV1, name), SettingProviderSettingTypeString},
};
static const SettingProviderStructInterface device_name_settings_v1_interface = {NULL, device_name_settings_v1_settings, 1};
static const SettingProviderSetting device_name_settings_root = {NULL, &device_name_settings_v1_interface, NULL, 0, SettingProviderSettingTypeStruct};
// clang-format on

static void device_name_settings_load(DeviceName* instance) {
    SettingProvider* provider =
        setting_provider_alloc(DEVICE_NAME_SETTINGS_PATH, DEVICE_NAME_SETTINGS_VERSION, NULL, 0);
    setting_provider_load(provider, &device_name_settings_root, &instance->settings);
    setting_provider_free(provider);
}

static bool device_name_settings_save(DeviceName* instance) {
    // Path and version must equal those used for loading, or a saved name would not be found again
    // at the next start.
    SettingProvider* provider =
        setting_provider_alloc(DEVICE_NAME_SETTINGS_PATH, DEVICE_NAME_SETTINGS_VERSION, NULL, 0);
    bool saved = setting_provider_save(provider, &device_name_settings_root, &instance->settings);
    setting_provider_free(provider);
    return saved;
}

/* ---- callers' side ---- */

static void device_name_request(DeviceName* instance, DeviceNameMessage* message) {
    // Blocks twice without a time limit: for the queue's slot, then for the answer. It must not
    // run on the service thread, for example from a subscriber of the name event, since that
    // thread would wait for itself.
    kelo_check(instance);
    message->api_lock = kelo_event_flag_alloc();
    kelo_check(kelo_message_queue_put(instance->queue, message, KeloWaitForever) == KeloStatusOk);
    kelo_event_flag_wait(message->api_lock, DEVICE_NAME_ANSWERED, KeloFlagWaitAny, KeloWaitForever);
    // The caller owns the flag and may free it here, because the service does not touch it after
    // setting it.
    kelo_event_flag_free(message->api_lock);
}

void device_name_get(DeviceName* device_name, KeloString* name) {
    kelo_check(name);
    DeviceNameMessage message = {.type = DeviceNameMessageTypeGetName, .get_name = name};
    device_name_request(device_name, &message);
}

DeviceNameError device_name_set(DeviceName* device_name, const char* name) {
    kelo_check(name);
    DeviceNameError error = DeviceNameErrorNone;
    // The handler writes the result through this pointer before the flag is set, so error is final
    // once the request returns.
    DeviceNameMessage message = {.type = DeviceNameMessageTypeSetName, .set_name = {name, &error}};
    device_name_request(device_name, &message);
    return error;
}

KeloPubSub* device_name_get_pubsub(DeviceName* device_name) {
    kelo_check(device_name);
    return device_name->pubsub;
}

/* ---- service side ---- */

/* Refused by the cloud client while not linked: linking publishes the current name anyway. */
static void device_name_mqtt_publish(DeviceName* instance) {
    if(!instance->mqtt) return;
    cjson_heap_install();
    cJSON* object = cJSON_CreateObject();
    // cJSON escapes the quotes and backslashes that a name may contain: a"b is sent as
    // {"name":"a\"b"}.
    cJSON_AddStringToObject(object, "name", instance->settings.name);
    char* text = cJSON_PrintUnformatted(object);
    cJSON_Delete(object);
    // Also covers a failed creation of the object, since cJSON passes a NULL object through and
    // prints nothing for it.
    kelo_check(text);
    // The length leaves out the terminating NUL; the default name gives {"name":"DAVO Dav"}, 19
    // bytes.
    mqtt_publish(instance->mqtt, MqttQosAtLeastOnce, DEVICE_NAME_MQTT_TOPIC, text, strlen(text));
    cJSON_free(text);
}

static void device_name_handle_get(DeviceName* instance, DeviceNameMessage* message) {
    kelo_string_set_str(message->get_name, instance->settings.name);
}

static void device_name_handle_set(DeviceName* instance, DeviceNameMessage* message) {
    // Validated again on the service side, so a caller need not have done it; a refused name
    // leaves the settings unchanged.
    DeviceNameError error = device_name_validate(message->set_name.name);
    if(error == DeviceNameErrorNone) {
        /* Copied as text: a name like "%s" is stored and shown as it is. */
        strncpy(instance->settings.name, message->set_name.name, DEVICE_NAME_MAX_LENGTH);
        // Needed for a name of exactly 20 characters, where strncpy fills its whole count and adds
        // no terminator.
        instance->settings.name[DEVICE_NAME_MAX_LENGTH] = '\0';
        // A failed save skips both the publication and the event, though the settings in memory
        // already hold the new name.
        if(!device_name_settings_save(instance)) {
            error = DeviceNameErrorSaveFailed;
        } else {
            kelo_log_print_format(KeloLogLevelInfo, TAG, "New name: %s", instance->settings.name);
            device_name_mqtt_publish(instance);
            DeviceNameEvent event = {.type = DeviceNameEventTypeNameChanged,
                                     .name_changed = {.name = instance->settings.name}};
            // Subscribers run here, before the caller of the set is answered, so a slow one delays
            // that caller and the requests behind it.
            kelo_pubsub_publish(instance->pubsub, &event);
        }
    }
    *message->set_name.error = error;
}

/* Only wakes the service: the pending flag, set before this was put, makes the publication. */
static void device_name_handle_mqtt_publish(DeviceName* instance, DeviceNameMessage* message) {
    (void)instance;
    (void)message;
}

typedef void (*DeviceNameHandler)(DeviceName* instance, DeviceNameMessage* message);

static const DeviceNameHandler device_name_handlers[DeviceNameMessageTypeCount] = {
    [DeviceNameMessageTypeGetName] = device_name_handle_get,
    [DeviceNameMessageTypeSetName] = device_name_handle_set,
    [DeviceNameMessageTypeMqttPublish] = device_name_handle_mqtt_publish,
};

static void device_name_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    DeviceName* instance = context;
    DeviceNameMessage message;
    // Takes one message per call without waiting, as the service thread must return to its event
    // loop.
    if(kelo_message_queue_get(instance->queue, &message, 0) != KeloStatusOk) return;
    kelo_check(message.type < DeviceNameMessageTypeCount);
    device_name_handlers[message.type](instance, &message);
    // Comes after the handler, as the last use of anything the caller owns: once woken, the caller
    // may free the flag and leave the function whose variables the message points to.
    if(message.api_lock) kelo_event_flag_set(message.api_lock, DEVICE_NAME_ANSWERED);
    // Reads and clears the flag in one step, so a link reported in between is not lost. Several
    // links before this point lead to a single publication.
    if(atomic_exchange(&instance->is_publish_pending, false)) device_name_mqtt_publish(instance);
}

/* The cloud client's thread, which this service's thread may be waiting for inside mqtt_publish: it
 * must never wait for the queue's one slot. The flag comes first, so whichever message is or will be
 * in the slot is followed by the publication. */
static void device_name_mqtt_event_callback(const void* message, void* context) {
    const MqttEvent* event = message;
    DeviceName* instance = context;
    if(event->type != MqttEventTypeStatusChanged || event->status_changed.status != MqttStatusConnectedLinked) return;
    atomic_store(&instance->is_publish_pending, true);
    DeviceNameMessage request = {.api_lock = NULL, .type = DeviceNameMessageTypeMqttPublish};
    KeloStatus status = kelo_message_queue_put(instance->queue, &request, 0);
    // A full queue is expected and harmless, since the message in it will bring the service past
    // the pending flag; another failure is a crash.
    kelo_check(status == KeloStatusOk || status == KeloStatusErrorResource);
}

int32_t device_name_srv(void* context) {
    (void)context;
    // Zeroed memory leaves mqtt NULL, which the publishing function tests when the build has no
    // cloud client.
    DeviceName* instance = calloc(1, sizeof(DeviceName));
    atomic_init(&instance->is_publish_pending, false);
    instance->event_loop = kelo_event_loop_alloc();
    instance->queue = kelo_message_queue_alloc(1, sizeof(DeviceNameMessage));
    instance->pubsub = kelo_pubsub_alloc();
    // Loaded before the queue is served and the record exists, so the first request already finds
    // a name.
    device_name_settings_load(instance);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Device name: %s", instance->settings.name);
    kelo_event_loop_subscribe_message_queue(instance->event_loop, instance->queue, KeloEventLoopEventIn,
                                            device_name_queue_callback, instance);
    /* The record comes after the cloud client's, so that client's users of the name find it in place.
     * Opening a record no service of this build creates would wait for ever. */
    if(vantrel_service_in_table(RECORD_MQTT)) {
        instance->mqtt = kelo_record_open(RECORD_MQTT);
        kelo_pubsub_subscribe(mqtt_get_pubsub(instance->mqtt), device_name_mqtt_event_callback, instance);
    }
    // Makes the service reachable, so queue, pubsub and settings have to be ready by now. Requests
    // put before the loop runs wait in the queue.
    kelo_record_create(RECORD_DEVICE_NAME, instance);
    kelo_event_loop_run(instance->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
