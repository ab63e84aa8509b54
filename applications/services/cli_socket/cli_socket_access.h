/*
 * Who may reach the command line over TCP: the rule of the HTTP API, with its access settings file.
 *
 * First rule that applies: a USB-network client (a lease address of the USB network's DHCP server,
 * arrived on the USB interface "EX") passes; 127.0.0.1 on the loop interface passes; mode 1 passes;
 * mode 2 asks for the access key; anything else is refused.
 *
 * The settings are the web server's: mode and key are read at each connection and the file is never
 * written (a missing file stays missing).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SOCKET_ACCESS_PATH "/ext/apps_data/web_server/access.json"
#define CLI_SOCKET_ACCESS_KEY_MAX 10
/* The name of the USB network's interface. */
#define CLI_SOCKET_USB_NETIF_NAME "EX"
#define CLI_SOCKET_LOOP_NETIF_NAME "lo"
#define CLI_SOCKET_KEY_TIMEOUT_MS 10000

typedef enum {
    CliSocketAccessModeDisabled = 0,
    CliSocketAccessModeEnabled = 1,
    CliSocketAccessModeKey = 2,
} CliSocketAccessMode;

typedef struct {
    uint8_t mode;
    char key[CLI_SOCKET_ACCESS_KEY_MAX + 1]; /* empty when absent */
} CliSocketAccessSettings;

typedef struct {
    uint32_t address; /* IPv4 in network order, as the IP stack keeps it */
    char netif[2];    /* the name of the interface the connection arrived on */
    bool usb_lease;   /* the USB network's DHCP server hands out this address */
} CliSocketPeer;

typedef enum {
    CliSocketAccessPass = 0,
    CliSocketAccessAskKey = 1,
    CliSocketAccessRefuse = 2,
} CliSocketAccess;

CliSocketAccess cli_socket_access_check(const CliSocketPeer* peer, const CliSocketAccessSettings* settings);

/* 4 to 10 decimal digits. */
bool cli_socket_access_key_is_valid(const char* key);

/* The answer must equal the stored key exactly; no stored key matches nothing. */
bool cli_socket_access_key_matches(const CliSocketAccessSettings* settings, const char* answer, size_t length);

/* Mode 0 and no key when the file is missing or cannot be read; mode 2 with an invalid key is mode 0.
 * Opens record "storage". */
void cli_socket_access_settings_load(CliSocketAccessSettings* settings);

#ifdef __cplusplus
}
#endif
