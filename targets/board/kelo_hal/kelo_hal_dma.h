/*
 * General-purpose DMA channels: drivers borrow a channel and give it back.
 *
 * Channels 11 down to 0 are handed out (12 to 15 are kept back). Out of channels is a false result
 * the caller handles.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    bool allocated;
    uint32_t interrupt_id; /* the channel's KeloHalInterruptId */
} KeloHalGpdmaChannel;

/* Early stage: the GPDMA1 and LPDMA1 clocks; deinit stops them. */
void kelo_hal_dma_init_early(void);
void kelo_hal_dma_deinit_early(void);

bool kelo_hal_dma_allocate_gpdma_channel(uint32_t* gpdma_channel);
void kelo_hal_dma_free_gpdma_channel(uint32_t gpdma_channel);
uint32_t kelo_hal_dma_get_gpdma_interrupt_id(uint32_t gpdma_channel);

#ifdef __cplusplus
}
#endif
