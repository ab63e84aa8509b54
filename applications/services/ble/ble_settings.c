/* The saved state of BLE: "/data/settings.json" of the service's folder, {"enabled": bool}. */
#include <stddef.h>
#include <string.h>

#include "ble_i.h"
#include "setting_provider.h"

#define BLE_SETTINGS_PATH "/data/settings.json"
#define BLE_SETTINGS_VERSION 1

static const SettingProviderBoolInterface ble_enabled_interface = {false};
/* The offset is taken in BleSettingsV1 but applied to the BleSettings object passed to load and
   save, so both layouts must agree on this field. */
static const SettingProviderSetting ble_settings_v1_settings[] = {
    {"enabled", &ble_enabled_interface, NULL, offsetof(BleSettingsV1, enabled), SettingProviderSettingTypeBool},
};
/* The last value is the number of entries in the array above and must grow with it. */
static const SettingProviderStructInterface ble_settings_v1_interface = {NULL, ble_settings_v1_settings, 1};
static const SettingProviderSetting ble_settings_root = {NULL, &ble_settings_v1_interface, NULL, 0,
                                                         SettingProviderSettingTypeStruct};

/* The target is zeroed first, so a field that loading does not fill reads as false or 0. */
void ble_settings_load(BleSettings* settings) {
    memset(settings, 0, sizeof(*settings));
    SettingProvider* provider = setting_provider_alloc(BLE_SETTINGS_PATH, BLE_SETTINGS_VERSION, NULL, 0);
    setting_provider_load(provider, &ble_settings_root, settings);
    setting_provider_free(provider);
}

/* The result is held in a local because the provider is freed before returning, on success and on
   failure alike. */
bool ble_settings_save(const BleSettings* settings) {
    SettingProvider* provider = setting_provider_alloc(BLE_SETTINGS_PATH, BLE_SETTINGS_VERSION, NULL, 0);
    bool saved = setting_provider_save(provider, &ble_settings_root, settings);
    setting_provider_free(provider);
    return saved;
}
