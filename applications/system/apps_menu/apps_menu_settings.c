/*
 * Loads and saves the menu's choice through constant tables that describe the settings struct to
 * the setting provider; both directions use the same root description, path and version, so they
 * cannot drift apart.
 */
#include "apps_menu_settings.h"

#include <stddef.h>

#include "kelo_check.h"
#include "setting_provider.h"

// clang-format off
static const SettingProviderStringInterface apps_menu_active_application_interface = {NULL, "", APPS_MENU_ACTIVE_APPLICATION_SIZE};

// A new field of the struct needs a row here, or it is neither loaded nor saved.
static const SettingProviderSetting apps_menu_v1_settings[] = {
    {"active_application", &apps_menu_active_application_interface, NULL, offsetof(AppsMenuSettingsV1, active_application), SettingProviderSettingTypeString},
};
static const SettingProviderStructInterface apps_menu_v1_interface = {
    NULL, apps_menu_v1_settings, sizeof(apps_menu_v1_settings) / sizeof(apps_menu_v1_settings[0])};
// Offset 0 and no name: the root stands for the whole struct.
static const SettingProviderSetting apps_menu_v1_settings_root = {NULL, &apps_menu_v1_interface, NULL, 0, SettingProviderSettingTypeStruct};
// clang-format on

bool apps_menu_settings_load(AppsMenuSettingsV1* settings) {
    kelo_check(settings);
    return setting_provider_load_file(APPS_MENU_SETTINGS_PATH, APPS_MENU_SETTINGS_VERSION, &apps_menu_v1_settings_root, settings);
}

bool apps_menu_settings_save(const AppsMenuSettingsV1* settings) {
    kelo_check(settings);
    return setting_provider_save_file(APPS_MENU_SETTINGS_PATH, APPS_MENU_SETTINGS_VERSION, &apps_menu_v1_settings_root, settings);
}
