#include "kelo_hal_console.h"

#include <chip.h>
#include <stdbool.h>
#include <stdint.h>

#include "kelo_hal_clock.h"

/* The console runs on USART6 at 230400 baud from the system clock; a port that is down (clock, port or
 * transmit pin) is brought up for the write and put back as it was, so a report written before the
 * console exists (or while it is detached) still gets out. */
#define KELO_HAL_CONSOLE_BAUD 230400UL

/* The transmit line: PC3 in alternate function 7 (the port's own pin set-up is the serial driver's). */
#define KELO_HAL_CONSOLE_TX_PORT CHIP_GPIOC
#define KELO_HAL_CONSOLE_TX_PIN 3U
#define KELO_HAL_CONSOLE_TX_AF 7U

typedef struct {
    uint32_t enable;
    uint32_t reset;
    uint32_t cr1;
    uint32_t brr;
    uint32_t presc;
    uint32_t moder;
    uint32_t afr;
} KeloHalConsoleSaved;

static bool kelo_hal_console_tx_pin_is_up(void) {
    const uint32_t shift = 2U * KELO_HAL_CONSOLE_TX_PIN;
    const uint32_t af_shift = 4U * KELO_HAL_CONSOLE_TX_PIN;
    return ((chip_reg_read(&KELO_HAL_CONSOLE_TX_PORT->MODER) >> shift) & 3U) == CHIP_GPIO_MODE_ALTERNATE &&
           ((chip_reg_read(&KELO_HAL_CONSOLE_TX_PORT->AFR[0]) >> af_shift) & 0xFU) == KELO_HAL_CONSOLE_TX_AF;
}

static bool kelo_hal_console_is_up(void) {
    uint32_t cr1 = chip_reg_read(&CHIP_USART6->CR1);
    return (chip_reg_read(&CHIP_RCC->APB1ENR1) & CHIP_RCC_APB1_1_USART6) &&
           !(chip_reg_read(&CHIP_RCC->APB1RSTR1) & CHIP_RCC_APB1_1_USART6) && (cr1 & CHIP_USART_CR1_UE) &&
           (cr1 & CHIP_USART_CR1_TE) && kelo_hal_console_tx_pin_is_up();
}

static void kelo_hal_console_bring_up(KeloHalConsoleSaved* saved) {
    saved->enable = chip_reg_read(&CHIP_RCC->APB1ENR1) & CHIP_RCC_APB1_1_USART6;
    saved->reset = chip_reg_read(&CHIP_RCC->APB1RSTR1) & CHIP_RCC_APB1_1_USART6;
    chip_reg_set_bits(&CHIP_RCC->APB1ENR1, CHIP_RCC_APB1_1_USART6);
    chip_reg_clear_bits(&CHIP_RCC->APB1RSTR1, CHIP_RCC_APB1_1_USART6);
    saved->cr1 = chip_reg_read(&CHIP_USART6->CR1);
    saved->brr = chip_reg_read(&CHIP_USART6->BRR);
    saved->presc = chip_reg_read(&CHIP_USART6->PRESC);
    if(!(saved->cr1 & CHIP_USART_CR1_UE)) {
        uint32_t clock = SystemCoreClock; /* the system clock: the port's kernel clock */
        chip_reg_write(&CHIP_USART6->PRESC, 0);
        chip_reg_write(&CHIP_USART6->BRR, (clock + KELO_HAL_CONSOLE_BAUD / 2U) / KELO_HAL_CONSOLE_BAUD);
    }
    chip_reg_write(&CHIP_USART6->CR1, saved->cr1 | CHIP_USART_CR1_UE | CHIP_USART_CR1_TE);
    saved->moder = chip_reg_read(&KELO_HAL_CONSOLE_TX_PORT->MODER);
    saved->afr = chip_reg_read(&KELO_HAL_CONSOLE_TX_PORT->AFR[0]);
    chip_reg_modify(&KELO_HAL_CONSOLE_TX_PORT->AFR[0], 0xFU << (4U * KELO_HAL_CONSOLE_TX_PIN),
                    KELO_HAL_CONSOLE_TX_AF << (4U * KELO_HAL_CONSOLE_TX_PIN));
    chip_reg_modify(&KELO_HAL_CONSOLE_TX_PORT->MODER, 3U << (2U * KELO_HAL_CONSOLE_TX_PIN),
                    CHIP_GPIO_MODE_ALTERNATE << (2U * KELO_HAL_CONSOLE_TX_PIN));
}

static void kelo_hal_console_restore(const KeloHalConsoleSaved* saved) {
    while(!(chip_reg_read(&CHIP_USART6->ISR) & CHIP_USART_ISR_TC)) {
    }
    chip_reg_write(&CHIP_USART6->CR1, saved->cr1);
    chip_reg_write(&CHIP_USART6->BRR, saved->brr);
    chip_reg_write(&CHIP_USART6->PRESC, saved->presc);
    chip_reg_write(&KELO_HAL_CONSOLE_TX_PORT->MODER, saved->moder);
    chip_reg_write(&KELO_HAL_CONSOLE_TX_PORT->AFR[0], saved->afr);
    if(saved->reset) chip_reg_set_bits(&CHIP_RCC->APB1RSTR1, CHIP_RCC_APB1_1_USART6);
    if(!saved->enable) chip_reg_clear_bits(&CHIP_RCC->APB1ENR1, CHIP_RCC_APB1_1_USART6);
}

void kelo_hal_console_write_raw(const char* data, size_t size) {
    if(data == NULL || size == 0) return;
    KeloHalConsoleSaved saved = {0}; /* for the compiler: the bring-up sets what the restore reads */
    bool was_up = kelo_hal_console_is_up();
    if(!was_up) kelo_hal_console_bring_up(&saved);
    for(size_t i = 0; i < size; i++) {
        while(!(chip_reg_read(&CHIP_USART6->ISR) & CHIP_USART_ISR_TXFNF)) {
        }
        chip_reg_write(&CHIP_USART6->TDR, (uint8_t)data[i]);
    }
    if(!was_up) kelo_hal_console_restore(&saved);
}
