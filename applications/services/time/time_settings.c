/* The settings file: keys, ranges and defaults. */
#include <stddef.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_string.h"
#include "setting_provider.h"
#include "time_i.h"

// Maps the time settings to their file through tables that give each field its key, place, default
// and check. Loading first fills the structure with defaults and then lets the settings provider
// read over them; saving walks the same tables in the other direction. The time zone takes a
// converter of its own, because the structure holds pointers that mean nothing in a file. The
// default zone is looked up before either use, since the tables refer to it by address.
#define TIME_DEFAULT_ZONE "Universal"

// Seconds, both ends included: 60 and 600 pass, 59 and 601 do not.
static bool time_settings_is_boot_delay(const SettingProviderSetting* setting, int value) {
    (void)setting;
    return value >= 60 && value <= 600;
}

// From two hours to two days, in seconds; the default of 10800 is three hours.
static bool time_settings_is_background_interval(const SettingProviderSetting* setting, int value) {
    (void)setting;
    return value >= 7200 && value <= 172800;
}

// From five minutes to one hour, in seconds.
static bool time_settings_is_retry_interval(const SettingProviderSetting* setting, int value) {
    (void)setting;
    return value >= 300 && value <= 3600;
}

/* The zone is stored by its name; a name the time-zone tables do not hold is invalid. */
static bool time_settings_zone_serialize(const SettingProviderSetting* setting, const void* value, KeloString* text) {
    (void)setting;
    const utz_zone_t* zone = value;
    // A zeroed zone has no name and cannot be written, so callers must pass a zone that came from
    // the tables.
    if(!zone->name) return false;
    kelo_string_set_str(text, zone->name);
    return true;
}

static bool time_settings_zone_deserialize(const SettingProviderSetting* setting, const char* text, void* value) {
    (void)setting;
    return utz_get_zone_by_name(text, value);
}

/* Filled from the tables before the first load or save (a zone holds pointers into them). */
static utz_zone_t time_settings_default_zone;

// clang-format off
static const SettingProviderBoolInterface time_settings_enabled_interface = {true};
// The size is that of the whole field with its terminator, so an address has at most 63
// characters.
static const SettingProviderStringInterface time_settings_server_interface = {
    NULL, TIME_DEFAULT_SERVER_ADDRESS, TIME_SERVER_ADDRESS_SIZE};
static const SettingProviderCustomInterface time_settings_zone_interface = {
    NULL, time_settings_zone_serialize, time_settings_zone_deserialize, &time_settings_default_zone,
    sizeof(utz_zone_t)};
// The numeric defaults here and in the two tables below are repeated in time_settings_default.
// Change both together, and keep them inside the ranges the checks accept.
static const SettingProviderIntInterface time_settings_boot_delay_interface = {time_settings_is_boot_delay, 300};
static const SettingProviderIntInterface time_settings_background_interface = {
    time_settings_is_background_interval, 10800};
static const SettingProviderIntInterface time_settings_retry_interface = {time_settings_is_retry_interval, 600};
// The position of a name is the stored enum value: "24h" is 0 and "12h" is 1. Reordering the names
// would swap the meaning of existing values.
static const char* const time_settings_format_names[] = {"24h", "12h"};
static const uint8_t time_settings_format_default = TimeSettingTimeFormat24h;
// The width given here must match the time_format field, which is one byte and not the size of the
// enum.
static const SettingProviderEnumInterface time_settings_format_interface = {
    time_settings_format_names, 2, sizeof(uint8_t), &time_settings_format_default};

// The keys are what existing files contain, so renaming one makes the stored value go unfound. The
// offsets belong to TimeSettingsV1, and each type must agree with the interface beside it.
static const SettingProviderSetting time_settings_v1_settings[] = {
    {"is_enabled", &time_settings_enabled_interface, NULL, offsetof(TimeSettingsV1, is_enabled), SettingProviderSettingTypeBool},
    {"server_address", &time_settings_server_interface, NULL, offsetof(TimeSettingsV1, server_address), SettingProviderSettingTypeString},
    {"timezone", &time_settings_zone_interface, NULL, offsetof(TimeSettingsV1, timezone), SettingProviderSettingTypeCustom},
    {"boot_delay", &time_settings_boot_delay_interface, NULL, offsetof(TimeSettingsV1, boot_delay), SettingProviderSettingTypeInt},
    {"background_sync_interval", &time_settings_background_interface, NULL, offsetof(TimeSettingsV1, background_sync_interval), SettingProviderSettingTypeInt},
    {"retry_sync_interval", &time_settings_retry_interface, NULL, offsetof(TimeSettingsV1, retry_sync_interval), SettingProviderSettingTypeInt},
    {"time_format", &time_settings_format_interface, NULL, offsetof(TimeSettingsV1, time_format), SettingProviderSettingTypeEnum},
};
static const SettingProviderStructInterface time_settings_v1_interface = {
    NULL, time_settings_v1_settings, sizeof(time_settings_v1_settings) / sizeof(time_settings_v1_settings[0])};
// The root has no key and offset 0: the settings structure itself is the top level.
static const SettingProviderSetting time_settings_root = {NULL, &time_settings_v1_interface, NULL, 0, SettingProviderSettingTypeStruct};
// clang-format on

static void time_settings_init_default_zone(void) {
    /* The same bytes every time, so a second thread doing it at once changes nothing. */
    if(time_settings_default_zone.name) return;
    // The name doubles as the mark that the zone is filled. Time-zone tables without this zone
    // stop the program here, as no usable default would exist.
    kelo_check(utz_get_zone_by_name(TIME_DEFAULT_ZONE, &time_settings_default_zone));
}

void time_settings_default(TimeSettings* settings) {
    kelo_check(settings);
    time_settings_init_default_zone();
    // Zeroing first also supplies the terminator of server_address, as strncpy below copies at
    // most 63 of its 64 bytes.
    memset(settings, 0, sizeof(*settings));
    settings->is_enabled = true;
    strncpy(settings->server_address, TIME_DEFAULT_SERVER_ADDRESS, sizeof(settings->server_address) - 1);
    settings->timezone = time_settings_default_zone;
    settings->boot_delay = 300;
    settings->background_sync_interval = 10800;
    settings->retry_sync_interval = 600;
    settings->time_format = TimeSettingTimeFormat24h;
}

void time_settings_load(TimeSettings* settings) {
    kelo_check(settings);
    time_settings_default(settings);
    SettingProvider* provider = setting_provider_alloc(TIME_SETTINGS_PATH, TIME_SETTINGS_VERSION, NULL, 0);
    // The load's result is not looked at: the defaults set above stand for whatever the provider
    // does not fill in.
    setting_provider_load(provider, &time_settings_root, settings);
    setting_provider_free(provider);
}

bool time_settings_save(const TimeSettings* settings) {
    kelo_check(settings);
    time_settings_init_default_zone();
    SettingProvider* provider = setting_provider_alloc(TIME_SETTINGS_PATH, TIME_SETTINGS_VERSION, NULL, 0);
    bool saved = setting_provider_save(provider, &time_settings_root, settings);
    setting_provider_free(provider);
    return saved;
}
