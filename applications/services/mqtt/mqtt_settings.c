/* The settings file (profile and custom URL) and the saved state (the account link). */
#include <stdio.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_random.h"
#include "kelo_log.h"
#include "mqtt_i.h"
#include "setting_provider.h"

// Describes the fields of two structs in static tables and hands each table's root to the setting
// provider, with one path per struct, to load and save them. The settings are simply read and
// written. The saved state is also checked after loading, and if a part is missing it is reset,
// given a random client id and written back. The URL check accepts an empty string or one that
// starts with either MQTT scheme, so an unset custom URL passes too.
static bool mqtt_settings_is_url(const SettingProviderSetting* setting, const char* value) {
    (void)setting;
    return value[0] == '\0' || strncmp(value, "mqtts://", 8) == 0 || strncmp(value, "mqtt://", 7) == 0;
}

// clang-format off
static const char* const mqtt_settings_profile_names[] = {"development", "production", "local", "custom"};
static const uint8_t mqtt_settings_profile_default = MqttProfileIdDevelopment;
// The value is described as one byte wide, which has to agree with both the default above and the
// profile_id field. The name array needs an entry for each value below MqttProfileIdMax, so a new
// profile needs a new name.
static const SettingProviderEnumInterface mqtt_settings_profile_interface = {
    mqtt_settings_profile_names, MqttProfileIdMax, sizeof(uint8_t), &mqtt_settings_profile_default};
static const SettingProviderStringInterface mqtt_settings_url_interface = {
    mqtt_settings_is_url, "", MQTT_CUSTOM_URL_SIZE};
static const SettingProviderSetting mqtt_settings_v1_settings[] = {
    {"profile", &mqtt_settings_profile_interface, NULL, offsetof(MqttSettings, profile_id), SettingProviderSettingTypeEnum},
    {"custom_url", &mqtt_settings_url_interface, NULL, offsetof(MqttSettings, custom_url), SettingProviderSettingTypeString},
};
static const SettingProviderStructInterface mqtt_settings_v1_interface = {
    NULL, mqtt_settings_v1_settings, sizeof(mqtt_settings_v1_settings) / sizeof(mqtt_settings_v1_settings[0])};
static const SettingProviderSetting mqtt_settings_root = {NULL, &mqtt_settings_v1_interface, NULL, 0, SettingProviderSettingTypeStruct};

// Shared by four fields, the email among them, so each of these must have room for MQTT_ID_SIZE
// bytes. No check function is set here; mqtt_saved_state_is_valid judges the content later.
static const SettingProviderStringInterface mqtt_state_id_interface = {NULL, "", MQTT_ID_SIZE};
static const SettingProviderStringInterface mqtt_state_token_interface = {NULL, "", MQTT_TOKEN_SIZE};
static const SettingProviderSetting mqtt_state_v1_settings[] = {
    {"client_id", &mqtt_state_id_interface, NULL, offsetof(MqttSavedState, client_id), SettingProviderSettingTypeString},
    {"session_id", &mqtt_state_id_interface, NULL, offsetof(MqttSavedState, session_id), SettingProviderSettingTypeString},
    {"user_id", &mqtt_state_id_interface, NULL, offsetof(MqttSavedState, user_id), SettingProviderSettingTypeString},
    {"email", &mqtt_state_id_interface, NULL, offsetof(MqttSavedState, email), SettingProviderSettingTypeString},
    {"token", &mqtt_state_token_interface, NULL, offsetof(MqttSavedState, token), SettingProviderSettingTypeString},
};
static const SettingProviderStructInterface mqtt_state_v1_interface = {
    NULL, mqtt_state_v1_settings, sizeof(mqtt_state_v1_settings) / sizeof(mqtt_state_v1_settings[0])};
static const SettingProviderSetting mqtt_state_root = {NULL, &mqtt_state_v1_interface, NULL, 0, SettingProviderSettingTypeStruct};
// clang-format on

bool mqtt_settings_load(MqttSettings* settings) {
    kelo_check(settings);
    return setting_provider_load_file(MQTT_SETTINGS_PATH, MQTT_FILES_VERSION, &mqtt_settings_root, settings);
}

bool mqtt_settings_save(const MqttSettings* settings) {
    kelo_check(settings);
    // Path, version and root must stay the same as in mqtt_settings_load, or what is written here
    // is not what gets read back.
    return setting_provider_save_file(MQTT_SETTINGS_PATH, MQTT_FILES_VERSION, &mqtt_settings_root, settings);
}

bool mqtt_saved_state_load(MqttSavedState* state) {
    kelo_check(state);
    return setting_provider_load_file(MQTT_STATE_PATH, MQTT_FILES_VERSION, &mqtt_state_root, state);
}

bool mqtt_saved_state_save(const MqttSavedState* state) {
    kelo_check(state);
    return setting_provider_save_file(MQTT_STATE_PATH, MQTT_FILES_VERSION, &mqtt_state_root, state);
}

bool mqtt_saved_state_reset(MqttSavedState* state) {
    kelo_check(state);
    SettingProvider* provider = setting_provider_alloc(MQTT_STATE_PATH, MQTT_FILES_VERSION, NULL, 0);
    bool reset = setting_provider_reset(provider, &mqtt_state_root, state);
    setting_provider_free(provider);
    return reset;
}

// A link counts only when it is complete. A state with a client id but an empty token, for
// example, is invalid, and mqtt_load_saved_state then replaces that client id as well.
bool mqtt_saved_state_is_valid(const MqttSavedState* state) {
    kelo_check(state);
    return state->client_id[0] && mqtt_is_valid_session_id(state->session_id) && state->user_id[0] && state->email[0] &&
           state->token[0];
}

void mqtt_format_client_id(const uint8_t random[8], char* out, size_t size) {
    // The bytes are joined lowest first: 01 02 03 04 gives 0x04030201. The casts come before the
    // shifts because a byte promoted to int could overflow when shifted by 24.
    unsigned long w0 = (unsigned long)random[0] | (unsigned long)random[1] << 8 | (unsigned long)random[2] << 16 |
                       (unsigned long)random[3] << 24;
    unsigned long w1 = (unsigned long)random[4] | (unsigned long)random[5] << 8 | (unsigned long)random[6] << 16 |
                       (unsigned long)random[7] << 24;
    // The zero padding fixes the length at 8 + 16 = 24 characters, so out needs 25 bytes; snprintf
    // cuts the id short in a smaller buffer.
    snprintf(out, size, "davodav-%08lx%08lx", w0, w1);
}

void mqtt_reset_saved_state(Mqtt* mqtt) {
    kelo_check(mqtt);
    mqtt_saved_state_reset(&mqtt->saved_state);
    uint8_t random[8];
    kelo_hal_random_fill_buf(random, sizeof(random));
    // The id is set after the reset, which works on the same struct, and before the save, so that
    // the file receives it.
    mqtt_format_client_id(random, mqtt->saved_state.client_id, sizeof(mqtt->saved_state.client_id));
    if(!mqtt_saved_state_save(&mqtt->saved_state)) {
        kelo_log_print_format(KeloLogLevelError, MQTT_TAG, "Saved state not written");
    }
}

void mqtt_load_saved_state(Mqtt* mqtt) {
    kelo_check(mqtt);
    mqtt_saved_state_load(&mqtt->saved_state);
    // The result of the load is not looked at: what the struct holds afterwards decides.
    if(!mqtt_saved_state_is_valid(&mqtt->saved_state)) {
        kelo_log_print_format(KeloLogLevelWarn, MQTT_TAG, "Saved state invalid, resetting");
        mqtt_reset_saved_state(mqtt);
    }
}
