/*
 * Who may reach the command line over TCP: the rule of the HTTP API, with its access settings file.
 *
 * First rule that applies: a USB-network client (a lease address of the USB network's DHCP server,
 * arrived on the USB interface "EX") passes; 127.0.0.1 on the loop interface passes; mode 1 passes;
 * mode 2 asks for the access key; anything else is refused.
 *
 * The settings are the web server's (api_access.h): mode and key are read at each connection with its
 * reader, and the file is never written (a missing file stays missing).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "api_access.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SOCKET_KEY_TIMEOUT_MS 10000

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

CliSocketAccess cli_socket_access_check(const CliSocketPeer* peer, const ApiAccessSettings* settings);

#ifdef __cplusplus
}
#endif
