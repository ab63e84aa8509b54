/*
 * A small DHCP server for one interface with a fixed table of leases (the USB network link).
 *
 * Each lease has its address and lease time; a client (by hardware address) keeps the lease it got for
 * as long as the server runs, and a lease with an all-zero hardware address is free. DISCOVER is
 * answered with an OFFER of the client's lease or a free one; REQUEST with an ACK when the requested
 * (or current) address is the client's lease or a free one, else a NAK; RELEASE frees the client's
 * lease. Replies carry the server id, the lease time, the subnet mask and the domain, and the router and
 * DNS server only when they are not 0.0.0.0. Replies go to the broadcast address on the interface.
 * Anything else (not a request, a wrong length or magic, options running past the packet, no message
 * type) is dropped.
 *
 * start and stop run on the IP stack's thread or under its core lock.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwip/err.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DHCP_SERVER_PORT 67
#define DHCP_CLIENT_PORT 68

typedef struct {
    uint8_t mac[6]; /* filled by the server; all zero while free */
    ip4_addr_t addr;
    uint32_t lease; /* seconds */
} DhcpServerEntry;

typedef struct {
    struct netif* netif;
    ip4_addr_t router; /* 0.0.0.0: none offered */
    uint16_t port;     /* 67 */
    ip4_addr_t dns;    /* 0.0.0.0: none offered */
    const char* domain;
    int num_entry;
    DhcpServerEntry* entries;
} DhcpServerConfig;

/* Binds the server's port on the interface; ERR_MEM or the bind's error when that fails. The
 * configuration must stay valid until stop. */
err_t dhcp_server_start(DhcpServerConfig* config);
void dhcp_server_stop(void);

/* One request packet (the UDP payload) against the configuration: the reply's length in reply (0: no
 * reply). server_addr is the address the server answers from. */
size_t dhcp_server_process(DhcpServerConfig* config, const ip4_addr_t* server_addr, const uint8_t* request, size_t size,
                           uint8_t* reply, size_t capacity);

#define DHCP_SERVER_REPLY_MAX 548

#ifdef __cplusplus
}
#endif
