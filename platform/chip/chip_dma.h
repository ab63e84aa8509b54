/*
 * General-purpose DMA controller 1, 16 channels. See chip.h for the access contract.
 *
 * Model: an enabled channel moves bytes between memory and the peripheral named by its request as
 * soon as the peripheral requests (a USART with its DMA enables set: room in the transmit FIFO, data in
 * the receive FIFO). When the block counter reaches 0 the channel sets its transfer-complete flag and
 * disables itself; CCR.RESET stops a channel (its other registers keep their values). A set flag with its interrupt enable raises the channel's interrupt line. Only byte
 * transfers between memory and a USART data register are modelled.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CLBAR;
    volatile uint32_t CFCR; /* write 1 to clear a flag */
    volatile uint32_t CSR;
    volatile uint32_t CCR;
    volatile uint32_t CTR1;
    volatile uint32_t CTR2;
    volatile uint32_t CBR1; /* block length in bytes, low 16 bits */
    volatile uintptr_t CSAR; /* addresses: pointer wide on the host */
    volatile uintptr_t CDAR;
    volatile uint32_t CLLR;
} ChipDmaChannel;

typedef struct {
    volatile uint32_t SECCFGR;
    volatile uint32_t PRIVCFGR;
    volatile uint32_t MISR; /* one bit per channel with an interrupt standing */
    ChipDmaChannel CH[16];
} ChipDma;

#define CHIP_DMA_CHANNELS 16u

#define CHIP_DMA_CSR_IDLEF (1u << 0)
#define CHIP_DMA_CSR_TCF (1u << 8)
#define CHIP_DMA_CSR_HTF (1u << 9)
#define CHIP_DMA_CSR_DTEF (1u << 10)
#define CHIP_DMA_CFCR_TCF (1u << 8)
#define CHIP_DMA_CFCR_ALL (0x7Fu << 8)

#define CHIP_DMA_CCR_EN (1u << 0)
#define CHIP_DMA_CCR_RESET (1u << 1)
#define CHIP_DMA_CCR_SUSP (1u << 2)
#define CHIP_DMA_CCR_TCIE (1u << 8)
#define CHIP_DMA_CCR_HTIE (1u << 9)
#define CHIP_DMA_CCR_PRIO (3u << 22) /* 0: low priority, low weight; 1: low, medium weight */

#define CHIP_DMA_CTR1_SDW (3u << 0) /* 0: byte */
#define CHIP_DMA_CTR1_SINC (1u << 3)
#define CHIP_DMA_CTR1_SBL (0x3Fu << 4) /* burst length - 1 */
#define CHIP_DMA_CTR1_DDW (3u << 16)
#define CHIP_DMA_CTR1_DINC (1u << 19)
#define CHIP_DMA_CTR1_DBL (0x3Fu << 20)

#define CHIP_DMA_CTR2_REQSEL (0xFFu << 0)
#define CHIP_DMA_CTR2_DREQ (1u << 10) /* 1: the request comes from the destination */

#define CHIP_DMA_CBR1_BNDT 0xFFFFu

extern ChipDma chip_gpdma1;
#define CHIP_GPDMA1 (&chip_gpdma1)

#ifdef __cplusplus
}
#endif
