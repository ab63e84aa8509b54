/* The saved network: "/data/settings.json" of the service's folder, the passphrase protected. */
#include <stdio.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "setting_provider.h"
#include "strint.h"
#include "wifi_i.h"
#include "wifi_secret.h"

#define WIFI_SETTINGS_PATH "/data/settings.json"
#define WIFI_SETTINGS_VERSION 1
#define WIFI_IPV6_TEXT "not implemented"

static bool wifi_passphrase_serialize(const SettingProviderSetting* setting, const void* value, KeloString* text) {
    (void)setting;
    const char* passphrase = value;
    // An empty passphrase is stored as empty text, not sealed. On loading it lacks the prefix, so
    // it takes the clear-text path and comes back empty.
    if(passphrase[0] == '\0') {
        kelo_string_set_str(text, "");
        return true;
    }
    // strnlen stops one byte short of the array, so a passphrase without a NUL is not read past
    // its end. A failed seal is passed on as false.
    return wifi_secret_seal(passphrase, strnlen(passphrase, WIFI_PASSPHRASE_SIZE - 1), text);
}

// Gives three results: clear text is copied, a sealed text is opened, and a sealed text that
// cannot be opened still returns true with an empty passphrase. False is left for clear text that
// is too long.
static bool wifi_passphrase_deserialize(const SettingProviderSetting* setting, const char* text, void* value) {
    (void)setting;
    char* passphrase = value;
    // Clears the whole array, so no bytes of a longer, earlier passphrase remain behind a shorter
    // one.
    memset(passphrase, 0, WIFI_PASSPHRASE_SIZE);
    if(!wifi_secret_is_sealed(text)) {
        /* A file from before the protection: taken as it is, written protected at the next save. */
        if(strlen(text) >= WIFI_PASSPHRASE_SIZE) return false;
        strcpy(passphrase, text);
        return true;
    }
    if(!wifi_secret_open(text, passphrase, WIFI_PASSPHRASE_SIZE)) {
        // wifi_secret_open can fail after it has written to the buffer, when the decrypted text
        // holds a NUL, so the array is cleared again.
        memset(passphrase, 0, WIFI_PASSPHRASE_SIZE);
        kelo_log_print_format(KeloLogLevelError, WIFI_TAG, "The saved passphrase cannot be read: it is left empty");
    }
    return true;
}

static bool wifi_ipv4_serialize(const SettingProviderSetting* setting, const void* value, KeloString* text) {
    (void)setting;
    const uint8_t* b = ((const WifiIpv4*)value)->bytes;
    kelo_string_printf(text, "%hhu.%hhu.%hhu.%hhu", b[0], b[1], b[2], b[3]);
    return true;
}

static bool wifi_ipv4_deserialize(const SettingProviderSetting* setting, const char* text, void* value) {
    (void)setting;
    WifiIpv4 address;
    // Parsed into a local first, so a text that is refused leaves the field as it was.
    if(!strint_to_ipv4(text, address.bytes)) return false;
    *(WifiIpv4*)value = address;
    return true;
}

/* IPv6 is carried but never applied: any text reads as zero. */
static bool wifi_ipv6_serialize(const SettingProviderSetting* setting, const void* value, KeloString* text) {
    (void)setting;
    (void)value;
    // The bytes in the struct are not looked at, so a non-zero IPv6 address does not survive a
    // save and a load.
    kelo_string_set_str(text, WIFI_IPV6_TEXT);
    return true;
}

static bool wifi_ipv6_deserialize(const SettingProviderSetting* setting, const char* text, void* value) {
    (void)setting;
    (void)text;
    memset(value, 0, sizeof(WifiIpv6));
    return true;
}

// These names are the text used in the settings file; renaming one changes what existing files
// mean. The count 8 is written out again in wifi_security_interface and has to follow any change
// here.
static const char* const wifi_security_names[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported"};
static const char* const wifi_management_names[] = {"static", "dhcp"};
static const char* const wifi_type_names[] = {"v4", "v6"};
// The defaults are objects of their own because the interfaces below take their addresses.
// Together they describe an open network with DHCP over IPv4.
static const uint8_t wifi_security_default = WifiSecurityModeOpen;
static const uint8_t wifi_management_default = WifiIpManagementDynamic;
static const uint8_t wifi_type_default = WifiIpTypeV4;
static const char wifi_passphrase_default[WIFI_PASSPHRASE_SIZE] = "";
static const WifiIpv4 wifi_ipv4_default = {{0, 0, 0, 0}};
static const WifiIpv6 wifi_ipv6_default = {{0}};

// clang-format off
static const SettingProviderStringInterface wifi_ssid_interface = {NULL, "", WIFI_SSID_SIZE};
// Ties the two passphrase functions to the default and the full array size. The position of the
// field is not given here but in the settings table.
static const SettingProviderCustomInterface wifi_passphrase_interface = {
    NULL, wifi_passphrase_serialize, wifi_passphrase_deserialize, wifi_passphrase_default, WIFI_PASSPHRASE_SIZE};
static const SettingProviderEnumInterface wifi_security_interface = {wifi_security_names, 8, 1, &wifi_security_default};
static const SettingProviderEnumInterface wifi_management_interface = {wifi_management_names, 2, 1, &wifi_management_default};
static const SettingProviderEnumInterface wifi_type_interface = {wifi_type_names, 2, 1, &wifi_type_default};
// One interface serves address, mask and gateway alike; the rows of wifi_ipv4_settings differ just
// in name and offset.
static const SettingProviderCustomInterface wifi_ipv4_interface = {
    NULL, wifi_ipv4_serialize, wifi_ipv4_deserialize, &wifi_ipv4_default, sizeof(WifiIpv4)};
static const SettingProviderCustomInterface wifi_ipv6_interface = {
    NULL, wifi_ipv6_serialize, wifi_ipv6_deserialize, &wifi_ipv6_default, sizeof(WifiIpv6)};

// Each row gives the name in the file, the interface that converts the value and the offset of the
// field. Offsets count from the struct the table describes, here WifiCredentials, and not from
// WifiSettings.
static const SettingProviderSetting wifi_credentials_settings[] = {
    {"ssid", &wifi_ssid_interface, NULL, offsetof(WifiCredentials, ssid), SettingProviderSettingTypeString},
    {"passphrase", &wifi_passphrase_interface, NULL, offsetof(WifiCredentials, passphrase), SettingProviderSettingTypeCustom},
    {"security", &wifi_security_interface, NULL, offsetof(WifiCredentials, security_mode), SettingProviderSettingTypeEnum},
};
// The number of rows is written by hand, here and in the struct interfaces below. A row added to a
// table without raising it lies outside the count.
static const SettingProviderStructInterface wifi_credentials_interface = {NULL, wifi_credentials_settings, 3};

static const SettingProviderSetting wifi_ipv4_settings[] = {
    {"address", &wifi_ipv4_interface, NULL, offsetof(WifiIpv4Settings, address), SettingProviderSettingTypeCustom},
    {"mask", &wifi_ipv4_interface, NULL, offsetof(WifiIpv4Settings, mask), SettingProviderSettingTypeCustom},
    {"gateway", &wifi_ipv4_interface, NULL, offsetof(WifiIpv4Settings, gateway), SettingProviderSettingTypeCustom},
};
static const SettingProviderStructInterface wifi_ipv4_settings_interface = {NULL, wifi_ipv4_settings, 3};

static const SettingProviderSetting wifi_ipv6_settings[] = {
    {"local", &wifi_ipv6_interface, NULL, offsetof(WifiIpv6Settings, local), SettingProviderSettingTypeCustom},
    {"global", &wifi_ipv6_interface, NULL, offsetof(WifiIpv6Settings, global), SettingProviderSettingTypeCustom},
    {"gateway", &wifi_ipv6_interface, NULL, offsetof(WifiIpv6Settings, gateway), SettingProviderSettingTypeCustom},
};
static const SettingProviderStructInterface wifi_ipv6_settings_interface = {NULL, wifi_ipv6_settings, 3};

// Both address families are listed whatever type holds; nothing in the table chooses between them.
static const SettingProviderSetting wifi_ip_config_settings[] = {
    {"management", &wifi_management_interface, NULL, offsetof(WifiIpConfig, mgmt), SettingProviderSettingTypeEnum},
    {"type", &wifi_type_interface, NULL, offsetof(WifiIpConfig, type), SettingProviderSettingTypeEnum},
    {"ipv4", &wifi_ipv4_settings_interface, NULL, offsetof(WifiIpConfig, ip4), SettingProviderSettingTypeStruct},
    {"ipv6", &wifi_ipv6_settings_interface, NULL, offsetof(WifiIpConfig, ip6), SettingProviderSettingTypeStruct},
};
static const SettingProviderStructInterface wifi_ip_config_interface = {NULL, wifi_ip_config_settings, 4};

static const SettingProviderSetting wifi_settings_v1_settings[] = {
    {"credentials", &wifi_credentials_interface, NULL, offsetof(WifiSettings, credentials), SettingProviderSettingTypeStruct},
    {"ip_config", &wifi_ip_config_interface, NULL, offsetof(WifiSettings, ip_config), SettingProviderSettingTypeStruct},
};
static const SettingProviderStructInterface wifi_settings_v1_interface = {NULL, wifi_settings_v1_settings, 2};
// The root has no name and offset 0, so it stands for the whole WifiSettings. Load, save and reset
// all go through it, so a field added to the tables reaches all three.
static const SettingProviderSetting wifi_settings_root = {NULL, &wifi_settings_v1_interface, NULL, 0, SettingProviderSettingTypeStruct};
// clang-format on

void wifi_settings_load(WifiSettings* settings) {
    // Gives a defined zero to bytes that no table row covers, such as padding between fields.
    memset(settings, 0, sizeof(*settings));
    // The provider lives for this one call. Load, save and reset each make their own with the same
    // path and version, so nothing is kept between calls.
    SettingProvider* provider = setting_provider_alloc(WIFI_SETTINGS_PATH, WIFI_SETTINGS_VERSION, NULL, 0);
    setting_provider_load(provider, &wifi_settings_root, settings);
    setting_provider_free(provider);
}

bool wifi_settings_save(const WifiSettings* settings) {
    SettingProvider* provider = setting_provider_alloc(WIFI_SETTINGS_PATH, WIFI_SETTINGS_VERSION, NULL, 0);
    // The result is held until the provider is freed, so a failed save releases it as well.
    bool saved = setting_provider_save(provider, &wifi_settings_root, settings);
    setting_provider_free(provider);
    return saved;
}

bool wifi_settings_reset(void) {
    SettingProvider* provider = setting_provider_alloc(WIFI_SETTINGS_PATH, WIFI_SETTINGS_VERSION, NULL, 0);
    // No WifiSettings is passed, so a copy that the caller loaded earlier keeps its old values and
    // has to be loaded again.
    bool reset = setting_provider_reset(provider, &wifi_settings_root, NULL);
    setting_provider_free(provider);
    return reset;
}
