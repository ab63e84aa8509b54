/*
 * Ties the settings record to its file through tables: a root struct lists the two switches, each
 * with its key, default and place in the record. Load and save pass the same root to the setting
 * provider, so an entry added to the table is covered by both.
 */
#include "clock_settings.h"

#include <stddef.h>

#include "kelo_check.h"
#include "setting_provider.h"

// clang-format off
static const SettingProviderBoolInterface clock_settings_show_date_interface = {true};
static const SettingProviderBoolInterface clock_settings_show_seconds_interface = {false};

// Fields are found by offsetof, so their order in ClockSettingsV1 may change freely. Renaming a
// key makes older files lack it, and its default is then used.
static const SettingProviderSetting clock_settings_v1_settings[] = {
    {"show_date", &clock_settings_show_date_interface, NULL, offsetof(ClockSettingsV1, show_date), SettingProviderSettingTypeBool},
    {"show_seconds", &clock_settings_show_seconds_interface, NULL, offsetof(ClockSettingsV1, show_seconds), SettingProviderSettingTypeBool},
};
static const SettingProviderStructInterface clock_settings_v1_interface = {
    NULL, clock_settings_v1_settings, sizeof(clock_settings_v1_settings) / sizeof(clock_settings_v1_settings[0])};
static const SettingProviderSetting clock_settings_root = {NULL, &clock_settings_v1_interface, NULL, 0, SettingProviderSettingTypeStruct};
// clang-format on

bool clock_settings_load(ClockSettings* settings) {
    kelo_check(settings);
    return setting_provider_load_file(CLOCK_SETTINGS_PATH, CLOCK_SETTINGS_VERSION, &clock_settings_root, settings);
}

bool clock_settings_save(const ClockSettings* settings) {
    kelo_check(settings);
    return setting_provider_save_file(CLOCK_SETTINGS_PATH, CLOCK_SETTINGS_VERSION, &clock_settings_root, settings);
}
