/* The HTTP API's access settings file, the key rule and the key comparison. */
#include "api_access.h"

#include <string.h>

#include "json_config.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "storage.h"

/* Gives the tests behind access to the HTTP API: where a connection came from, whether a presented
   key fits, and which mode and key the settings file yields. The origin tests compare exactly two
   letters, because the interface name comes without a terminator. The loader applies the same key
   rule that callers can use themselves, so settings that come out in key mode hold a key of 4 to
   10 digits. Nothing is kept between calls. */
static bool api_access_arrived_on(const char netif[2], const char* name) {
    return netif[0] == name[0] && netif[1] == name[1];
}

bool api_access_over_cable(const char netif[2]) {
    kelo_check(netif);
    return api_access_arrived_on(netif, API_ACCESS_USB_NETIF_NAME);
}

bool api_access_is_self(const char netif[2], uint32_t address) {
    kelo_check(netif);
    /* Network order puts the first octet at the lowest address, so the bytes read 127, 0, 0, 1
       whatever the CPU's byte order. */
    const uint8_t* bytes = (const uint8_t*)&address;
    return api_access_arrived_on(netif, API_ACCESS_LOOP_NETIF_NAME) && bytes[0] == 127 && bytes[1] == 0 &&
           bytes[2] == 0 && bytes[3] == 1;
}

bool api_access_key_is_valid(const char* key) {
    kelo_check(key);
    size_t length = strlen(key);
    if(length < 4 || length > API_ACCESS_KEY_MAX) return false;
    for(size_t i = 0; i < length; i++) {
        if(key[i] < '0' || key[i] > '9') return false;
    }
    return true;
}

bool api_access_key_matches(const char* stored, const char* answer, size_t length) {
    kelo_check(stored);
    kelo_check(answer || length == 0);
    size_t stored_length = strlen(stored);
    /* Without the first test an empty answer would equal an empty stored key: the loop would run
       zero times and report a match. */
    if(stored_length == 0 || stored_length != length) return false;
    uint8_t difference = 0;
    for(size_t i = 0; i < length; i++) {
        difference |= (uint8_t)(stored[i] ^ answer[i]);
    }
    return difference == 0;
}

void api_access_settings_load(ApiAccessSettings* settings, bool owner) {
    kelo_check(settings);
    memset(settings, 0, sizeof(*settings));

    if(!owner) {
        /* Opening creates a missing file, and the file is the web server's to create. */
        Storage* storage = kelo_record_open(RECORD_STORAGE);
        bool exists = storage_file_exists(storage, API_ACCESS_PATH);
        kelo_record_close(RECORD_STORAGE);
        if(!exists) return;
    }

    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, owner ? API_ACCESS_OWN_PATH : API_ACCESS_PATH) == JsonConfigStatusError) {
        json_config_discard(config);
        return;
    }
    int mode = ApiAccessModeDisabled;
    const int mode_default = ApiAccessModeDisabled;
    json_config_read_int(config, "access_mode", &mode, owner ? &mode_default : NULL);
    KeloString* key = kelo_string_alloc();
    json_config_read_str(config, "access_key", key, NULL);
    if(owner) {
        json_config_free(config);
    } else {
        json_config_discard(config);
    }

    /* The range is tested before the cast, which would otherwise turn 258 into 2, the key mode.
       Values from 3 to 255 pass through unchanged. */
    settings->mode = (mode >= 0 && mode <= 0xFF) ? (uint8_t)mode : ApiAccessModeDisabled;
    /* A longer key can never be valid: it reads as none. */
    if(kelo_string_size(key) <= API_ACCESS_KEY_MAX) strcpy(settings->key, kelo_string_get_cstr(key));
    kelo_string_free(key);
    if(settings->mode == ApiAccessModeKey && !api_access_key_is_valid(settings->key)) {
        settings->mode = ApiAccessModeDisabled;
    }
}
