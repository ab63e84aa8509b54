/*
 * The interface a TCP connection arrived on. A listener marked here binds each connection it accepts
 * to the interface its SYN came in on: the stack then takes that connection's segments only from
 * there and sends its replies out there, so the interface is a fact about the connection that a
 * source address alone cannot fake. Needs LWIP_TCP_PCB_NUM_EXT_ARGS.
 */
#pragma once

#include <stdbool.h>

#include "lwip/tcp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* With the core lock held (or in the IP thread), after the listener is made. */
void net_arrival_bind_accepted(struct tcp_pcb* listener);

/* The two letters of the interface the connection is bound to ("lo", "EX", ...); both 0 when it is
 * bound to none (or has gone). Core lock held. */
void net_arrival_name(const struct tcp_pcb* pcb, char name[2]);

#ifdef __cplusplus
}
#endif
