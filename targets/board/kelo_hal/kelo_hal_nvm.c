#include "kelo_hal_nvm.h"

#include <chip.h>
#include <chip_backup.h>

#include "kelo_check.h"
#include "kelo_hal_bus.h"
#include "kelo_hal_cortex.h"
#include "kelo_kernel.h"
#include "kelo_log.h"

#define TAG "KeloHalNvm"

_Static_assert(sizeof(NvmData) == 24, "the record is 24 bytes");
_Static_assert(offsetof(NvmData, flags) == 8, "flags at 8");
_Static_assert(offsetof(NvmData, boot_mode) == 12, "boot mode at 12");
_Static_assert(offsetof(NvmData, fault_data) == 16, "fault data at 16");
_Static_assert(offsetof(NvmData, switch_pos) == 20, "switch position at 20");

#define NVM_WORD(field) (&CHIP_BKPSRAM->WORD[offsetof(NvmData, field) / 4])
#define NVM_WORDS (sizeof(NvmData) / 4)

/* Set whenever the record is (re)initialised; only for the late-stage log line. */
static volatile bool kelo_hal_nvm_was_reset = false;

static bool kelo_hal_nvm_is_valid(void) {
    return chip_reg_read(NVM_WORD(header.magic)) == KELO_HAL_NVM_MAGIC &&
           chip_reg_read(NVM_WORD(header.version)) == KELO_HAL_NVM_VERSION;
}

void kelo_hal_nvm_reset(void) {
    for(size_t i = 0; i < NVM_WORDS; i++) {
        chip_reg_write(&CHIP_BKPSRAM->WORD[i], 0);
    }
    chip_reg_write(NVM_WORD(header.magic), KELO_HAL_NVM_MAGIC);
    chip_reg_write(NVM_WORD(header.version), KELO_HAL_NVM_VERSION);
    chip_reg_write(NVM_WORD(flags), 0);
    kelo_hal_nvm_set_boot_mode(KeloHalNvmBootModeNormal);
    kelo_hal_nvm_was_reset = true;
}

void kelo_hal_nvm_init_early(void) {
    kelo_hal_nvm_was_reset = false; /* what this start found */
    kelo_hal_bus_enable(KeloHalBusPWR);

    chip_reg_set_bits(&CHIP_PWR_BACKUP->BDCR1, CHIP_PWR_BDCR1_BREN);
    while(!chip_reg_is_set(&CHIP_PWR_BACKUP->BDCR1, CHIP_PWR_BDCR1_BREN)) {
    }
    chip_reg_set_bits(&CHIP_PWR_BACKUP->DBPR, CHIP_PWR_DBPR_DBP);
    while(!chip_reg_is_set(&CHIP_PWR_BACKUP->DBPR, CHIP_PWR_DBPR_DBP)) {
    }

    if(!kelo_hal_nvm_is_valid()) {
        kelo_hal_nvm_reset();
    }

    if(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagDebug)) {
        kelo_hal_debug_enable();
        kelo_log_set_level(KeloLogLevelDebug);
    } else {
        kelo_hal_debug_disable();
        kelo_log_set_level(KeloLogLevelDefault);
    }
}

void kelo_hal_nvm_init(void) {
    if(kelo_hal_nvm_was_reset) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Data was reset");
    }
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Init OK");
}

bool kelo_hal_nvm_is_flag_set(KeloHalNvmFlag flag) {
    kelo_check(flag < KeloHalNvmFlagCount);
    return chip_reg_read(NVM_WORD(flags)) & (1UL << flag);
}

/* The flags word is shared by threads and interrupts: read, change and write back as one step. */
static void kelo_hal_nvm_change_flag(KeloHalNvmFlag flag, bool on) {
    kelo_check(flag < KeloHalNvmFlagCount);
    uint32_t bit = 1UL << flag;
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    uint32_t flags = chip_reg_read(NVM_WORD(flags));
    chip_reg_write(NVM_WORD(flags), on ? (flags | bit) : (flags & ~bit));
    __kelo_critical_exit(__kelo_critical_info);
    kelo_assert(kelo_hal_nvm_is_flag_set(flag) == on);
}

void kelo_hal_nvm_set_flag(KeloHalNvmFlag flag) {
    kelo_hal_nvm_change_flag(flag, true);
}

void kelo_hal_nvm_reset_flag(KeloHalNvmFlag flag) {
    kelo_hal_nvm_change_flag(flag, false);
}

KeloHalNvmBootMode kelo_hal_nvm_get_boot_mode(void) {
    return (KeloHalNvmBootMode)(chip_reg_read(NVM_WORD(boot_mode)) & 0xFFU);
}

void kelo_hal_nvm_set_boot_mode(KeloHalNvmBootMode mode) {
    /* The boot mode is the lowest byte of its word; the reserved bytes above it stay as they are. */
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    chip_reg_modify(NVM_WORD(boot_mode), 0xFFU, (uint32_t)mode & 0xFFU);
    __kelo_critical_exit(__kelo_critical_info);
}
