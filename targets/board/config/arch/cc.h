/*
 * lwIP's compiler and platform glue for this firmware. The Cortex-M33 and the host are both little
 * endian, and lwIP's defaults (stdint types, pointer-sized mem_ptr_t, printf formats from inttypes.h)
 * fit either word size.
 */
#pragma once

#include <stdint.h>
/* The C library's fd_set and struct timeval (sys/types.h brings sys/select.h in both the device's C
 * library and the host's), so the socket layer uses them instead of defining clashing ones of its own
 * (LWIP_TIMEVAL_PRIVATE 0 in lwipopts.h). */
#include <sys/types.h>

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

/* The stack's diagnostic lines go to the log (Debug, tag "LwipGlue"); its assertions end in the crash
 * routine with their message. Both come from the network port. */
void lwip_glue_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
__attribute__((noreturn)) void lwip_port_assert(const char* message);
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        lwip_glue_log x;      \
    } while(0)
#define LWIP_PLATFORM_ASSERT(x) lwip_port_assert(x)

#ifdef __cplusplus
}
#endif
