/* The firmware's hooks into lwIP (named in lwipopts.h); the network service defines them. */
#pragma once

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A connection's initial sequence number: a keyed hash of its addresses and ports plus a clock, so an
 * outsider can neither read the next one off the last nor guess it (the key is random, per start). */
u32_t network_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port);

#ifdef __cplusplus
}
#endif
