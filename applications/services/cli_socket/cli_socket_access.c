/* The access rule of the command line over TCP. */
#include "cli_socket_access.h"

#include "kelo_check.h"

CliSocketAccess cli_socket_access_check(const CliSocketPeer* peer, const ApiAccessSettings* settings) {
    kelo_check(peer);
    kelo_check(settings);
    /* Both halves are needed: a peer with a lease address that arrived on another interface, or a
       cable peer with some other address, falls through to the mode below. */
    if(peer->usb_lease && api_access_over_cable(peer->netif)) return CliSocketAccessPass;
    if(api_access_is_self(peer->netif, peer->address)) return CliSocketAccessPass;
    if(settings->mode == ApiAccessModeEnabled) return CliSocketAccessPass;
    if(settings->mode == ApiAccessModeKey) return CliSocketAccessAskKey;
    return CliSocketAccessRefuse;
}
