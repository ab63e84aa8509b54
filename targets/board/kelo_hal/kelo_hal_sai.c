/* SAI1 block A with its ring DMA, and the NS4168 amplifier. */
#include "kelo_hal_sai.h"

#include <chip.h>
#include <kelo_check.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <stdlib.h>

#include "kelo_hal_bus.h"
#include "kelo_hal_clock.h"
#include "kelo_hal_dma.h"
#include "kelo_hal_interrupt.h"
#include "kelo_hal_resources.h"

/* Plays a sample buffer as an endless ring through SAI1 block A and controls the amplifier behind
   it. Set-up picks the clock, pins, frame format and DMA channel, and leaves the block stopped.
   The buffer and callback are then stored in one static state, which the start routine and the DMA
   interrupt read. A start arms the DMA before the block and a stop goes the other way, so the
   block has a data source whenever it runs. The amplifier is separate: its control pin is pulsed
   by hand, then silent frames are clocked out with the audio pins borrowed as plain outputs. */
#define TAG "KeloHalSAI"

#define KELO_HAL_SAI_TARGET_RATE_HZ 44100U
#define KELO_HAL_SAI_FRAME_CLOCKS 256U
#define KELO_HAL_SAI_DMA_PRIO_HIGH 3U
#define KELO_HAL_SAI_DMA_SOURCE_BURST 8U
#define KELO_HAL_SAI_MANUAL_WORDS 8U
#define KELO_HAL_SAI_MANUAL_BITS 16U
#define KELO_HAL_SAI_MANUAL_HALF_PERIOD_US 22U

#define NS4168_RESET_LOW_US 120U
#define NS4168_PULSE_US 5U
#define NS4168_SETTLE_MS 10U

typedef enum {
    KeloHalSaiPinDriverPeripheral = 0,
    KeloHalSaiPinDriverManual = 1,
} KeloHalSaiPinDriver;

/* One static instance serves the single stream. dma_data_size is in bytes, twice the number of
   samples, because the DMA block counter counts bytes. dma_data_ptr and dma_data_size stay 0 until
   a buffer is set, and the start relies on that to refuse a stream without one. */
typedef struct {
    KeloHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    /* The buffer address, and the channel's one linked-list item: it must stay at this fixed address
     * while the stream may run. Pointer wide, like the channel's address registers. */
    uintptr_t dma_data_ptr;
    uint32_t dma_data_size;
    NS4168* ns4168;
} KeloHalSai;

static KeloHalSai kelo_hal_sai;

struct NS4168 {
    const GpioPin* gpio_pin;
};

/* ---- NS4168 ---- */

NS4168* ns4168_alloc(const GpioPin* gpio_pin) {
    kelo_check(gpio_pin);
    NS4168* handle = malloc(sizeof(NS4168));
    kelo_check(handle);
    handle->gpio_pin = gpio_pin;
    return handle;
}

void ns4168_init(NS4168* handle) {
    kelo_check(handle);
    kelo_hal_gpio_write(handle->gpio_pin, false);
    kelo_hal_gpio_init_simple(handle->gpio_pin, GpioModeOutputPushPull);
}

/* The first rising edge follows the long low phase and the loop adds hpf - 1 more, so the enum
   value is the total count. For Ns4168Hpf_65Hz (4) the loop runs three times: 1 + 3 = 4 edges in
   about 120 + 3 x 10 = 150 us. The pin is left high, which keeps the amplifier on. */
void ns4168_power_on(NS4168* handle, Ns4168Hpf hpf) {
    kelo_check(handle);
    /* The amplifier counts the pulses by their width: nothing may stretch them. The settling time
     * after them is not timed that closely and is slept outside the section. */
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    kelo_hal_gpio_write(handle->gpio_pin, false);
    kelo_delay_us(NS4168_RESET_LOW_US);
    kelo_hal_gpio_write(handle->gpio_pin, true);
    for(uint32_t pulse = 1; pulse < (uint32_t)hpf; pulse++) {
        kelo_delay_us(NS4168_PULSE_US);
        kelo_hal_gpio_write(handle->gpio_pin, false);
        kelo_delay_us(NS4168_PULSE_US);
        kelo_hal_gpio_write(handle->gpio_pin, true);
    }
    __kelo_critical_exit(__kelo_critical_info);
    kelo_delay_ms(NS4168_SETTLE_MS);
}

void ns4168_power_off(NS4168* handle) {
    kelo_check(handle);
    kelo_hal_gpio_write(handle->gpio_pin, false);
}

/* ---- SAI block ---- */

static uint32_t kelo_hal_sai_wait_count(void) {
    return (SystemCoreClock / 7000U) * 4U;
}

/* Sets or clears the block's enable and waits for it to follow (on disable the block first ends its
 * frame). */
static bool kelo_hal_sai_set_enabled(bool enabled) {
    ChipSaiBlock* block = &CHIP_SAI1->A;
    if(enabled) {
        chip_reg_set_bits(&block->CR1, CHIP_SAI_CR1_SAIEN);
    } else {
        chip_reg_clear_bits(&block->CR1, CHIP_SAI_CR1_SAIEN);
    }
    /* The enable bit reads back as set until the running frame has ended, so the register is
       polled until it shows the requested state. Returning early would let the caller change
       settings while the block still shifts out data. */
    for(uint32_t count = kelo_hal_sai_wait_count(); count > 0; count--) {
        bool now = (chip_reg_read(&block->CR1) & CHIP_SAI_CR1_SAIEN) != 0;
        if(now == enabled) return true;
    }
    return false;
}

static bool kelo_hal_sai_enable(void) {
    return kelo_hal_sai_set_enabled(true);
}

static bool kelo_hal_sai_disable(void) {
    return kelo_hal_sai_set_enabled(false);
}

/* Switches the three audio lines between the SAI block and plain outputs. While they are in manual
   mode the block is cut off from the pins, so whoever selects it has to switch back before a
   stream can be heard. */
static void kelo_hal_sai_init_pins(KeloHalSaiPinDriver driver) {
    const GpioPin* pins[] = {&gpio_i2s_sck, &gpio_i2s_fs, &gpio_i2s_sd};
    for(uint32_t index = 0; index < sizeof(pins) / sizeof(pins[0]); index++) {
        if(driver == KeloHalSaiPinDriverPeripheral) {
            kelo_hal_gpio_init_ex(pins[index], GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn13);
        } else {
            kelo_hal_gpio_init_simple(pins[index], GpioModeOutputPushPull);
        }
    }
}

/* ---- ring DMA ---- */

static void kelo_hal_sai_isr(void* context) {
    (void)context;
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[kelo_hal_sai.dma_channel];
    /* One snapshot of the flags is worked through. Each flag is cleared before its callback runs,
       so an event raised during the callback sets the flag again and is not lost. When both are
       pending, transfer complete is reported before half transfer. The callbacks run in interrupt
       context. */
    uint32_t flags = chip_reg_read(&ch->CSR);
    if(flags & CHIP_DMA_CSR_TCF) {
        chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_TCF);
        if(kelo_hal_sai.callback) {
            kelo_hal_sai.callback(KeloHalSaiEventTransferComplete, kelo_hal_sai.callback_context);
        }
    }
    if(flags & CHIP_DMA_CSR_HTF) {
        chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_HTF);
        if(kelo_hal_sai.callback) {
            kelo_hal_sai.callback(KeloHalSaiEventHalfTransfer, kelo_hal_sai.callback_context);
        }
    }
    /* The remaining flags mean the ring can no longer be relied on: a missed trigger, a rejected
       channel or link setting, or a failed bus access. The stream has no recovery path, so each of
       them halts the firmware with its own message. */
    if(flags & CHIP_DMA_CSR_TOF) {
        chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_TOF);
        kelo_crash("SAI DMA trigger overrun");
    }
    if(flags & CHIP_DMA_CSR_USEF) {
        chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_USEF);
        kelo_crash("SAI DMA user setting error Hi");
    }
    if(flags & CHIP_DMA_CSR_ULEF) {
        chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_ULEF);
        kelo_crash("SAI DMA user setting error Lo");
    }
    if(flags & CHIP_DMA_CSR_DTEF) {
        chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_DTEF);
        kelo_crash("SAI DMA data transfer error");
    }
}

/* The channel is claimed once and kept. The interrupt enables set here are not repeated by
   kelo_hal_sai_start_dma, which depends on them surviving every stop. */
static void kelo_hal_sai_init_dma(void) {
    kelo_check(kelo_hal_dma_allocate_gpdma_channel(&kelo_hal_sai.dma_channel));
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[kelo_hal_sai.dma_channel];
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_TCIE | CHIP_DMA_CCR_HTIE | CHIP_DMA_CCR_DTEIE | CHIP_DMA_CCR_ULEIE |
                                    CHIP_DMA_CCR_USEIE | CHIP_DMA_CCR_TOIE);
    kelo_hal_interrupt_set_isr(kelo_hal_dma_get_gpdma_interrupt_id(kelo_hal_sai.dma_channel), kelo_hal_sai_isr, NULL);
}

static void kelo_hal_sai_start_dma(void) {
    kelo_check(kelo_hal_sai.dma_data_ptr != 0 && kelo_hal_sai.dma_data_size != 0);
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[kelo_hal_sai.dma_channel];
    /* The channel's address and length registers must not be rewritten while it runs, so a second
       start without a stop is refused. */
    kelo_check(!(chip_reg_read(&ch->CCR) & CHIP_DMA_CCR_EN));

    /* Flags left over from an earlier run would otherwise raise the interrupt at once and report a
       half or a whole buffer that was never played. */
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_ALL);
    /* Samples move as half words from an advancing source to the fixed data register, hence no
       increment on the destination side. Burst fields hold the length minus one: 8 reads are
       gathered per source burst, while the destination takes one half word at a time. */
    chip_reg_write(&ch->CTR1, chip_field_make(CHIP_DMA_CTR1_SDW, CHIP_DMA_WIDTH_HALF_WORD) | CHIP_DMA_CTR1_SINC |
                                  chip_field_make(CHIP_DMA_CTR1_SBL, KELO_HAL_SAI_DMA_SOURCE_BURST - 1U) |
                                  CHIP_DMA_CTR1_SAP | chip_field_make(CHIP_DMA_CTR1_DDW, CHIP_DMA_WIDTH_HALF_WORD) |
                                  chip_field_make(CHIP_DMA_CTR1_DBL, 0));
    chip_reg_write(&ch->CTR2, chip_field_make(CHIP_DMA_CTR2_REQSEL, CHIP_DMA_REQUEST_SAI1_A) | CHIP_DMA_CTR2_DREQ);
    chip_reg_modify(&ch->CCR, CHIP_DMA_CCR_PRIO, chip_field_make(CHIP_DMA_CCR_PRIO, KELO_HAL_SAI_DMA_PRIO_HIGH));
    chip_reg_write(&ch->CBR1, kelo_hal_sai.dma_data_size);
    chip_reg_write_address(&ch->CSAR, kelo_hal_sai.dma_data_ptr);
    chip_reg_write_address(&ch->CDAR, (uintptr_t)&CHIP_SAI1->A.DR);

    /* The ring: at each block end the channel reloads its source address from dma_data_ptr, keeps its
     * link and restores the block length. */
    uintptr_t item = (uintptr_t)&kelo_hal_sai.dma_data_ptr;
    /* The item's address is split: CLBAR takes the upper part and CLLR the lower. Only the
       source-address update is requested in CLLR, so the item in memory is a single word,
       dma_data_ptr. */
    chip_reg_write_address(&ch->CLBAR, item & CHIP_DMA_CLBAR_LBA);
    chip_reg_write(&ch->CLLR, ((uint32_t)item & CHIP_DMA_CLLR_LA) | CHIP_DMA_CLLR_USA);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_LAP);

    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_EN);
}

static bool kelo_hal_sai_stop_dma(void) {
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[kelo_hal_sai.dma_channel];
    /* An idle channel counts as stopped. A running one has to be suspended first, because the
       reset may only be given once the channel has finished its current burst. The reset also
       clears the enable bit, which the next start checks. */
    if(!(chip_reg_read(&ch->CCR) & CHIP_DMA_CCR_EN)) return true;
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_SUSP);
    bool suspended = false;
    for(uint32_t count = kelo_hal_sai_wait_count(); count > 0 && !suspended; count--) {
        suspended = (chip_reg_read(&ch->CSR) & CHIP_DMA_CSR_SUSPF) != 0;
    }
    if(!suspended) return false;
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_RESET);
    return true;
}

/* ---- set-up ---- */

bool kelo_hal_sai_init(void) {
    chip_reg_modify(&CHIP_RCC->CCIPR2, CHIP_RCC_CCIPR2_SAI1SEL,
                    chip_field_make(CHIP_RCC_CCIPR2_SAI1SEL, CHIP_RCC_CCIPR2_SAI1SEL_PLL1P));
    kelo_hal_bus_enable(KeloHalBusSAI1);

    kelo_hal_sai_init_pins(KeloHalSaiPinDriverPeripheral);

    kelo_hal_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(kelo_hal_sai.ns4168);

    /* The format registers below may only be written while the block is disabled, and it could
       still be running from before a restart. */
    if(!kelo_hal_sai_disable()) {
        kelo_log_print_format(KeloLogLevelError, TAG, "kelo_hal_sai_disable failed");
        return false;
    }

    ChipSai* sai = CHIP_SAI1;
    chip_reg_write(&sai->GCR, 0);

    /* Tenths of the divider for 256 x 44.1 kHz; a tenths digit of 9 rounds up. */
    uint32_t clock_hz = kelo_hal_clock_get_freq(KeloHalClockHwSAI1);
    /* At 160 MHz this is 1,600,000,000 / 11,289,600 = 141 tenths. The last digit is 1, so the
       divider becomes 14 and the real rate 160,000,000 / (14 x 256) = 44,642 Hz, about 1.23 %
       fast. A result of 149 would give 15. The product is formed in 64 bits because ten times the
       clock may not fit in 32. */
    uint32_t tenths =
        (uint32_t)((uint64_t)clock_hz * 10U / ((uint64_t)KELO_HAL_SAI_FRAME_CLOCKS * KELO_HAL_SAI_TARGET_RATE_HZ));
    uint32_t mckdiv = tenths / 10U + ((tenths % 10U) == 9U ? 1U : 0U);
    /* A divider field of 0 divides by 1. */
    uint32_t real_freq = clock_hz / ((mckdiv ? mckdiv : 1U) * KELO_HAL_SAI_FRAME_CLOCKS);
    float error = 100.0f * ((float)real_freq - (float)KELO_HAL_SAI_TARGET_RATE_HZ) / (float)KELO_HAL_SAI_TARGET_RATE_HZ;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "mckdiv: %lu, real_freq: %lu", (unsigned long)mckdiv,
                          (unsigned long)real_freq);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "error: %.2f%%", (double)error);
    kelo_check(mckdiv <= CHIP_SAI_CR1_MCKDIV_MAX);

    ChipSaiBlock* block = &sai->A;
    /* Master transmitter with 16-bit data. The mono bit makes the block repeat each sample in the
       second slot, so the buffer holds one sample per frame, not a pair. */
    chip_reg_write(&block->CR1, chip_field_make(CHIP_SAI_CR1_MODE, 0) | chip_field_make(CHIP_SAI_CR1_PRTCFG, 0) |
                                    chip_field_make(CHIP_SAI_CR1_DS, CHIP_SAI_CR1_DS_16) | CHIP_SAI_CR1_CKSTR |
                                    chip_field_make(CHIP_SAI_CR1_SYNCEN, 0) | CHIP_SAI_CR1_MONO |
                                    chip_field_make(CHIP_SAI_CR1_MCKDIV, mckdiv));
    chip_reg_write(&block->CR2, chip_field_make(CHIP_SAI_CR2_FTH, 0) | chip_field_make(CHIP_SAI_CR2_COMP, 0));
    /* A frame is 32 bit clocks with the frame signal in its first level for 16 of them, one half
       per channel. FSOFF moves the signal one bit ahead of the data, as I2S requires. The two
       16-bit slots below must add up to the same 32 clocks. */
    chip_reg_write(&block->FRCR, chip_field_make(CHIP_SAI_FRCR_FRL, 32U - 1U) |
                                     chip_field_make(CHIP_SAI_FRCR_FSALL, 16U - 1U) | CHIP_SAI_FRCR_FSDEF |
                                     CHIP_SAI_FRCR_FSOFF);
    chip_reg_write(&block->SLOTR, chip_field_make(CHIP_SAI_SLOTR_FBOFF, 0) |
                                      chip_field_make(CHIP_SAI_SLOTR_SLOTSZ, CHIP_SAI_SLOTR_SLOTSZ_16) |
                                      chip_field_make(CHIP_SAI_SLOTR_NBSLOT, 2U - 1U) | CHIP_SAI_SLOTR_SLOTEN);
    chip_reg_clear_bits(&sai->PDMCR, CHIP_SAI_PDMCR_PDMEN);

    kelo_hal_sai_init_dma();
    chip_reg_set_bits(&block->CR1, CHIP_SAI_CR1_DMAEN);

    kelo_log_print_format(KeloLogLevelInfo, TAG, "kelo_hal_sai_init done");
    return true;
}

void kelo_hal_sai_set_buffer(const int16_t* buffer, uint32_t buffer_depth) {
    kelo_check(buffer);
    kelo_check(buffer_depth);
    /* The DMA block counter has 16 bits: a larger size would wrap into a short ring. */
    kelo_check(buffer_depth <= KELO_HAL_SAI_BUFFER_DEPTH_MAX);
    kelo_hal_sai.dma_data_ptr = (uintptr_t)buffer;
    /* The largest depth, 32,767 samples, gives 65,534 bytes and still fits the counter. A running
       channel goes on with its old length but would reload the new address at its next block end,
       so stop the stream before changing the buffer. */
    kelo_hal_sai.dma_data_size = buffer_depth * 2U;
}

void kelo_hal_sai_set_callback(KeloHalSaiCallback callback, void* context) {
    kelo_hal_sai.callback = callback;
    kelo_hal_sai.callback_context = context;
}

void kelo_hal_sai_start(void) {
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    /* The DMA goes first so that samples are available when the block sends its first frame; the
       other order could start with an empty FIFO. */
    kelo_hal_sai_start_dma();
    kelo_check(kelo_hal_sai_enable());
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_sai_stop(void) {
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    /* The block is halted while the DMA can still feed it, so its last frame is complete. Only
       then is the ring taken down. */
    kelo_check(kelo_hal_sai_disable());
    kelo_check(kelo_hal_sai_stop_dma());
    /* The FIFO still holds the next few samples: the next start must not play them. */
    chip_reg_set_bits(&CHIP_SAI1->A.CR2, CHIP_SAI_CR2_FFLUSH);
    __kelo_critical_exit(__kelo_critical_info);
}

/* ---- amplifier ---- */

void kelo_hal_sai_enable_amplifier(void) {
    ns4168_power_on(kelo_hal_sai.ns4168, Ns4168Hpf_65Hz);

    /* Four silent stereo frames clocked by hand (about 5.6 ms): the bit clock must run evenly, so
     * only these words hold the critical section. */
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    kelo_hal_sai_init_pins(KeloHalSaiPinDriverManual);
    kelo_hal_gpio_write(&gpio_i2s_sd, false);
    kelo_hal_gpio_write(&gpio_i2s_sck, false);
    for(uint32_t word = 0; word < KELO_HAL_SAI_MANUAL_WORDS; word++) {
        /* The frame line selects the channel: low for even words, high for odd ones, so two words
           make one stereo frame. The data line was set low beforehand and stays there, which makes
           every bit a zero. */
        kelo_hal_gpio_write(&gpio_i2s_fs, (word % 2U) != 0);
        for(uint32_t bit = 0; bit < KELO_HAL_SAI_MANUAL_BITS; bit++) {
            kelo_hal_gpio_write(&gpio_i2s_sck, true);
            kelo_delay_us(KELO_HAL_SAI_MANUAL_HALF_PERIOD_US);
            kelo_hal_gpio_write(&gpio_i2s_sck, false);
            kelo_delay_us(KELO_HAL_SAI_MANUAL_HALF_PERIOD_US);
        }
    }
    kelo_hal_sai_init_pins(KeloHalSaiPinDriverPeripheral);
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_sai_disable_amplifier(void) {
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    ns4168_power_off(kelo_hal_sai.ns4168);
    __kelo_critical_exit(__kelo_critical_info);
}
