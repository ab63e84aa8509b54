#include "kelo_hal_random.h"

#include <chip.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_base.h"
#include "kelo_check.h"
#include "kelo_hal_bus.h"
#include "kelo_mutex.h"

#define KELO_HAL_RANDOM_SEED_RECOVERY_READS 12U

static KeloMutex* kelo_hal_random_mutex = NULL;

static void kelo_hal_random_enable(void) {
    kelo_check(kelo_mutex_acquire(kelo_hal_random_mutex, KeloWaitForever) == KeloStatusOk);
    chip_reg_set_bits(&CHIP_RNG->CR, CHIP_RNG_CR_RNGEN);
}

static void kelo_hal_random_disable(void) {
    chip_reg_clear_bits(&CHIP_RNG->CR, CHIP_RNG_CR_RNGEN);
    kelo_check(kelo_mutex_release(kelo_hal_random_mutex) == KeloStatusOk);
}

static uint32_t kelo_hal_random_read_rng(void) {
    for(;;) {
        uint32_t sr = chip_reg_read(&CHIP_RNG->SR);
        if(sr & CHIP_RNG_SR_CEIS) {
            chip_reg_clear_bits(&CHIP_RNG->SR, CHIP_RNG_SR_CEIS);
        }
        if(sr & CHIP_RNG_SR_SEIS) {
            /* The chip's recovery: clear the flag, flush the pipeline. */
            chip_reg_clear_bits(&CHIP_RNG->SR, CHIP_RNG_SR_SEIS);
            for(uint32_t i = 0; i < KELO_HAL_RANDOM_SEED_RECOVERY_READS; i++) {
                (void)chip_reg_read(&CHIP_RNG->DR);
            }
        }
        if((sr & CHIP_RNG_SR_DRDY) && !(sr & (CHIP_RNG_SR_CECS | CHIP_RNG_SR_SECS))) {
            return chip_reg_read(&CHIP_RNG->DR);
        }
    }
}

void kelo_hal_random_init(void) {
    kelo_hal_bus_enable(KeloHalBusRNG);
    chip_reg_clear_bits(&CHIP_RCC->CCIPR2, CHIP_RCC_CCIPR2_RNGSEL); /* HSI48 */
    kelo_hal_random_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    srand(kelo_hal_random_get());
}

uint32_t kelo_hal_random_get(void) {
    kelo_hal_random_enable();
    uint32_t value = kelo_hal_random_read_rng();
    kelo_hal_random_disable();
    return value;
}

void kelo_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    kelo_check(buf);
    kelo_check(len);
    kelo_hal_random_enable();
    uint32_t at = 0;
    while(at < len) {
        uint32_t word = kelo_hal_random_read_rng();
        uint8_t bytes[4] = {(uint8_t)word, (uint8_t)(word >> 8), (uint8_t)(word >> 16), (uint8_t)(word >> 24)};
        uint32_t piece = len - at < 4U ? len - at : 4U;
        memcpy(&buf[at], bytes, piece);
        at += piece;
    }
    kelo_hal_random_disable();
}
