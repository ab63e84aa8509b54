#include "kelo_hal_resources.h"

#include "kelo_hal_bus.h"
#include "kelo_hal_interrupt_private.h"

#define KELO_HAL_RESOURCES_EXTI_PRIORITY 10U

const GpioPin gpio_log_usart_tx = {.port = CHIP_GPIOC, .pin = 1U << 3};
const GpioPin gpio_log_usart_rx = {.port = CHIP_GPIOC, .pin = 1U << 2};
const GpioPin gpio_usart1_tx = {.port = CHIP_GPIOB, .pin = 1U << 6};
const GpioPin gpio_usart1_rx = {.port = CHIP_GPIOB, .pin = 1U << 7};
const GpioPin gpio_usart1_rts = {.port = CHIP_GPIOB, .pin = 1U << 3};
const GpioPin gpio_usart1_cts = {.port = CHIP_GPIOB, .pin = 1U << 4};
const GpioPin gpio_usart2_tx = {.port = CHIP_GPIOA, .pin = 1U << 2};
const GpioPin gpio_usart2_rx = {.port = CHIP_GPIOA, .pin = 1U << 3};
const GpioPin gpio_917_rst = {.port = CHIP_GPIOA, .pin = 1U << 4};
const GpioPin gpio_917_swo = {.port = CHIP_GPIOC, .pin = 1U << 7};
const GpioPin gpio_bq25798_irq = {.port = CHIP_GPIOC, .pin = 1U << 6};
const GpioPin gpio_sd_card_d0 = {.port = CHIP_GPIOC, .pin = 1U << 8};
const GpioPin gpio_sd_card_d1 = {.port = CHIP_GPIOC, .pin = 1U << 9};
const GpioPin gpio_sd_card_d2 = {.port = CHIP_GPIOC, .pin = 1U << 10};
const GpioPin gpio_sd_card_d3 = {.port = CHIP_GPIOC, .pin = 1U << 11};
const GpioPin gpio_sd_card_ck = {.port = CHIP_GPIOC, .pin = 1U << 12};
const GpioPin gpio_sd_card_cmd = {.port = CHIP_GPIOD, .pin = 1U << 2};
const GpioPin gpio_usb_dm = {.port = CHIP_GPIOA, .pin = 1U << 11};
const GpioPin gpio_usb_dp = {.port = CHIP_GPIOA, .pin = 1U << 12};
const GpioPin gpio_ucpd_cc1 = {.port = CHIP_GPIOA, .pin = 1U << 15};
const GpioPin gpio_ucpd_cc2 = {.port = CHIP_GPIOB, .pin = 1U << 15};
const GpioPin gpio_back_display_spi_sdin = {.port = CHIP_GPIOA, .pin = 1U << 7};
const GpioPin gpio_back_display_spi_sclk = {.port = CHIP_GPIOA, .pin = 1U << 5};
const GpioPin gpio_back_display_cs = {.port = CHIP_GPIOA, .pin = 1U << 6};
const GpioPin gpio_back_display_dc = {.port = CHIP_GPIOC, .pin = 1U << 4};
const GpioPin gpio_back_display_fr = {.port = CHIP_GPIOC, .pin = 1U << 5};
const GpioPin gpio_back_display_vcc_en = {.port = CHIP_GPIOC, .pin = 1U << 0};
const GpioPin gpio_i2c_scl = {.port = CHIP_GPIOB, .pin = 1U << 8};
const GpioPin gpio_i2c_sda = {.port = CHIP_GPIOB, .pin = 1U << 9};
const GpioPin gpio_front_display_power_en = {.port = CHIP_GPIOB, .pin = 1U << 12};
const GpioPin gpio_front_display_scan_sdi = {.port = CHIP_GPIOC, .pin = 1U << 1};
const GpioPin gpio_front_display_scan_clk = {.port = CHIP_GPIOB, .pin = 1U << 13};
const GpioPin gpio_front_display_scan_latch = {.port = CHIP_GPIOA, .pin = 1U << 1};
const GpioPin gpio_front_display_gclk = {.port = CHIP_GPIOB, .pin = 1U << 2};
const GpioPin gpio_front_display_sdi_ospi_d0 = {.port = CHIP_GPIOB, .pin = 1U << 1};
const GpioPin gpio_front_display_le_ospi_d1 = {.port = CHIP_GPIOB, .pin = 1U << 0};
const GpioPin gpio_front_display_dclk_ospi_clk = {.port = CHIP_GPIOB, .pin = 1U << 10};
const GpioPin gpio_i2s_fs = {.port = CHIP_GPIOA, .pin = 1U << 9};
const GpioPin gpio_i2s_sck = {.port = CHIP_GPIOA, .pin = 1U << 8};
const GpioPin gpio_i2s_sd = {.port = CHIP_GPIOA, .pin = 1U << 10};
const GpioPin gpio_audio_en = {.port = CHIP_GPIOH, .pin = 1U << 3};

void kelo_hal_resources_init_early(void) {
    for(KeloHalBus bus = KeloHalBusGPIOA; bus <= KeloHalBusGPIOJ; bus++) {
        kelo_hal_bus_enable(bus);
    }
    for(uint32_t line = 0; line < CHIP_EXTI_LINES; line++) {
        kelo_hal_nvic_enable(ChipIrqEXTI0 + line, KELO_HAL_RESOURCES_EXTI_PRIORITY);
    }
}

void kelo_hal_resources_deinit_early(void) {
    for(KeloHalBus bus = KeloHalBusGPIOA; bus <= KeloHalBusGPIOJ; bus++) {
        kelo_hal_bus_disable(bus);
    }
}
