/*
 * lwIP's compiler and platform glue for this firmware. The Cortex-M33 and the host are both little
 * endian, and lwIP's defaults (stdint types, pointer-sized mem_ptr_t, printf formats from inttypes.h)
 * fit either word size.
 */
#pragma once

#include <stdint.h>

#ifndef LITTLE_ENDIAN
#define LITTLE_ENDIAN 1234
#endif
#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif

/* errno values come from the C library, so socket callers and lwIP agree on them. */
#define LWIP_ERRNO_STDINCLUDE 1

#ifdef __cplusplus
extern "C" {
#endif

/* Random numbers for DHCP transaction ids, source ports, mDNS and ACD delays: the network port supplies
 * them from the hardware random generator. */
uint32_t lwip_port_rand(void);
#define LWIP_RAND() ((u32_t)lwip_port_rand())

#ifdef __cplusplus
}
#endif
