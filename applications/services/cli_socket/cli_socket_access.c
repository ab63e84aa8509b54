/* The access rule of the command line over TCP and the reading of the web server's access file. */
#include "cli_socket_access.h"

#include <string.h>

#include "json_config.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "storage.h"

/* 127.0.0.1 in network order. */
static bool cli_socket_access_is_loopback(uint32_t address) {
    const uint8_t* bytes = (const uint8_t*)&address;
    return bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

static bool cli_socket_access_arrived_on(const CliSocketPeer* peer, const char* name) {
    return peer->netif[0] == name[0] && peer->netif[1] == name[1];
}

CliSocketAccess cli_socket_access_check(const CliSocketPeer* peer, const CliSocketAccessSettings* settings) {
    kelo_check(peer);
    kelo_check(settings);
    if(peer->usb_lease && cli_socket_access_arrived_on(peer, CLI_SOCKET_USB_NETIF_NAME)) {
        return CliSocketAccessPass;
    }
    if(cli_socket_access_is_loopback(peer->address) && cli_socket_access_arrived_on(peer, CLI_SOCKET_LOOP_NETIF_NAME)) {
        return CliSocketAccessPass;
    }
    if(settings->mode == CliSocketAccessModeEnabled) return CliSocketAccessPass;
    if(settings->mode == CliSocketAccessModeKey) return CliSocketAccessAskKey;
    return CliSocketAccessRefuse;
}

bool cli_socket_access_key_is_valid(const char* key) {
    kelo_check(key);
    size_t length = strlen(key);
    if(length < 4 || length > CLI_SOCKET_ACCESS_KEY_MAX) return false;
    for(size_t i = 0; i < length; i++) {
        if(key[i] < '0' || key[i] > '9') return false;
    }
    return true;
}

bool cli_socket_access_key_matches(const CliSocketAccessSettings* settings, const char* answer, size_t length) {
    kelo_check(settings);
    kelo_check(answer);
    size_t stored = strlen(settings->key);
    if(stored == 0 || stored != length) return false;
    /* Every byte is compared, so the time taken does not tell how much of the key was right. */
    uint8_t difference = 0;
    for(size_t i = 0; i < length; i++) {
        difference |= (uint8_t)(settings->key[i] ^ answer[i]);
    }
    return difference == 0;
}

void cli_socket_access_settings_load(CliSocketAccessSettings* settings) {
    kelo_check(settings);
    memset(settings, 0, sizeof(*settings));

    /* Opening creates a missing file, and this file is the web server's to create. */
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    bool exists = storage_file_exists(storage, CLI_SOCKET_ACCESS_PATH);
    kelo_record_close(RECORD_STORAGE);
    if(!exists) return;

    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, CLI_SOCKET_ACCESS_PATH) == JsonConfigStatusError) {
        json_config_discard(config);
        return;
    }
    int mode = CliSocketAccessModeDisabled;
    json_config_read_int(config, "access_mode", &mode, NULL);
    KeloString* key = kelo_string_alloc();
    json_config_read_str(config, "access_key", key, NULL);
    json_config_discard(config);

    settings->mode = (mode >= 0 && mode <= 0xFF) ? (uint8_t)mode : CliSocketAccessModeDisabled;
    if(kelo_string_size(key) <= CLI_SOCKET_ACCESS_KEY_MAX) {
        strcpy(settings->key, kelo_string_get_cstr(key));
    }
    kelo_string_free(key);
    if(settings->mode == CliSocketAccessModeKey && !cli_socket_access_key_is_valid(settings->key)) {
        settings->mode = CliSocketAccessModeDisabled;
    }
}
