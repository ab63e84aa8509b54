/*
 * General-purpose DMA controller 1, 16 channels. See chip.h for the access contract.
 *
 * Model: an enabled channel moves units of its source data width (byte, half-word or word) between
 * memory and the peripheral named by its request as soon as the peripheral requests (a USART with its
 * DMA enables set: room in the transmit FIFO, data in the receive FIFO; any other peripheral that
 * attaches to a request, see below). The block counter counts bytes; when it passes half of the block
 * the half-transfer flag is set, at 0 the transfer-complete flag. Then, unless CLLR is empty (neither
 * update bits nor a link address), the channel fetches the linked-list item at (CLBAR & LBA) | CLLR.LA
 * (LA 0 is the region's first word, as valid as any other): for each update bit set in CLLR
 * one field, packed in item order (UT1: CTR1, UT2: CTR2, UB1: CBR1, 32 bits each; USA: the source
 * address and UDA: the destination address, pointer wide; ULL: the next CLLR, 32 bits), restores the
 * programmed block length unless UB1 reloads it, and goes on; with CLLR empty it disables itself. An item
 * may link to itself: the block then repeats for ever.
 * Triggers: with CTR2.TRIGPOL not 0 the channel moves only on events of its trigger input (TRIGSEL),
 * one burst (SBL + 1 source units) per event in single-burst mode (TRIGM 3); events while the channel
 * is off are lost, and an event whose burst the peripheral cannot take waits for it. CCR.SUSP
 * suspends a running channel at once (SUSPF, IDLEF); CCR.RESET stops a channel (its other registers
 * keep their values). A set flag with its interrupt enable raises the channel's interrupt line.
 * Errors: a block length that is not a whole number of source units or an update bit other than USA
 * and ULL (user setting error, the channel does not start), a linked-list item at address 0 (update
 * link error), a null source or destination address (data transfer error); each stops the channel.
 * Leaves out: memory-to-memory transfers, trigger modes other than single burst, the trigger overrun
 * flag, burst lengths without triggers and ports (accepted, without effect), two-dimensional
 * addressing.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uintptr_t CLBAR; /* linked-list base (LBA): pointer wide on the host */
    volatile uint32_t CFCR;   /* write 1 to clear a flag */
    volatile uint32_t CSR;
    volatile uint32_t CCR;
    volatile uint32_t CTR1;
    volatile uint32_t CTR2;
    volatile uint32_t CBR1;  /* block length in bytes, low 16 bits */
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
#define CHIP_DMA_CSR_ULEF (1u << 11)
#define CHIP_DMA_CSR_USEF (1u << 12)
#define CHIP_DMA_CSR_SUSPF (1u << 13)
#define CHIP_DMA_CSR_TOF (1u << 14)
#define CHIP_DMA_CFCR_TCF (1u << 8)
#define CHIP_DMA_CFCR_HTF (1u << 9)
#define CHIP_DMA_CFCR_DTEF (1u << 10)
#define CHIP_DMA_CFCR_ULEF (1u << 11)
#define CHIP_DMA_CFCR_USEF (1u << 12)
#define CHIP_DMA_CFCR_SUSPF (1u << 13)
#define CHIP_DMA_CFCR_TOF (1u << 14)
#define CHIP_DMA_CFCR_ALL (0x7Fu << 8)

#define CHIP_DMA_CCR_EN (1u << 0)
#define CHIP_DMA_CCR_RESET (1u << 1)
#define CHIP_DMA_CCR_SUSP (1u << 2)
#define CHIP_DMA_CCR_TCIE (1u << 8)
#define CHIP_DMA_CCR_HTIE (1u << 9)
#define CHIP_DMA_CCR_DTEIE (1u << 10)
#define CHIP_DMA_CCR_ULEIE (1u << 11)
#define CHIP_DMA_CCR_USEIE (1u << 12)
#define CHIP_DMA_CCR_SUSPIE (1u << 13)
#define CHIP_DMA_CCR_TOIE (1u << 14)
#define CHIP_DMA_CCR_LAP (1u << 17)  /* linked-list fetches through master port 1 */
#define CHIP_DMA_CCR_PRIO (3u << 22) /* 0: low priority, low weight; 1: low, medium weight */

#define CHIP_DMA_CTR1_SDW (3u << 0) /* log2 of the unit: 0 byte, 1 half-word, 2 word */
#define CHIP_DMA_CTR1_SINC (1u << 3)
#define CHIP_DMA_CTR1_SBL (0x3Fu << 4) /* burst length - 1 */
#define CHIP_DMA_CTR1_SAP (1u << 14)   /* source through master port 1 */
#define CHIP_DMA_CTR1_DDW (3u << 16)
#define CHIP_DMA_CTR1_DINC (1u << 19)
#define CHIP_DMA_CTR1_DBL (0x3Fu << 20)
#define CHIP_DMA_CTR1_DAP (1u << 30)
#define CHIP_DMA_WIDTH_BYTE 0u
#define CHIP_DMA_WIDTH_HALF_WORD 1u
#define CHIP_DMA_WIDTH_WORD 2u

#define CHIP_DMA_CTR2_REQSEL (0xFFu << 0)
#define CHIP_DMA_CTR2_DREQ (1u << 10)  /* 1: the request comes from the destination */
#define CHIP_DMA_CTR2_BREQ (1u << 11)  /* 1: block requests */
#define CHIP_DMA_CTR2_TRIGM (3u << 14) /* 3: one programmed burst per trigger event */
#define CHIP_DMA_CTR2_TRIGSEL (0x3Fu << 16)
#define CHIP_DMA_CTR2_TRIGPOL (3u << 24) /* 0: no trigger, 1: rising edge, 2: falling edge */
#define CHIP_DMA_TRIGM_SINGLE_BURST 3u

#define CHIP_DMA_CTR2_TCEM (3u << 30) /* 0: flags at block level */

#define CHIP_DMA_CBR1_BNDT 0xFFFFu
#define CHIP_DMA_CBR1_BNDT_MAX 0xFFFFu /* the largest block in bytes */

#define CHIP_DMA_CLBAR_LBA (~(uintptr_t)0xFFFFu)

#define CHIP_DMA_CLLR_LA 0xFFFCu
#define CHIP_DMA_CLLR_ULL (1u << 16)
#define CHIP_DMA_CLLR_UB2 (1u << 25)
#define CHIP_DMA_CLLR_UT3 (1u << 26)
#define CHIP_DMA_CLLR_UDA (1u << 27)
#define CHIP_DMA_CLLR_USA (1u << 28)
#define CHIP_DMA_CLLR_UB1 (1u << 29)
#define CHIP_DMA_CLLR_UT2 (1u << 30)
#define CHIP_DMA_CLLR_UT1 (1u << 31)

/* A linked-list item holding every field a linear channel reloads (CLLR with UT1, UT2, UB1, USA,
 * UDA and ULL): the fields packed in item order. Write it with chip_dma_link_node_set. */
typedef struct {
    uint32_t bytes[10];
} ChipDmaLinkNode;

#define CHIP_DMA_CLLR_UPDATE_ALL                                                                         \
    (CHIP_DMA_CLLR_UT1 | CHIP_DMA_CLLR_UT2 | CHIP_DMA_CLLR_UB1 | CHIP_DMA_CLLR_USA | CHIP_DMA_CLLR_UDA | \
     CHIP_DMA_CLLR_ULL)

void chip_dma_link_node_set(ChipDmaLinkNode* node, uint32_t ctr1, uint32_t ctr2, uint32_t cbr1, uintptr_t csar,
                            uintptr_t cdar, uint32_t cllr);

extern ChipDma chip_gpdma1;
#define CHIP_GPDMA1 (&chip_gpdma1)

#ifdef __cplusplus
}

// Models only: a peripheral other than the USARTs that paces channels through its request.
namespace chip {
struct DmaRequestPort {
    // Memory to peripheral: the peripheral takes one more unit now; take() receives it (low bits).
    bool (*can_take)(uint32_t request);
    void (*take)(uint32_t request, uint32_t value, uint32_t unit_bytes);
    // Peripheral to memory (NULL for a transmit-only port): a byte is waiting; give() hands it over.
    bool (*can_give)(uint32_t request) = nullptr;
    uint8_t (*give)(uint32_t request) = nullptr;
    // Memory to peripheral, a run of units at once (NULL: unit by unit): for a peripheral whose taking
    // a unit cannot change whether it takes the next. Takes up to `units` units of `unit_bytes` each
    // from `source` (the low bits of each, as take() would) and returns how many it took.
    uint32_t (*take_block)(uint32_t request, const uint8_t* source, uint32_t units, uint32_t unit_bytes) = nullptr;
    // Taking a unit cannot change whether the port takes the next (implied by take_block): a
    // triggered channel asks can_take once per service, not before each unit.
    bool steady = false;
};
// Called under the chip lock (a model's static set-up is fine); NULL detaches.
void dma_attach_request(uint32_t request, const DmaRequestPort* port);
// Tests only: every unit on its own (true), the reference the block moves must match; false by default.
void dma_step_units(bool each_unit);
}  // namespace chip
#endif
