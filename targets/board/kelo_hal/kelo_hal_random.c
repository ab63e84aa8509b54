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

#define KELO_HAL_RANDOM_UNBOUNDED UINT32_MAX
/* Seed errors that a bounded read recovers from before it reports the generator as failed, and status
 * reads without a ready word (a clock error that does not clear). */
#define KELO_HAL_RANDOM_MAX_RECOVERIES 3U
#define KELO_HAL_RANDOM_MAX_POLLS 1000U

/* One word; false when the bound ran out first (never with KELO_HAL_RANDOM_UNBOUNDED). */
static bool kelo_hal_random_read_rng(uint32_t* value, uint32_t max_recoveries) {
    uint32_t recoveries = 0;
    uint32_t polls = 0;
    for(;;) {
        uint32_t sr = chip_reg_read(&CHIP_RNG->SR);
        if(sr & CHIP_RNG_SR_CEIS) {
            chip_reg_clear_bits(&CHIP_RNG->SR, CHIP_RNG_SR_CEIS);
        }
        if(sr & CHIP_RNG_SR_SEIS) {
            if(max_recoveries != KELO_HAL_RANDOM_UNBOUNDED && recoveries++ == max_recoveries) return false;
            /* The chip's recovery: clear the flag, flush the pipeline. */
            chip_reg_clear_bits(&CHIP_RNG->SR, CHIP_RNG_SR_SEIS);
            for(uint32_t i = 0; i < KELO_HAL_RANDOM_SEED_RECOVERY_READS; i++) {
                (void)chip_reg_read(&CHIP_RNG->DR);
            }
        }
        if((sr & CHIP_RNG_SR_DRDY) && !(sr & (CHIP_RNG_SR_CECS | CHIP_RNG_SR_SECS))) {
            *value = chip_reg_read(&CHIP_RNG->DR);
            return true;
        }
        if(max_recoveries != KELO_HAL_RANDOM_UNBOUNDED && ++polls > KELO_HAL_RANDOM_MAX_POLLS) return false;
    }
}

static bool kelo_hal_random_fill(uint8_t* buf, uint32_t len, uint32_t max_recoveries) {
    kelo_check(buf);
    kelo_check(len);
    kelo_hal_random_enable();
    uint32_t at = 0;
    bool ok = true;
    while(at < len) {
        uint32_t word = 0;
        if(!kelo_hal_random_read_rng(&word, max_recoveries)) {
            ok = false;
            break;
        }
        uint8_t bytes[4] = {(uint8_t)word, (uint8_t)(word >> 8), (uint8_t)(word >> 16), (uint8_t)(word >> 24)};
        uint32_t piece = len - at < 4U ? len - at : 4U;
        memcpy(&buf[at], bytes, piece);
        at += piece;
    }
    kelo_hal_random_disable();
    return ok;
}

void kelo_hal_random_init(void) {
    kelo_hal_bus_enable(KeloHalBusRNG);
    chip_reg_clear_bits(&CHIP_RCC->CCIPR2, CHIP_RCC_CCIPR2_RNGSEL); /* HSI48 */
    kelo_hal_random_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    srand(kelo_hal_random_get());
}

uint32_t kelo_hal_random_get(void) {
    kelo_hal_random_enable();
    uint32_t value = 0;
    (void)kelo_hal_random_read_rng(&value, KELO_HAL_RANDOM_UNBOUNDED);
    kelo_hal_random_disable();
    return value;
}

void kelo_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    (void)kelo_hal_random_fill(buf, len, KELO_HAL_RANDOM_UNBOUNDED);
}

bool kelo_hal_random_try_fill_buf(uint8_t* buf, uint32_t len) {
    return kelo_hal_random_fill(buf, len, KELO_HAL_RANDOM_MAX_RECOVERIES);
}
