/*
 * SD/MMC controller 1 with its internal DMA. See chip.h for the access contract.
 *
 * Model: a command written with CPSMEN goes to the attached card (chip_sdmmc_host.h) at once; its
 * answer fills the response registers and sets CMDREND / CMDSENT, or CTIMEOUT / CCRCFAIL. A command
 * with CMDTRANS starts the data path programmed in DLENR / DCTRL: with IDMAEN the bytes move between
 * the card and IDMABASE0 and the path ends with DATAEND (or DCRCFAIL / DTIMEOUT); without it a read
 * fills the receive FIFO, read word by word through FIFO. A card may hold its data back for a while
 * (a late completion): the path then completes at the first register access after that time, unless
 * it was aborted before (IDMA off, a stop command or a FIFO reset). Flags masked in by MASKR raise the
 * SDMMC1 interrupt line. Clock, bus width and speed bits are kept for the card's view only.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t POWER;
    volatile uint32_t CLKCR;
    volatile uint32_t ARGR;
    volatile uint32_t CMDR;
    volatile uint32_t RESPCMDR;
    volatile uint32_t RESP1;
    volatile uint32_t RESP2;
    volatile uint32_t RESP3;
    volatile uint32_t RESP4;
    volatile uint32_t DTIMER;
    volatile uint32_t DLENR;
    volatile uint32_t DCTRL;
    volatile uint32_t DCNTR;
    volatile uint32_t STAR;
    volatile uint32_t ICR; /* write 1 to clear the STAR bit */
    volatile uint32_t MASKR;
    volatile uint32_t IDMACTRL;
    volatile uint32_t IDMABSIZE;
    volatile uint32_t IDMABASE0;
    volatile uint32_t FIFO;
    /* Host build only: bits 63..32 of the buffer address, since host memory lies beyond the chip's
     * 32-bit address space. Written together with IDMABASE0. */
    volatile uint32_t IDMABASE0_HI;
} ChipSdmmc;

#define CHIP_SDMMC_POWER_PWRCTRL (3u << 0)
#define CHIP_SDMMC_POWER_PWRCTRL_ON 3u

#define CHIP_SDMMC_CLKCR_CLKDIV (0x3FFu << 0)
#define CHIP_SDMMC_CLKCR_PWRSAV (1u << 12)
#define CHIP_SDMMC_CLKCR_WIDBUS (3u << 14) /* 0: 1 bit, 1: 4 bits, 2: 8 bits */
#define CHIP_SDMMC_CLKCR_NEGEDGE (1u << 16)
#define CHIP_SDMMC_CLKCR_HWFC_EN (1u << 17)
#define CHIP_SDMMC_CLKCR_DDR (1u << 18)
#define CHIP_SDMMC_CLKCR_BUSSPEED (1u << 19)

#define CHIP_SDMMC_CMDR_CMDINDEX (0x3Fu << 0)
#define CHIP_SDMMC_CMDR_CMDTRANS (1u << 6)
#define CHIP_SDMMC_CMDR_CMDSTOP (1u << 7)
#define CHIP_SDMMC_CMDR_WAITRESP (3u << 8) /* 0 none, 1 short, 2 short without CRC, 3 long */
#define CHIP_SDMMC_CMDR_CPSMEN (1u << 12)

#define CHIP_SDMMC_DCTRL_DTEN (1u << 0)
#define CHIP_SDMMC_DCTRL_DTDIR (1u << 1) /* 1: card to controller */
#define CHIP_SDMMC_DCTRL_DTMODE (3u << 2)
#define CHIP_SDMMC_DCTRL_DBLOCKSIZE (0xFu << 4) /* block size 2^n */
#define CHIP_SDMMC_DCTRL_FIFORST (1u << 13)

#define CHIP_SDMMC_STA_CCRCFAIL (1u << 0)
#define CHIP_SDMMC_STA_DCRCFAIL (1u << 1)
#define CHIP_SDMMC_STA_CTIMEOUT (1u << 2)
#define CHIP_SDMMC_STA_DTIMEOUT (1u << 3)
#define CHIP_SDMMC_STA_TXUNDERR (1u << 4)
#define CHIP_SDMMC_STA_RXOVERR (1u << 5)
#define CHIP_SDMMC_STA_CMDREND (1u << 6)
#define CHIP_SDMMC_STA_CMDSENT (1u << 7)
#define CHIP_SDMMC_STA_DATAEND (1u << 8)
#define CHIP_SDMMC_STA_DBCKEND (1u << 10)
#define CHIP_SDMMC_STA_DABORT (1u << 11)
#define CHIP_SDMMC_STA_DPSMACT (1u << 12)
#define CHIP_SDMMC_STA_CPSMACT (1u << 13)
#define CHIP_SDMMC_STA_RXFIFOHF (1u << 15)
#define CHIP_SDMMC_STA_RXFIFOE (1u << 19)
#define CHIP_SDMMC_STA_BUSYD0END (1u << 21)
#define CHIP_SDMMC_STA_IDMATE (1u << 27)
#define CHIP_SDMMC_STA_IDMABTC (1u << 28)
/* The flags ICR clears. */
#define CHIP_SDMMC_STA_STATIC_FLAGS 0x1FE00FFFu

#define CHIP_SDMMC_IDMACTRL_IDMAEN (1u << 0)

#define CHIP_SDMMC_FIFO_WORDS 16u

extern ChipSdmmc chip_sdmmc1;
#define CHIP_SDMMC1 (&chip_sdmmc1)

#ifdef __cplusplus
}
#endif
