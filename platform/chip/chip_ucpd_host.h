/*
 * Host side of UCPD1: the far end of the USB Type-C port (a charger model, a test) attaches here.
 * Only platform/board, sim/ and tests/ include it.
 *
 * The far end presents a level on each CC line and exchanges messages with the UCPD on the line it
 * sits on. Its callbacks run on the simulated CPU under the chip lock, right when the UCPD has put a
 * message on the line; they must not call back into the UCPD there (answer later, from a host alarm).
 * The calls below may come from the simulated CPU (a task, an alarm) or from a host thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipUcpdHostOrderedSetSop = 0,
    ChipUcpdHostOrderedSetSop1 = 1,
    ChipUcpdHostOrderedSetSop2 = 2,
    ChipUcpdHostOrderedSetHardReset = 8,
    ChipUcpdHostOrderedSetOther = 9, /* a K-code sequence the far end does not know */
} ChipUcpdHostOrderedSet;

typedef struct {
    /* A message the UCPD sent: header and data bytes (the CRC was right); for a Hard Reset, no bytes. */
    void (*message)(ChipUcpdHostOrderedSet ordered_set, const uint8_t* data, size_t size, void* context);
} ChipUcpdHostPeer;

/* NULL detaches. */
void chip_ucpd_host_attach(const ChipUcpdHostPeer* peer, void* context);

/* The levels the far end presents on CC1 and CC2 (CHIP_UCPD_VSTATE_*: 0 open, 1 default USB,
 * 2 1.5 A, 3 3.0 A); the line carrying messages is the one with a level (CC1 when both have one). */
void chip_ucpd_host_set_cc(uint32_t cc1, uint32_t cc2);

/* A message on the line towards the UCPD: header and data bytes, with a good or a bad CRC. Dropped
 * when the UCPD does not listen (see chip_ucpd.h). */
void chip_ucpd_host_receive(ChipUcpdHostOrderedSet ordered_set, const uint8_t* data, size_t size, bool crc_ok);

/* Whether the UCPD would hear a message now (receiver on, the far end's line selected, bit rate). */
bool chip_ucpd_host_is_listening(void);

#ifdef __cplusplus
}
#endif
