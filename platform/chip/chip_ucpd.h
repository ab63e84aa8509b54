/*
 * USB Type-C / Power Delivery interface UCPD1. See chip.h for the access contract.
 *
 * Model, for the sink role the firmware uses:
 * - Bus clock: with the UCPD1 clock off (RCC APB1ENR2) or the block held in reset, writes have no
 *   effect and reads give 0. CFG1's clock and timing fields keep their value while UCPDEN is set.
 * - Type-C detection: TYPEC_VSTATE_CCx shows the level the far end presents on CCx (0 nothing or
 *   vRa, 1 default USB, 2 1.5 A, 3 3.0 A) only with UCPDEN, analog sink mode (ANAMODE), CCENABLE for
 *   the line, the CCx pin (PA15, PB15) in analog mode and the dead-battery pull-downs released
 *   (PWR UCPDR.UCPD_DBDIS); otherwise 0. A detector that is not disabled (CCxTCDIS) raises TYPECEVTx
 *   when the state differs from what it last reported; enabling a line reports its first state.
 * - Line: messages are exchanged with the far end (chip_ucpd_host.h) on the CC line PHYCCSEL selects,
 *   and only at a bit rate of 270 to 330 kbit/s (HSI16 / 2^PSC_USBPDCLK / (2 (HBITCLKDIV + 1))).
 * - Receiving needs PHYRXEN and the ordered set enabled in RXORDSETEN: RXORDDET with RX_ORDSETR, the
 *   bytes (header and data, no CRC) through RXDR or the receive DMA request (RXDMAEN), RX_PAYSZR,
 *   then RXMSGEND, with RXERR for a bad CRC. A byte that finds RXDR full is lost (RXOVR). A Hard Reset
 *   (RXORDSETEN bit 3) raises RXHRSTDET.
 * - TXSEND sends TX_PAYSZR bytes with the ordered set of TX_ORDSETR. The bytes come through the
 *   transmit DMA request (TXDMAEN) at once; bytes still missing then abort the message (TXUND,
 *   TXMSGABT), otherwise TXMSGSENT. TXHRST sends a Hard Reset (HRSTSENT).
 * - Flags clear through ICR; a flag with its IMR bit raises the UCPD1 interrupt.
 * Leaves out: the source role, fast role swap, BIST, collisions and retries on the line, the timing
 * of bits (messages move at once), SOP' and SOP'' towards cables, the CRC peripheral.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CFG1;
    volatile uint32_t CFG2;
    volatile uint32_t CFG3;
    volatile uint32_t CR;
    volatile uint32_t IMR;
    volatile uint32_t SR;
    volatile uint32_t ICR;
    volatile uint32_t TX_ORDSETR;
    volatile uint32_t TX_PAYSZR;
    volatile uint32_t TXDR;
    volatile uint32_t RX_ORDSETR;
    volatile uint32_t RX_PAYSZR;
    volatile uint32_t RXDR;
    volatile uint32_t RX_ORDEXTR1;
    volatile uint32_t RX_ORDEXTR2;
} ChipUcpd;

#define CHIP_UCPD_CFG1_HBITCLKDIV (0x3Fu << 0)
#define CHIP_UCPD_CFG1_IFRGAP (0x1Fu << 6)
#define CHIP_UCPD_CFG1_TRANSWIN (0x1Fu << 11)
#define CHIP_UCPD_CFG1_PSC_USBPDCLK (7u << 17)
#define CHIP_UCPD_CFG1_RXORDSETEN (0x1FFu << 20)
#define CHIP_UCPD_CFG1_TXDMAEN (1u << 29)
#define CHIP_UCPD_CFG1_RXDMAEN (1u << 30)
#define CHIP_UCPD_CFG1_UCPDEN (1u << 31)
#define CHIP_UCPD_RXORDSET_SOP (1u << 0)
#define CHIP_UCPD_RXORDSET_HARD_RESET (1u << 3)

#define CHIP_UCPD_CFG2_FORCECLK (1u << 9)

#define CHIP_UCPD_CR_TXMODE (3u << 0)
#define CHIP_UCPD_CR_TXSEND (1u << 2)
#define CHIP_UCPD_CR_TXHRST (1u << 3)
#define CHIP_UCPD_CR_RXMODE (1u << 4)
#define CHIP_UCPD_CR_PHYRXEN (1u << 5)
#define CHIP_UCPD_CR_PHYCCSEL (1u << 6) /* 0 CC1, 1 CC2 */
#define CHIP_UCPD_CR_ANASUBMODE (3u << 7)
#define CHIP_UCPD_CR_ANAMODE (1u << 9)   /* 1: sink */
#define CHIP_UCPD_CR_CCENABLE (3u << 10) /* bit 10 CC1, bit 11 CC2 */
#define CHIP_UCPD_CR_CCENABLE_CC1 (1u << 10)
#define CHIP_UCPD_CR_CCENABLE_CC2 (1u << 11)
#define CHIP_UCPD_CR_FRSRXEN (1u << 16)
#define CHIP_UCPD_CR_CC1TCDIS (1u << 20)
#define CHIP_UCPD_CR_CC2TCDIS (1u << 21)

/* Status bits; the interrupt enable of each has the same position in IMR, its clear bit in ICR. */
#define CHIP_UCPD_SR_TXIS (1u << 0)
#define CHIP_UCPD_SR_TXMSGDISC (1u << 1)
#define CHIP_UCPD_SR_TXMSGSENT (1u << 2)
#define CHIP_UCPD_SR_TXMSGABT (1u << 3)
#define CHIP_UCPD_SR_HRSTDISC (1u << 4)
#define CHIP_UCPD_SR_HRSTSENT (1u << 5)
#define CHIP_UCPD_SR_TXUND (1u << 6)
#define CHIP_UCPD_SR_RXNE (1u << 8)
#define CHIP_UCPD_SR_RXORDDET (1u << 9)
#define CHIP_UCPD_SR_RXHRSTDET (1u << 10)
#define CHIP_UCPD_SR_RXOVR (1u << 11)
#define CHIP_UCPD_SR_RXMSGEND (1u << 12)
#define CHIP_UCPD_SR_RXERR (1u << 13)
#define CHIP_UCPD_SR_TYPECEVT1 (1u << 14)
#define CHIP_UCPD_SR_TYPECEVT2 (1u << 15)
#define CHIP_UCPD_SR_TYPEC_VSTATE_CC1 (3u << 16)
#define CHIP_UCPD_SR_TYPEC_VSTATE_CC2 (3u << 18)
#define CHIP_UCPD_SR_FRSEVT (1u << 20)
/* The flags ICR clears (RXNE, TXIS and RXERR clear by their data accesses and the next message). */
#define CHIP_UCPD_ICR_ALL 0x0010DE7Eu

#define CHIP_UCPD_VSTATE_NONE 0u
#define CHIP_UCPD_VSTATE_USB 1u
#define CHIP_UCPD_VSTATE_1500MA 2u
#define CHIP_UCPD_VSTATE_3000MA 3u

/* K-code ordered sets in TX_ORDSETR. */
#define CHIP_UCPD_ORDSET_SOP 0x8E318u
#define CHIP_UCPD_ORDSET_SOP1 0x31B18u
#define CHIP_UCPD_ORDSET_SOP2 0x360D8u

/* RX_ORDSETR.RXORDSET */
#define CHIP_UCPD_RX_ORDSETR_RXORDSET (7u << 0)
#define CHIP_UCPD_RXORDSET_TYPE_SOP 0u
#define CHIP_UCPD_RXORDSET_TYPE_SOP1 1u
#define CHIP_UCPD_RXORDSET_TYPE_SOP2 2u

#define CHIP_UCPD_TX_PAYSZR_TXPAYSZ 0x3FFu
#define CHIP_UCPD_RX_PAYSZR_RXPAYSZ 0x3FFu

#define CHIP_DMA_REQUEST_UCPD1_TX 90u
#define CHIP_DMA_REQUEST_UCPD1_RX 91u

#define CHIP_RCC_APB1_2_UCPD1 (1u << 23)

extern ChipUcpd chip_ucpd1;
#define CHIP_UCPD1 (&chip_ucpd1)

#ifdef __cplusplus
}
#endif
