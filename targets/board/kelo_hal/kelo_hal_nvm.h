/*
 * Non-volatile state: a 24-byte record at the start of the backup SRAM that survives resets (not a
 * loss of the backup supply). It holds the developer-mode and other flags and the boot mode that
 * sends the next start into the firmware update.
 *
 * The record is checked in the early stage and reset when its magic or version does not match; the
 * late stage logs that reset. All accessors may be called from any context once the early stage has
 * run; flag changes are atomic against each other.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_HAL_NVM_MAGIC 0xB00B0005U
#define KELO_HAL_NVM_VERSION 1U

typedef enum {
    KeloHalNvmFlagDebug = 0, /* developer mode */
    KeloHalNvmFlagDetailedFilename = 1,
    KeloHalNvmFlagStorageFormatInternal = 2,
    KeloHalNvmFlagRebootIntoShippingMode = 3,
    KeloHalNvmFlagCount = 4,
} KeloHalNvmFlag;

typedef enum {
    KeloHalNvmBootModeNormal = 0,
    KeloHalNvmBootModeUpdate = 1,
} KeloHalNvmBootMode;

/* The record's layout in the backup SRAM (little-endian). */
typedef struct {
    uint32_t magic;
    uint32_t version;
} NvmHeader;

typedef struct {
    NvmHeader header;
    uint32_t flags; /* bit n: flag n of KeloHalNvmFlag */
    uint8_t boot_mode;
    uint8_t reserved[3];
    uint32_t fault_data;
    uint32_t switch_pos;
} NvmData;

/* Early stage: backup-RAM retention and write access on, the record validated, the debug hold and
 * the log level from the Debug flag. */
void kelo_hal_nvm_init_early(void);
/* Late stage: logs whether the record was reset. */
void kelo_hal_nvm_init(void);

bool kelo_hal_nvm_is_flag_set(KeloHalNvmFlag flag);
/* A flag outside the enumeration is a broken contract. */
void kelo_hal_nvm_set_flag(KeloHalNvmFlag flag);
void kelo_hal_nvm_reset_flag(KeloHalNvmFlag flag);

KeloHalNvmBootMode kelo_hal_nvm_get_boot_mode(void);
void kelo_hal_nvm_set_boot_mode(KeloHalNvmBootMode mode);

/* Reinitialises the record: flags off, boot mode Normal, every other field 0. */
void kelo_hal_nvm_reset(void);

#ifdef __cplusplus
}
#endif
