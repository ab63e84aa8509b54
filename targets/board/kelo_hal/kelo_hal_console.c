#include "kelo_hal_console.h"

#include <chip.h>
#include <stdbool.h>
#include <stdint.h>

#include "kelo_hal_clock.h"

/* The console runs on USART6 at 230400 baud from the system clock; a port that is down is brought up
 * for the write and put back as it was, so a report written before the console exists (or while it is
 * detached) still gets out. */
#define KELO_HAL_CONSOLE_BAUD 230400UL

typedef struct {
    uint32_t enable;
    uint32_t reset;
    uint32_t cr1;
    uint32_t brr;
    uint32_t presc;
} KeloHalConsoleSaved;

static bool kelo_hal_console_is_up(void) {
    uint32_t cr1 = chip_reg_read(&CHIP_USART6->CR1);
    return (chip_reg_read(&CHIP_RCC->APB1ENR1) & CHIP_RCC_APB1_1_USART6) &&
           !(chip_reg_read(&CHIP_RCC->APB1RSTR1) & CHIP_RCC_APB1_1_USART6) && (cr1 & CHIP_USART_CR1_UE) &&
           (cr1 & CHIP_USART_CR1_TE);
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
}

static void kelo_hal_console_restore(const KeloHalConsoleSaved* saved) {
    while(!(chip_reg_read(&CHIP_USART6->ISR) & CHIP_USART_ISR_TC)) {
    }
    chip_reg_write(&CHIP_USART6->CR1, saved->cr1);
    chip_reg_write(&CHIP_USART6->BRR, saved->brr);
    chip_reg_write(&CHIP_USART6->PRESC, saved->presc);
    if(saved->reset) chip_reg_set_bits(&CHIP_RCC->APB1RSTR1, CHIP_RCC_APB1_1_USART6);
    if(!saved->enable) chip_reg_clear_bits(&CHIP_RCC->APB1ENR1, CHIP_RCC_APB1_1_USART6);
}

void kelo_hal_console_write_raw(const char* data, size_t size) {
    if(data == NULL || size == 0) return;
    KeloHalConsoleSaved saved;
    bool was_up = kelo_hal_console_is_up();
    if(!was_up) kelo_hal_console_bring_up(&saved);
    for(size_t i = 0; i < size; i++) {
        while(!(chip_reg_read(&CHIP_USART6->ISR) & CHIP_USART_ISR_TXFNF)) {
        }
        chip_reg_write(&CHIP_USART6->TDR, (uint8_t)data[i]);
    }
    if(!was_up) kelo_hal_console_restore(&saved);
}
