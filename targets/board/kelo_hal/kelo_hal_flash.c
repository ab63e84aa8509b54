/*
 * Programs flash in 16-byte quad words through the controller's key-protected registers, for the
 * OTP blocks and the device secret, and clears one option bit at start-up. Both programming paths
 * enter a critical section, unlock, erase if needed, program, lock, invalidate the instruction
 * cache and leave. Unlocking requires a locked controller, so two unlocks without a lock between
 * them crash. Controller errors and time-outs crash too; a false result from OTP programming means
 * that the target was not erased.
 */
#include "kelo_hal_flash.h"

#include <chip.h>
#include <chip_flash_ctrl.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_random.h"
#include "kelo_kernel.h"
#include "mbedtls/platform_util.h"

#define FLASH_TIMEOUT_US 1000000U
#define QUAD_WORD 16U

_Static_assert(sizeof(KeloHalFlashOtpHeader) == 4, "the block header is 4 bytes");

void kelo_hal_flash_unlock(void) {
    kelo_check(chip_reg_is_set(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_LOCK));
    /* Both keys are needed, in this order; the check below crashes if the controller did not
       accept them. */
    chip_reg_write(&CHIP_FLASH_CTRL->NSKEYR, CHIP_FLASH_KEY1);
    chip_reg_write(&CHIP_FLASH_CTRL->NSKEYR, CHIP_FLASH_KEY2);
    kelo_check(!chip_reg_is_set(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_LOCK));
}

void kelo_hal_flash_lock(void) {
    chip_reg_set_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_LOCK);
    kelo_check(chip_reg_is_set(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_LOCK));
}

/* Call kelo_hal_flash_unlock first, as kelo_hal_flash_init does: the option lock opens only on an
   unlocked controller. */
void kelo_hal_flash_ob_unlock(void) {
    chip_reg_write(&CHIP_FLASH_CTRL->OPTKEYR, CHIP_FLASH_OPTKEY1);
    chip_reg_write(&CHIP_FLASH_CTRL->OPTKEYR, CHIP_FLASH_OPTKEY2);
    kelo_check(!chip_reg_is_set(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_OPTLOCK));
}

/* True when at least one of the given status bits is set. */
static bool kelo_hal_flash_is_set(uint32_t bits) {
    return chip_reg_read(&CHIP_FLASH_CTRL->NSSR) & bits;
}

/* Polls until none of the bits is set; after one second it crashes with the caller's message,
   which tells which step hung. */
static void kelo_hal_flash_wait_clear(uint32_t bits, const char* timeout_message) {
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(FLASH_TIMEOUT_US);
    while(kelo_hal_flash_is_set(bits)) {
        if(kelo_hal_cortex_timer_is_expired(timer)) {
            kelo_crash(timeout_message);
        }
    }
}

/* Status flags are cleared by writing 1 to them, so a plain write of the error mask leaves the
   others alone. */
static void kelo_hal_flash_clear_errors(void) {
    chip_reg_write(&CHIP_FLASH_CTRL->NSSR, CHIP_FLASH_NSSR_ERRORS);
}

/* Programs from *bytes_programmed_total up to total_length, one quad word per round. The counter
   moves by 16 each time and so ends rounded up: 20 bytes go out as 16 and 4, and the counter ends
   at 32. The caller must have unlocked the controller and made sure that the target is erased. The
   result can only be true, since failures crash. */
bool kelo_hal_flash_program_quad_word_remainder(uint32_t page_start_addr, uint16_t* bytes_programmed_total,
                                                const uint8_t* data, uint16_t total_length) {
    while(*bytes_programmed_total < total_length) {
        uint16_t done = *bytes_programmed_total;
        uint32_t quad[QUAD_WORD / 4];
        uint16_t chunk = (uint16_t)(total_length - done) < QUAD_WORD ? (uint16_t)(total_length - done) : QUAD_WORD;
        /* Bytes past the end of the data stay 0xFF, the erased value. The local copy also lets
           data have any alignment while whole words are written. */
        memset(quad, 0xFF, sizeof(quad));
        memcpy(quad, data + done, chunk);

        kelo_hal_flash_wait_clear(CHIP_FLASH_NSSR_BSY, "BSY timeout: QW pre-write");
        if(kelo_hal_flash_is_set(CHIP_FLASH_NSSR_WDW)) {
            kelo_hal_flash_clear_errors();
            kelo_hal_flash_wait_clear(CHIP_FLASH_NSSR_WDW, "WDW timeout: QW pre-write");
        }

        /* Errors left from an earlier operation must go first, or the check after the write would
           blame this quad word for them. */
        kelo_hal_flash_clear_errors();
        chip_reg_set_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_PG);
        /* The quad word goes out as consecutive words (two double words on the chip's bus). */
        volatile uint32_t* target = chip_otp_address(page_start_addr + done);
        kelo_check(target);
        for(uint32_t i = 0; i < QUAD_WORD / 4; i++) {
            chip_reg_write(&target[i], quad[i]);
        }

        kelo_hal_flash_wait_clear(CHIP_FLASH_NSSR_WDW, "WDW timeout: QW write");
        kelo_hal_flash_wait_clear(CHIP_FLASH_NSSR_BSY, "BSY clear timeout: QW write");
        if(kelo_hal_flash_is_set(CHIP_FLASH_NSSR_EOP)) {
            chip_reg_write(&CHIP_FLASH_CTRL->NSSR, CHIP_FLASH_NSSR_EOP);
        }
        if(kelo_hal_flash_is_set(CHIP_FLASH_NSSR_OPERR | CHIP_FLASH_NSSR_PROGERR | CHIP_FLASH_NSSR_WRPERR |
                                 CHIP_FLASH_NSSR_PGAERR | CHIP_FLASH_NSSR_SIZERR | CHIP_FLASH_NSSR_PGSERR)) {
            kelo_crash("error: QW write");
        }
        chip_reg_clear_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_PG);
        *bytes_programmed_total = (uint16_t)(done + QUAD_WORD);
    }
    return true;
}

bool kelo_hal_flash_program_otp_block(uint32_t base, const uint8_t* data, uint16_t length) {
    kelo_assert(base >= KELO_HAL_FLASH_OTP_BASE);
    kelo_assert(base + length <= KELO_HAL_FLASH_OTP_BASE + KELO_HAL_FLASH_OTP_SIZE);
    kelo_assert(base % QUAD_WORD == 0);
    kelo_assert(data);

    /* Every quad word the programming touches (the padded tail included) must still be erased. */
    uint32_t span = ((uint32_t)length + QUAD_WORD - 1U) / QUAD_WORD * QUAD_WORD;
    const volatile uint32_t* words = chip_otp_address(base);
    /* With length 20 the span is 32 bytes, so eight words are checked. One word that is not erased
       refuses the call before the controller is unlocked. */
    for(uint32_t i = 0; i < span / 4U; i++) {
        if(chip_reg_read(&words[i]) != 0xFFFFFFFFU) {
            return false;
        }
    }

    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    kelo_hal_flash_unlock();
    /* Burst writing must be off, because the data goes out one quad word at a time. */
    chip_reg_clear_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_BWR);
    uint16_t done = 0;
    bool result = kelo_hal_flash_program_quad_word_remainder(base, &done, data, length);
    if(result) {
        chip_reg_clear_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_PG | CHIP_FLASH_NSCR_BWR);
    }
    kelo_hal_flash_lock();
    /* Reads through the instruction cache must see the new content. */
    chip_reg_set_bits(&CHIP_ICACHE->CR, CHIP_ICACHE_CR_CACHEINV);
    __kelo_critical_exit(__kelo_critical_info);
    return result;
}

/* The record at the start of the data page: magic, version, two spare words, the secret. */
#define DEVICE_SECRET_MAGIC 0x54455344U /* "DSET" */
#define DEVICE_SECRET_VERSION 1U

typedef struct {
    uint32_t magic;
    uint32_t version;
    uint32_t spare[2];
    uint8_t secret[KELO_HAL_FLASH_DEVICE_SECRET_SIZE];
} KeloHalFlashDeviceSecret;

/* The record is 48 bytes, three quad words, so it needs no padding and the secret starts on a quad
   word of its own at offset 16. */
_Static_assert(sizeof(KeloHalFlashDeviceSecret) % QUAD_WORD == 0, "whole quad words");

/* Fills out in either case and returns whether magic and version match; an erased page reads as
   all ones and so counts as having no secret yet. */
static bool kelo_hal_flash_read_device_secret(KeloHalFlashDeviceSecret* out) {
    const volatile uint32_t* words = chip_otp_address(KELO_HAL_FLASH_DATA_PAGE_BASE);
    kelo_check(words);
    uint32_t* copy = (uint32_t*)out;
    for(uint32_t i = 0; i < sizeof(*out) / 4U; i++) copy[i] = chip_reg_read(&words[i]);
    return out->magic == DEVICE_SECRET_MAGIC && out->version == DEVICE_SECRET_VERSION;
}

static void kelo_hal_flash_erase_data_page(void) {
    kelo_hal_flash_wait_clear(CHIP_FLASH_NSSR_BSY, "BSY timeout: page erase");
    kelo_hal_flash_clear_errors();
    /* A plain write replaces the whole register, so no other mode bit stays on; page and bank must
       be selected before STRT starts the erase. */
    chip_reg_write(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_PER | CHIP_FLASH_NSCR_BKER |
                                               (KELO_HAL_FLASH_DATA_PAGE_NUMBER << CHIP_FLASH_NSCR_PNB_SHIFT));
    chip_reg_set_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_STRT);
    kelo_hal_flash_wait_clear(CHIP_FLASH_NSSR_BSY, "BSY timeout: page erase");
    if(kelo_hal_flash_is_set(CHIP_FLASH_NSSR_ERRORS)) kelo_crash("error: page erase");
    chip_reg_write(&CHIP_FLASH_CTRL->NSSR, CHIP_FLASH_NSSR_EOP);
    chip_reg_clear_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_PER | CHIP_FLASH_NSCR_BKER | CHIP_FLASH_NSCR_PNB);
}

/* Copies out the stored secret, or first makes and stores one if the page has no valid record. The
   record and the fresh draw are wiped from the stack on each path that returns, so a new path has
   to do the same. */
void kelo_hal_flash_get_device_secret(uint8_t secret[KELO_HAL_FLASH_DEVICE_SECRET_SIZE]) {
    kelo_check(secret);
    KeloHalFlashDeviceSecret record;
    if(!kelo_hal_flash_read_device_secret(&record)) {
        KeloHalFlashDeviceSecret fresh;
        memset(&fresh, 0xFF, sizeof(fresh));
        fresh.magic = DEVICE_SECRET_MAGIC;
        fresh.version = DEVICE_SECRET_VERSION;
        /* Drawn before the critical section to keep the generator's work out of it; the draw is
           thrown away if another thread has stored a record by then. */
        kelo_hal_random_fill_buf(fresh.secret, sizeof(fresh.secret));
        __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
        /* Another thread may have made it meanwhile: the first one made is the secret for good. */
        if(kelo_hal_flash_read_device_secret(&record)) {
            __kelo_critical_exit(__kelo_critical_info);
            memcpy(secret, record.secret, sizeof(record.secret));
            mbedtls_platform_zeroize(&fresh, sizeof(fresh));
            mbedtls_platform_zeroize(&record, sizeof(record));
            return;
        }
        record = fresh;
        mbedtls_platform_zeroize(&fresh, sizeof(fresh));
        kelo_hal_flash_unlock();
        kelo_hal_flash_erase_data_page();
        uint16_t done = 0;
        kelo_hal_flash_program_quad_word_remainder(KELO_HAL_FLASH_DATA_PAGE_BASE, &done, (const uint8_t*)&record,
                                                   sizeof(record));
        kelo_hal_flash_lock();
        chip_reg_set_bits(&CHIP_ICACHE->CR, CHIP_ICACHE_CR_CACHEINV);
        __kelo_critical_exit(__kelo_critical_info);
        /* Reading back replaces the copy in RAM, so the caller gets the bytes that the flash holds
           and that later calls will read. */
        kelo_check(kelo_hal_flash_read_device_secret(&record));
    }
    memcpy(secret, record.secret, sizeof(record.secret));
    mbedtls_platform_zeroize(&record, sizeof(record));
}

uint32_t kelo_hal_flash_otp_get_block_address(KeloHalFlashOtpBlock block) {
    if(block < KeloHalOtpBlockOtp1 || block > KeloHalOtpBlockOtp4) {
        kelo_crash(NULL);
    }
    /* Blocks count from 1: block 2 starts at 0x0BFA0080, and block 4 at 0x0BFA0180 ends exactly
       with the area. */
    return KELO_HAL_FLASH_OTP_BASE + KELO_HAL_FLASH_OTP_BLOCK_SIZE * ((uint32_t)block - 1U);
}

bool kelo_hal_flash_otp_program(KeloHalFlashOtpBlock block, const uint8_t* data, uint16_t length) {
    uint32_t base = kelo_hal_flash_otp_get_block_address(block);
    /* One-time memory: data longer than the block would burn the next block for good. */
    kelo_check(length <= KELO_HAL_FLASH_OTP_BLOCK_SIZE);
    return kelo_hal_flash_program_otp_block(base, data, length);
}

void kelo_hal_flash_init(void) {
    if(!chip_reg_is_set(&CHIP_FLASH_CTRL->OPTR, CHIP_FLASH_OPTR_PA15_PUPEN)) {
        return;
    }
    /* One timer serves both waits below, so together they may take one second. */
    KeloHalCortexTimer timer = kelo_hal_cortex_timer_get(FLASH_TIMEOUT_US);
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    while(kelo_hal_flash_is_set(CHIP_FLASH_NSSR_BSY)) {
        if(kelo_hal_cortex_timer_is_expired(timer)) kelo_crash("BSY timeout");
    }
    kelo_hal_flash_unlock();
    kelo_hal_flash_ob_unlock();
    /* This only prepares the new value: OPTSTRT programs it and OBL_LAUNCH loads it. After the
       restart the bit reads clear and the function returns at its first test. */
    chip_reg_clear_bits(&CHIP_FLASH_CTRL->OPTR, CHIP_FLASH_OPTR_PA15_PUPEN);
    chip_reg_set_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_OPTSTRT);
    while(kelo_hal_flash_is_set(CHIP_FLASH_NSSR_BSY)) {
        if(kelo_hal_cortex_timer_is_expired(timer)) kelo_crash("BSY timeout: programming option bytes");
    }
    kelo_check(!kelo_hal_flash_is_set(CHIP_FLASH_NSSR_OPTWERR | CHIP_FLASH_NSSR_PGSERR));
    /* Loading the new options restarts the chip. */
    chip_reg_set_bits(&CHIP_FLASH_CTRL->NSCR, CHIP_FLASH_NSCR_OBL_LAUNCH);
    kelo_hal_flash_lock();
    __kelo_critical_exit(__kelo_critical_info);
    /* If execution gets this far, the option must at least read as cleared. */
    kelo_check(!chip_reg_is_set(&CHIP_FLASH_CTRL->OPTR, CHIP_FLASH_OPTR_PA15_PUPEN));
}
