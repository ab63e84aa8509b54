/*
 * Serial audio interface 1, block A as clock master and transmitter. See chip.h for the access
 * contract.
 *
 * Model: the block's FIFO holds 8 slot values. With DMAEN the block asks for data on its DMA request
 * (CHIP_DMA_REQUEST_SAI1_A) while the FIFO has room, whether or not the block is enabled. Once SAIEN
 * is set, frames follow at the programmed rate in simulated time: kernel clock (PLL1P when CCIPR2
 * selects it) / (MCKDIV x 256) (x 512 with OSR; NODIV: kernel clock / frame length). Each frame takes
 * one value from the FIFO per enabled slot (mono: one value sent in both slots of a two-slot frame)
 * and hands the frame to the device attached on the host side (chip_sai_host.h); an empty FIFO sends
 * zeros and sets OVRUDR. Frames are played in runs of a few dozen as simulated time passes (one host
 * alarm per run), so DMA flags come within about a millisecond of their exact time. Clearing SAIEN
 * takes effect at the end of the frame in progress: until then SAIEN reads 1. SR.FLVL follows the
 * FIFO; CLRFR clears OVRUDR. Writing DR puts a value into the FIFO.
 * Leaves out: receive modes, block B, synchronisation, companding, mute, the PDM interface, the
 * block's own interrupts, the master clock output.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t FRCR;
    volatile uint32_t SLOTR;
    volatile uint32_t IM;
    volatile uint32_t SR;
    volatile uint32_t CLRFR; /* write 1 to clear a flag */
    volatile uint32_t DR;
} ChipSaiBlock;

typedef struct {
    volatile uint32_t GCR;
    ChipSaiBlock A;
    ChipSaiBlock B;
    volatile uint32_t PDMCR;
    volatile uint32_t PDMDLY;
} ChipSai;

#define CHIP_SAI_CR1_MODE (3u << 0)   /* 0: master transmitter */
#define CHIP_SAI_CR1_PRTCFG (3u << 2) /* 0: free protocol */
#define CHIP_SAI_CR1_DS (7u << 5)
#define CHIP_SAI_CR1_DS_16 4u
#define CHIP_SAI_CR1_LSBFIRST (1u << 8)
#define CHIP_SAI_CR1_CKSTR (1u << 9)   /* 1: signals change on the falling SCK edge */
#define CHIP_SAI_CR1_SYNCEN (3u << 10) /* 0: asynchronous */
#define CHIP_SAI_CR1_MONO (1u << 12)
#define CHIP_SAI_CR1_OUTDRIV (1u << 13)
#define CHIP_SAI_CR1_SAIEN (1u << 16)
#define CHIP_SAI_CR1_DMAEN (1u << 17)
#define CHIP_SAI_CR1_NODIV (1u << 19)
#define CHIP_SAI_CR1_MCKDIV (0x3Fu << 20)
#define CHIP_SAI_CR1_MCKDIV_MAX 63u
#define CHIP_SAI_CR1_OSR (1u << 26)
#define CHIP_SAI_CR1_MCKEN (1u << 27)

#define CHIP_SAI_CR2_FTH (7u << 0) /* 0: FIFO empty */
#define CHIP_SAI_CR2_FFLUSH (1u << 3)
#define CHIP_SAI_CR2_COMP (3u << 14) /* 0: no companding */

#define CHIP_SAI_FRCR_FRL (0xFFu << 0)   /* frame length - 1 */
#define CHIP_SAI_FRCR_FSALL (0x7Fu << 8) /* FS active length - 1 */
#define CHIP_SAI_FRCR_FSDEF (1u << 16)   /* FS is start of frame and channel side */
#define CHIP_SAI_FRCR_FSPOL (1u << 17)   /* 0: active low */
#define CHIP_SAI_FRCR_FSOFF (1u << 18)   /* 1: one bit before the first bit of slot 0 */

#define CHIP_SAI_SLOTR_FBOFF (0x1Fu << 0)
#define CHIP_SAI_SLOTR_SLOTSZ (3u << 6) /* 0: data size, 1: 16 bits, 2: 32 bits */
#define CHIP_SAI_SLOTR_SLOTSZ_16 1u
#define CHIP_SAI_SLOTR_NBSLOT (0xFu << 8) /* slots - 1 */
#define CHIP_SAI_SLOTR_SLOTEN (0xFFFFu << 16)

#define CHIP_SAI_SR_OVRUDR (1u << 0)
#define CHIP_SAI_SR_FLVL (7u << 16) /* 0 empty, 1 up to 1/4, 2 to 1/2, 3 to 3/4, 4 below full, 5 full */
#define CHIP_SAI_CLRFR_COVRUDR (1u << 0)

#define CHIP_SAI_GCR_SYNCIN (3u << 0)
#define CHIP_SAI_GCR_SYNCOUT (3u << 4)
#define CHIP_SAI_PDMCR_PDMEN (1u << 0)

#define CHIP_SAI_FIFO_SIZE 8u

#define CHIP_DMA_REQUEST_SAI1_A 36u

extern ChipSai chip_sai1;
#define CHIP_SAI1 (&chip_sai1)

#ifdef __cplusplus
}
#endif
