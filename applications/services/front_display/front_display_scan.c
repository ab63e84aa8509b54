/*
 * Drives the row scan from one timer: each TIM5 update makes DMA send one row-select byte through
 * SPI2 and starts a burst of TIM8 pulses, and a compare output latches the row. The byte table
 * repeats without help from the processor. A frame is tied to it by a one-shot chain:
 * front_display_scan_data_sync_enable waits for the end of the table, that interrupt opens the
 * TIM5 compare interrupt, and its handler starts the driver's DMA and closes itself. Init has to
 * come before start, and the rows stay dark until front_display_scan_output_enable fills the
 * table.
 */
#include "front_display_scan.h"

#include <chip.h>
#include <kelo_hal_bus.h>
#include <kelo_hal_dma.h>
#include <kelo_hal_gpio.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_resources.h>
#include <string.h>

#include "front_display_driver.h"
#include "kelo_check.h"

#define FRONT_DISPLAY_SCAN_ALL_OFF 0x20U
#define FRONT_DISPLAY_SCAN_PRESCALER 15U
#define FRONT_DISPLAY_SCAN_PERIOD 179U
#define FRONT_DISPLAY_SCAN_SYNC_POINT 170U
#define FRONT_DISPLAY_SCAN_LATCH_POINT 176U
#define FRONT_DISPLAY_SCAN_GCLK_PRESCALER 9U
/* A pulse takes (9 + 1) * 2 = 20 timer clocks, so a burst takes 138 * 20 = 2760. A line takes (15
   + 1) * (179 + 1) = 2880, which leaves 120 for the burst to end before the next line if both
   timers are clocked alike. */
#define FRONT_DISPLAY_SCAN_GCLK_BURST 138U
#define FRONT_DISPLAY_SCAN_SPI_DMA_REQUEST 9U

typedef struct {
    ChipDmaLinkNode dma_link_node __attribute__((aligned(8)));
    uint32_t dma_channel;
    /* Read by the DMA for as long as the scan runs; rewriting the bytes changes the rows without
       stopping the channel. */
    uint8_t scan_order_table[FRONT_DISPLAY_SCAN_LINES];
} FrontDisplayScan;

static FrontDisplayScan led_scan;

static const uint8_t front_display_scan_row_select[FRONT_DISPLAY_SCAN_LINES] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

static void front_display_scan_line_timer_init(void) {
    kelo_hal_bus_enable(KeloHalBusTIM5);
    ChipTim* tim = CHIP_TIM5;
    chip_reg_write(&tim->CR1, CHIP_TIM_CR1_ARPE);
    chip_reg_write(&tim->PSC, FRONT_DISPLAY_SCAN_PRESCALER);
    chip_reg_write(&tim->ARR, FRONT_DISPLAY_SCAN_PERIOD);
    chip_reg_write(&tim->RCR, 0);
    chip_reg_write(&tim->EGR, CHIP_TIM_EGR_UG);
    /* The update event goes out as the trigger that paces both the row DMA and the pulse timer. */
    chip_reg_modify(&tim->CR2, CHIP_TIM_CR2_MMS, chip_field_make(CHIP_TIM_CR2_MMS, 2));
    /* Channel 1: the frame start point; channel 2: the row latch, high for the last 4 ticks. */
    chip_reg_write(&tim->CCMR1, chip_field_make(CHIP_TIM_CCMR1_OC1M, CHIP_TIM_OCM_TOGGLE) |
                                    chip_field_make(CHIP_TIM_CCMR1_OC2M, CHIP_TIM_OCM_PWM1));
    chip_reg_write(&tim->CCR1, FRONT_DISPLAY_SCAN_SYNC_POINT);
    chip_reg_write(&tim->CCR2, FRONT_DISPLAY_SCAN_LATCH_POINT);
    chip_reg_set_bits(&tim->BDTR, CHIP_TIM_BDTR_MOE);
    chip_reg_write(&tim->CCER, CHIP_TIM_CCER_CC1E | CHIP_TIM_CCER_CC1P | CHIP_TIM_CCER_CC2E | CHIP_TIM_CCER_CC2P);
    chip_reg_clear_bits(&tim->SR, CHIP_TIM_SR_CC1IF);

    /* Above every kernel-managed priority: the handler only moves enable bits. */
    uint32_t line = ChipIrqTIM5;
    /* Clearing the line's byte, one of four in the register, gives priority 0, the highest. A
       handler at that level must not call kernel services, and this holds for the driver functions
       it calls too. */
    chip_reg_modify(&CHIP_NVIC->IPR[line / 4], 0xFFUL << (8 * (line % 4)), 0);
    chip_reg_write(&CHIP_NVIC->ISER[line / 32], 1UL << (line % 32));

    kelo_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn2);
}

static void front_display_scan_gclk_timer_init(void) {
    kelo_hal_bus_enable(KeloHalBusTIM8);
    ChipTim* tim = CHIP_TIM8;
    chip_reg_write(&tim->CR1, CHIP_TIM_CR1_ARPE | CHIP_TIM_CR1_OPM);
    chip_reg_write(&tim->PSC, FRONT_DISPLAY_SCAN_GCLK_PRESCALER);
    chip_reg_write(&tim->ARR, 1);
    /* One-pulse mode stops the counter at the update event, which comes after RCR + 1 = 138
       periods; ARR = 1 with CCR4 = 1 makes a period two ticks, one of them active. */
    chip_reg_write(&tim->RCR, FRONT_DISPLAY_SCAN_GCLK_BURST - 1U);
    chip_reg_write(&tim->EGR, CHIP_TIM_EGR_UG);
    /* Trigger mode from internal trigger 8 (TS[3] only): each line timer update starts a burst. */
    chip_reg_write(&tim->SMCR, chip_field_make(CHIP_TIM_SMCR_SMS, 6) | chip_field_make(CHIP_TIM_SMCR_TS_HIGH, 1));
    chip_reg_write(&tim->CCMR2, chip_field_make(CHIP_TIM_CCMR2_OC4M, CHIP_TIM_OCM_PWM1) | CHIP_TIM_CCMR2_OC4PE);
    chip_reg_write(&tim->CCR4, 1);
    chip_reg_set_bits(&tim->BDTR, CHIP_TIM_BDTR_MOE);
    chip_reg_write(&tim->CCER, CHIP_TIM_CCER_CC4NE | CHIP_TIM_CCER_CC4NP);
    kelo_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn3);
}

static void front_display_scan_spi_init(void) {
    chip_reg_modify(&CHIP_RCC->CCIPR1, CHIP_RCC_CCIPR1_SPI2SEL, chip_field_make(CHIP_RCC_CCIPR1_SPI2SEL, 1));
    kelo_hal_bus_enable(KeloHalBusSPI2);
    ChipSpi* spi = CHIP_SPI2;
    /* SPE is off while the configuration registers are written, since the peripheral locks them
       when enabled. */
    chip_reg_clear_bits(&spi->CR1, CHIP_SPI_CR1_SPE);
    chip_reg_write(&spi->CFG1, chip_field_make(CHIP_SPI_CFG1_MBR, 2) | chip_field_make(CHIP_SPI_CFG1_DSIZE, 7) |
                                   CHIP_SPI_CFG1_TXDMAEN);
    chip_reg_write(&spi->CFG2, chip_field_make(CHIP_SPI_CFG2_COMM, 1) | CHIP_SPI_CFG2_MASTER | CHIP_SPI_CFG2_SSM);
    chip_reg_write(&spi->CR1, CHIP_SPI_CR1_SSI);
    chip_reg_set_bits(&spi->CR1, CHIP_SPI_CR1_SPE);
    chip_reg_set_bits(&spi->CR1, CHIP_SPI_CR1_CSTART);
    kelo_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn5);
    kelo_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn3);
    chip_reg_write(&spi->TXDR, FRONT_DISPLAY_SCAN_ALL_OFF);
}

static void scan_dma_tc_irq(void* context) {
    (void)context;
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[led_scan.dma_channel];
    if(!(chip_reg_read(&ch->CCR) & CHIP_DMA_CCR_TCIE) || !(chip_reg_read(&ch->CSR) & CHIP_DMA_CSR_TCF)) return;
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_TCF);
    chip_reg_clear_bits(&ch->CCR, CHIP_DMA_CCR_TCIE);
    /* The compare flag is set once in every line whether or not its interrupt is on. Clearing the
       old one makes the handler wait for the next tick 170 instead of running at once. */
    chip_reg_clear_bits(&CHIP_TIM5->SR, CHIP_TIM_SR_CC1IF);
    chip_reg_set_bits(&CHIP_TIM5->DIER, CHIP_TIM_DIER_CC1IE);
}

static void front_display_scan_dma_init(void) {
    kelo_check(kelo_hal_dma_allocate_gpdma_channel(&led_scan.dma_channel));
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[led_scan.dma_channel];
    uint32_t ctr1 = chip_field_make(CHIP_DMA_CTR1_SDW, CHIP_DMA_WIDTH_BYTE) | CHIP_DMA_CTR1_SINC |
                    chip_field_make(CHIP_DMA_CTR1_DDW, CHIP_DMA_WIDTH_BYTE) | CHIP_DMA_CTR1_SAP;
    uint32_t ctr2 = chip_field_make(CHIP_DMA_CTR2_REQSEL, FRONT_DISPLAY_SCAN_SPI_DMA_REQUEST) | CHIP_DMA_CTR2_DREQ |
                    chip_field_make(CHIP_DMA_CTR2_TRIGM, CHIP_DMA_TRIGM_SINGLE_BURST) |
                    chip_field_make(CHIP_DMA_CTR2_TRIGSEL, CHIP_DMA_TRIGGER_TIM5_TRGO) |
                    chip_field_make(CHIP_DMA_CTR2_TRIGPOL, 1);
    uintptr_t node = (uintptr_t)&led_scan.dma_link_node;
    /* The node links to itself: the table goes out for ever. */
    uint32_t cllr = ((uint32_t)node & CHIP_DMA_CLLR_LA) | CHIP_DMA_CLLR_UPDATE_ALL;
    /* The node repeats the register values written below, and the DMA reloads them from it at the
       end of each pass; a change to one has to be made to both. */
    chip_dma_link_node_set(&led_scan.dma_link_node, ctr1, ctr2, FRONT_DISPLAY_SCAN_LINES,
                           (uintptr_t)led_scan.scan_order_table, (uintptr_t)&CHIP_SPI2->TXDR, cllr);

    chip_reg_write(&ch->CCR, chip_field_make(CHIP_DMA_CCR_PRIO, 2));
    chip_reg_write(&ch->CTR1, ctr1);
    chip_reg_write(&ch->CTR2, ctr2);
    chip_reg_write(&ch->CBR1, FRONT_DISPLAY_SCAN_LINES);
    chip_reg_write_address(&ch->CSAR, (uintptr_t)led_scan.scan_order_table);
    chip_reg_write_address(&ch->CDAR, (uintptr_t)&CHIP_SPI2->TXDR);
    chip_reg_write_address(&ch->CLBAR, node & CHIP_DMA_CLBAR_LBA);
    chip_reg_write(&ch->CLLR, cllr);
    kelo_hal_interrupt_set_isr_ex(kelo_hal_dma_get_gpdma_interrupt_id(led_scan.dma_channel),
                                  KeloHalInterruptPriorityKamiSama, scan_dma_tc_irq, NULL);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_EN);
}

void front_display_scan_init(void) {
    memset(&led_scan, 0, sizeof(led_scan));
    /* The fill is the all-off byte, not zero, and it precedes the DMA that reads the table. */
    memset(led_scan.scan_order_table, FRONT_DISPLAY_SCAN_ALL_OFF, sizeof(led_scan.scan_order_table));
    front_display_scan_line_timer_init();
    front_display_scan_gclk_timer_init();
    front_display_scan_spi_init();
    front_display_scan_dma_init();
}

void front_display_scan_start(void) {
    chip_reg_set_bits(&CHIP_TIM5->CR1, CHIP_TIM_CR1_CEN);
}

void front_display_scan_output_enable(bool enable) {
    if(enable) {
        /* The DMA may be reading the table during the copy, so the change takes hold in the middle
           of a pass rather than from the first row. */
        memcpy(led_scan.scan_order_table, front_display_scan_row_select, sizeof(led_scan.scan_order_table));
    } else {
        memset(led_scan.scan_order_table, FRONT_DISPLAY_SCAN_ALL_OFF, sizeof(led_scan.scan_order_table));
    }
}

void front_display_scan_data_sync_disable(void) {
    /* The table end first: its handler would enable the compare interrupt again. */
    chip_reg_clear_bits(&CHIP_GPDMA1->CH[led_scan.dma_channel].CCR, CHIP_DMA_CCR_TCIE);
    chip_reg_clear_bits(&CHIP_TIM5->DIER, CHIP_TIM_DIER_CC1IE);
}

void front_display_scan_data_sync_enable(void) {
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[led_scan.dma_channel];
    /* The flag is set at each table end even while no frame is waiting. Left set, it would raise
       the interrupt in the middle of a pass, and the frame would start on the wrong row. */
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_TCF);
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_TCIE);
}

void TIM5_IRQHandler(void) {
    ChipTim* tim = CHIP_TIM5;
    if(!(chip_reg_read(&tim->DIER) & CHIP_TIM_DIER_CC1IE) || !(chip_reg_read(&tim->SR) & CHIP_TIM_SR_CC1IF)) return;
    chip_reg_clear_bits(&tim->SR, CHIP_TIM_SR_CC1IF);
    /* The vsync byte has to be written to the port before the DMA begins to feed the same data
       register. */
    front_display_driver_vsync_trig();
    front_display_driver_send_buf_start();
    /* Without this the handler would set the DMA's enable bit again on each following line. */
    chip_reg_clear_bits(&tim->DIER, CHIP_TIM_DIER_CC1IE);
}

void front_display_scan_deinit(void) {
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[led_scan.dma_channel];
    /* The channel keeps itself going through its own link, so it is stopped and unlinked before it
       is freed and before SPI2 and TIM5 are switched off. */
    chip_reg_set_bits(&ch->CCR, CHIP_DMA_CCR_SUSP);
    chip_reg_write(&ch->CCR, CHIP_DMA_CCR_RESET);
    chip_reg_write(&ch->CLLR, 0);
    chip_reg_write_address(&ch->CLBAR, 0);
    kelo_hal_dma_free_gpdma_channel(led_scan.dma_channel);

    kelo_hal_bus_reset(KeloHalBusSPI2);
    kelo_hal_bus_disable(KeloHalBusSPI2);
    kelo_hal_gpio_init_simple(&gpio_front_display_scan_clk, GpioModeInput);
    kelo_hal_gpio_init_simple(&gpio_front_display_scan_sdi, GpioModeInput);

    kelo_hal_bus_reset(KeloHalBusTIM8);
    kelo_hal_bus_disable(KeloHalBusTIM8);
    kelo_hal_gpio_init_simple(&gpio_front_display_gclk, GpioModeInput);

    kelo_hal_bus_reset(KeloHalBusTIM5);
    kelo_hal_bus_disable(KeloHalBusTIM5);
    kelo_hal_gpio_init_simple(&gpio_front_display_scan_latch, GpioModeInput);
    uint32_t line = ChipIrqTIM5;
    /* The barriers after this write make sure that the interrupt is off before the function
       returns. */
    chip_reg_write(&CHIP_NVIC->ICER[line / 32], 1UL << (line % 32));
    chip_dsb();
    chip_isb();
}
