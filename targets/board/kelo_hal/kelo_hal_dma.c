/*
 * Lends GPDMA1 channels to drivers from a static table of records and takes them back. The early
 * init must have started the clocks first, because allocating and freeing both write the channel's
 * registers. Both change the table inside a critical section, so two threads cannot get the same
 * channel, and both leave it reset and without an interrupt handler. A driver asks for the
 * interrupt id afterwards; asking for a channel that is not allocated crashes.
 */
#include "kelo_hal_dma.h"

#include <chip.h>

#include "kelo_check.h"
#include "kelo_hal_bus.h"
#include "kelo_hal_interrupt.h"
#include "kelo_kernel.h"

#define KELO_HAL_DMA_FIRST_ALLOCATED 11U

static KeloHalGpdmaChannel kelo_hal_dma_channels[CHIP_DMA_CHANNELS];

void kelo_hal_dma_init_early(void) {
    kelo_hal_bus_enable(KeloHalBusGPDMA1);
    kelo_hal_bus_enable(KeloHalBusLPDMA1);
}

void kelo_hal_dma_deinit_early(void) {
    kelo_hal_bus_disable(KeloHalBusGPDMA1);
    kelo_hal_bus_disable(KeloHalBusLPDMA1);
}

/* Stopped, flags cleared, every configuration register at its reset value. */
static void kelo_hal_dma_channel_reset(uint32_t channel) {
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[channel];
    /* The channel is reset before its flags are cleared, so a transfer still running cannot raise
       them again. */
    chip_reg_write(&ch->CCR, CHIP_DMA_CCR_RESET);
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_ALL);
    chip_reg_write(&ch->CCR, 0);
    chip_reg_write(&ch->CTR1, 0);
    chip_reg_write(&ch->CTR2, 0);
    chip_reg_write(&ch->CBR1, 0);
    chip_reg_write_address(&ch->CSAR, 0);
    chip_reg_write_address(&ch->CDAR, 0);
    chip_reg_write(&ch->CLLR, 0);
}

bool kelo_hal_dma_allocate_gpdma_channel(uint32_t* gpdma_channel) {
    kelo_check(gpdma_channel);
    bool found = false;
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    /* The counter is signed so that the loop can end below 0. With 11 taken and 10 free it yields
       channel 10; with none free the caller's variable stays untouched. */
    for(int32_t channel = KELO_HAL_DMA_FIRST_ALLOCATED; channel >= 0; channel--) {
        KeloHalGpdmaChannel* record = &kelo_hal_dma_channels[channel];
        if(record->allocated) continue;
        record->allocated = true;
        record->interrupt_id = KeloHalInterruptIdGPDMA1Channel0 + (uint32_t)channel;
        kelo_hal_interrupt_set_isr(record->interrupt_id, NULL, NULL);
        kelo_hal_dma_channel_reset((uint32_t)channel);
        *gpdma_channel = (uint32_t)channel;
        found = true;
        break;
    }
    __kelo_critical_exit(__kelo_critical_info);
    return found;
}

void kelo_hal_dma_free_gpdma_channel(uint32_t gpdma_channel) {
    kelo_check(gpdma_channel < CHIP_DMA_CHANNELS);
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    KeloHalGpdmaChannel* record = &kelo_hal_dma_channels[gpdma_channel];
    record->allocated = false;
    kelo_hal_dma_channel_reset(gpdma_channel);
    kelo_hal_interrupt_set_isr(KeloHalInterruptIdGPDMA1Channel0 + gpdma_channel, NULL, NULL);
    __kelo_critical_exit(__kelo_critical_info);
}

uint32_t kelo_hal_dma_get_gpdma_interrupt_id(uint32_t gpdma_channel) {
    if(gpdma_channel >= CHIP_DMA_CHANNELS) kelo_crash("Invalid GPDMA channel");
    if(!kelo_hal_dma_channels[gpdma_channel].allocated) kelo_crash("GPDMA channel is not allocated");
    return kelo_hal_dma_channels[gpdma_channel].interrupt_id;
}
