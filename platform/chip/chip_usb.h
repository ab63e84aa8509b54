/*
 * USB OTG HS controller, device side, with its internal high-speed PHY. See chip.h for the access
 * contract; the far end (a computer on the cable) attaches through chip_usb_host.h.
 *
 * Model: the controller moves packets with its internal DMA (GAHBCFG DMAEN): an enabled endpoint reads
 * or writes the memory its DMA address register points at, packet by packet, advancing the address and
 * counting the transfer size and packet count down.
 * - The computer sees the device only while the block is clocked (OTG and PHY clocks, no reset), the PHY
 *   is enabled (SYSCFG OTGHSPHYCR EN), PA11/PA12 carry AF10, the core is forced into device mode
 *   (GUSBCFG FDMOD), VBUS reads valid (the override of GOTGCTL, or VBUS detection with the cable's VBUS)
 *   and DCTL SDIS is clear (SDIS is set at reset: the driver connects by clearing it).
 * - A bus reset sets GINTSTS USBRST, clears the device address and disables every endpoint but leaves
 *   their control bits; enumeration done (ENUMDNE) follows with DSTS ENUMSPD high speed when DCFG DSPD
 *   asks for it (0), else full speed.
 * - Setup packets on endpoint 0 are always taken; one waits until OUT endpoint 0 is enabled with a
 *   setup count (DOEPTSIZ0 STUPCNT), then its 8 bytes go to DOEPDMA0 and DOEPINT0 STUP is set (the
 *   endpoint is disabled). A new setup drops a data stage still pending on endpoint 0.
 * - OUT data: the endpoint takes a packet while enabled (EPENA) and not NAKing (CNAK given after the
 *   last completion or SNAK); a packet longer than its max packet size or the rest of the transfer is
 *   refused. The transfer completes (XFRC, endpoint disabled and NAKing) on a short packet or when the
 *   packet count reaches 0.
 * - IN data: an enabled endpoint hands out min(max packet, rest) bytes per packet; it completes when the
 *   packet count reaches 0. Its TX FIFO (DIEPTXF0 for endpoint 0, DIEPTXFn for TXFNUM n) must hold a max
 *   packet, or the endpoint only NAKs. A zero-length transfer is one packet of 0 bytes.
 * - STALL answers every token of a stalled endpoint (endpoint 0's stall ends with the next setup).
 * - Suspend (no SOF for 3 ms): GINTSTS USBSUSP and DSTS SUSPSTS; resume: WKUPINT.
 * - Interrupt line OTG_HS: GAHBCFG GINTMSK and any GINTSTS bit its GINTMSK bit allows. IEPINT and OEPINT
 *   follow DAINT (an endpoint's interrupt bits under DIEPMSK/DOEPMSK) under DAINTMSK.
 * - Write-one-to-clear: GINTSTS (but its summaries), DIEPINTn, DOEPINTn. GRSTCTL CSRST puts the core
 *   back to its reset state; CSRST, TXFFLSH and RXFFLSH read back clear at once, AHBIDL reads set.
 * Leaves out: slave (FIFO) mode, SOF interrupts, isochronous endpoints, data toggles, host mode, OTG
 * protocols, LPM, the power and clock gating register.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIP_USB_ENDPOINTS 9

typedef struct {
    volatile uint32_t CTL;  /* DIEPCTLn / DOEPCTLn */
    volatile uint32_t INT;  /* DIEPINTn / DOEPINTn */
    volatile uint32_t TSIZ; /* DIEPTSIZn / DOEPTSIZn */
    volatile uintptr_t DMA; /* DIEPDMAn / DOEPDMAn (pointer wide on the host) */
} ChipUsbOtgEndpoint;

typedef struct {
    volatile uint32_t GOTGCTL;
    volatile uint32_t GCCFG;
    volatile uint32_t GAHBCFG;
    volatile uint32_t GUSBCFG;
    volatile uint32_t GRSTCTL;
    volatile uint32_t GINTSTS;
    volatile uint32_t GINTMSK;
    volatile uint32_t GRXFSIZ;
    volatile uint32_t DIEPTXF0;                        /* GNPTXFSIZ: endpoint 0's TX FIFO */
    volatile uint32_t DIEPTXF[CHIP_USB_ENDPOINTS - 1]; /* DIEPTXF1.. */
    volatile uint32_t DCFG;
    volatile uint32_t DCTL;
    volatile uint32_t DSTS;
    volatile uint32_t DIEPMSK;
    volatile uint32_t DOEPMSK;
    volatile uint32_t DAINT;
    volatile uint32_t DAINTMSK;
    ChipUsbOtgEndpoint IN[CHIP_USB_ENDPOINTS];
    ChipUsbOtgEndpoint OUT[CHIP_USB_ENDPOINTS];
} ChipUsbOtg;

#define CHIP_USB_GOTGCTL_VBVALOEN (1u << 2)
#define CHIP_USB_GOTGCTL_VBVALOVAL (1u << 3)
#define CHIP_USB_GOTGCTL_BSVLD (1u << 19) /* read-only: VBUS valid as the core sees it */
#define CHIP_USB_GCCFG_VBDEN (1u << 21)

#define CHIP_USB_GAHBCFG_GINTMSK (1u << 0)
#define CHIP_USB_GAHBCFG_DMAEN (1u << 5)
#define CHIP_USB_GUSBCFG_FDMOD (1u << 30)
#define CHIP_USB_GRSTCTL_CSRST (1u << 0)
#define CHIP_USB_GRSTCTL_RXFFLSH (1u << 4)
#define CHIP_USB_GRSTCTL_TXFFLSH (1u << 5)
#define CHIP_USB_GRSTCTL_TXFNUM (0x1Fu << 6) /* 0x10: every TX FIFO */
#define CHIP_USB_GRSTCTL_AHBIDL (1u << 31)

#define CHIP_USB_GINTSTS_CMOD (1u << 0) /* read-only: 0 device mode */
#define CHIP_USB_GINTSTS_USBSUSP (1u << 11)
#define CHIP_USB_GINTSTS_USBRST (1u << 12)
#define CHIP_USB_GINTSTS_ENUMDNE (1u << 13)
#define CHIP_USB_GINTSTS_IEPINT (1u << 18) /* read-only summary */
#define CHIP_USB_GINTSTS_OEPINT (1u << 19) /* read-only summary */
#define CHIP_USB_GINTSTS_WKUPINT (1u << 31)

/* FIFO sizes: start address in words (bits 15:0) and depth in words (bits 31:16). */
#define CHIP_USB_FIFO_START (0xFFFFu << 0)
#define CHIP_USB_FIFO_DEPTH (0xFFFFu << 16)
#define CHIP_USB_FIFO_WORDS 1024u /* 4 KiB of FIFO RAM */

#define CHIP_USB_DCFG_DSPD (3u << 0) /* 0 high speed, 1 full speed */
#define CHIP_USB_DCFG_DAD (0x7Fu << 4)
#define CHIP_USB_DCTL_RWUSIG (1u << 0)
#define CHIP_USB_DCTL_SDIS (1u << 1)
#define CHIP_USB_DSTS_SUSPSTS (1u << 0)
#define CHIP_USB_DSTS_ENUMSPD (3u << 1) /* 0 high speed, 1 full speed */

/* DIEPCTLn / DOEPCTLn */
#define CHIP_USB_EPCTL_MPSIZ (0x7FFu << 0) /* endpoint 0: bits 1:0, 0 = 64 .. 3 = 8 bytes */
#define CHIP_USB_EPCTL_USBAEP (1u << 15)
#define CHIP_USB_EPCTL_NAKSTS (1u << 17) /* read-only */
#define CHIP_USB_EPCTL_EPTYP (3u << 18)  /* 0 control, 2 bulk, 3 interrupt */
#define CHIP_USB_EPCTL_STALL (1u << 21)
#define CHIP_USB_EPCTL_TXFNUM (0xFu << 22)
#define CHIP_USB_EPCTL_CNAK (1u << 26)
#define CHIP_USB_EPCTL_SNAK (1u << 27)
#define CHIP_USB_EPCTL_SD0PID (1u << 28)
#define CHIP_USB_EPCTL_EPDIS (1u << 30)
#define CHIP_USB_EPCTL_EPENA (1u << 31)

/* DIEPINTn / DOEPINTn (and the DIEPMSK / DOEPMSK bits) */
#define CHIP_USB_EPINT_XFRC (1u << 0)
#define CHIP_USB_EPINT_EPDISD (1u << 1)
#define CHIP_USB_EPINT_STUP (1u << 3) /* OUT only */

/* DIEPTSIZn / DOEPTSIZn */
#define CHIP_USB_TSIZ_XFRSIZ (0x7FFFFu << 0)
#define CHIP_USB_TSIZ_PKTCNT (0x3FFu << 19)
#define CHIP_USB_TSIZ_STUPCNT (3u << 29) /* DOEPTSIZ0 only */

extern ChipUsbOtg chip_usb_otg_hs;
#define CHIP_USB_OTG_HS (&chip_usb_otg_hs)

#ifdef __cplusplus
}
#endif
