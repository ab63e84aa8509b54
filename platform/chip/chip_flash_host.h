/*
 * Host side of the flash controller model: the OTP area, the unique id and the option bytes in the
 * virtual device's state folder. Only sim/ and tests/ include it.
 *
 * - One file of the state folder ("flash.bin") holds the OTP area, the unique id and the programmed
 *   option bytes; it is written on every OTP or option programming. A folder without it is a new
 *   chip: blank OTP (all 0xFF), factory option bytes, and a unique id drawn at random once and kept.
 * - Two more files ("flash_bank1.bin", "flash_bank2.bin") hold the image areas of the two firmware
 *   banks, each programmed or erased range written at once (so a power cut keeps what was programmed).
 *   A new chip has the factory image record in bank 1 (chip_flash_host_set_factory_image) and bank 2
 *   erased.
 * - The factory jig can write the OTP area directly (as production does before shipping) and the
 *   unique id can be fixed for repeatable tests.
 * Calls come from the main thread or the simulated CPU, not from other host threads.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the chip's flash state from the folder (creating it for a new chip) and saves into it from
 * then on. NULL keeps it in memory only, as a new chip. */
void chip_flash_host_set_state_dir(const char* path);

/* A power cycle without the process ending: the flash state is read back from the state folder and
 * the controller comes up locked with the programmed options loaded. */
void chip_flash_host_reload(void);

/* Factory programming: size bytes at offset of the OTP area, as given (0xFF keeps a byte blank). */
void chip_flash_host_write_otp(uint32_t offset, const uint8_t* data, size_t size);
/* Copies the OTP area out (size at most 512). */
void chip_flash_host_read_otp(uint32_t offset, uint8_t* data, size_t size);

/* Sets the chip's unique id (12 bytes, in memory order). */
void chip_flash_host_set_uid(const uint8_t uid[12]);

/* The programmed option register (what OBL_LAUNCH or the next power-on loads). */
uint32_t chip_flash_host_get_option_bytes(void);
void chip_flash_host_set_option_bytes(uint32_t optr);

/* The record a new chip gets in bank 1 (at most CHIP_FLASH_IMAGE_MAX bytes); set before the state folder. */
void chip_flash_host_set_factory_image(const uint8_t* data, size_t size);

typedef enum {
    ChipFlashHostBankEmpty = 0, /* all erased */
    ChipFlashHostBankTorn = 1,  /* programmed, but no trailer or one its bytes do not match */
    ChipFlashHostBankWhole = 2, /* a trailer and bytes of its size and CRC-32 */
} ChipFlashHostBankState;

typedef struct {
    bool active; /* mapped at 0x08000000 since the last reset */
    ChipFlashHostBankState state;
    bool has_trailer;
    uint32_t size;       /* the trailer's (0 without one) */
    uint32_t crc32;      /* the trailer's */
    uint32_t programmed; /* bytes up to the last one not erased, before the trailer */
} ChipFlashHostBank;

/* Physical bank 1 or 2. */
ChipFlashHostBank chip_flash_host_bank(uint32_t bank);

/* Test hook: the byte-th byte programmed into a bank from now on (0 the next one) is stored with its
 * lowest bit flipped; -1 ends it. */
void chip_flash_host_flip_programmed_byte(int64_t byte);

#ifdef __cplusplus
}
#endif
