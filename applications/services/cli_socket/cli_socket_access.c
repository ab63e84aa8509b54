/* The access rule of the command line over TCP. */
#include "cli_socket_access.h"

#include "kelo_check.h"

/* 127.0.0.1 in network order. */
static bool cli_socket_access_is_loopback(uint32_t address) {
    const uint8_t* bytes = (const uint8_t*)&address;
    return bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

static bool cli_socket_access_arrived_on(const CliSocketPeer* peer, const char* name) {
    return peer->netif[0] == name[0] && peer->netif[1] == name[1];
}

CliSocketAccess cli_socket_access_check(const CliSocketPeer* peer, const ApiAccessSettings* settings) {
    kelo_check(peer);
    kelo_check(settings);
    if(peer->usb_lease && cli_socket_access_arrived_on(peer, CLI_SOCKET_USB_NETIF_NAME)) {
        return CliSocketAccessPass;
    }
    if(cli_socket_access_is_loopback(peer->address) && cli_socket_access_arrived_on(peer, CLI_SOCKET_LOOP_NETIF_NAME)) {
        return CliSocketAccessPass;
    }
    if(settings->mode == ApiAccessModeEnabled) return CliSocketAccessPass;
    if(settings->mode == ApiAccessModeKey) return CliSocketAccessAskKey;
    return CliSocketAccessRefuse;
}
