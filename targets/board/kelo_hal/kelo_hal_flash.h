/*
 * Flash controller operations: programming the one-time-programmable (OTP) identity blocks, the
 * one-time option-byte change at first boot, and the device secret in the data page.
 *
 * The OTP area is 512 bytes from 0x0BFA0000 (erased 0xFF), four blocks of 128 bytes, each starting
 * with a KeloHalFlashOtpHeader. Programming runs inside a critical section and crashes on controller
 * time-outs and error flags.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_HAL_FLASH_OTP_BASE 0x0BFA0000UL
#define KELO_HAL_FLASH_OTP_SIZE 512U
#define KELO_HAL_FLASH_OTP_BLOCK_SIZE 128U
#define KELO_HAL_FLASH_OTP_MAGIC 0x3713U

typedef enum {
    KeloHalOtpBlockOtp1 = 1,
    KeloHalOtpBlockOtp2 = 2,
    KeloHalOtpBlockOtp3 = 3,
    KeloHalOtpBlockOtp4 = 4,
} KeloHalFlashOtpBlock;

typedef struct {
    uint16_t magic; /* KELO_HAL_FLASH_OTP_MAGIC */
    uint8_t index;  /* the block number */
    uint8_t version;
} KeloHalFlashOtpHeader;

/* The data page: the last 8 KiB page of internal flash (page 127 of bank 2), outside the image. */
#define KELO_HAL_FLASH_DATA_PAGE_BASE 0x081FE000UL
#define KELO_HAL_FLASH_DATA_PAGE_NUMBER 127U
#define KELO_HAL_FLASH_DEVICE_SECRET_SIZE 32U

/* Late stage: on a chip that still has the PA15 pull-up option set, clears it; the option load
 * restarts the chip. */
void kelo_hal_flash_init(void);

/* 0x0BFA0000 + 128 x (block - 1); any other number crashes. */
uint32_t kelo_hal_flash_otp_get_block_address(KeloHalFlashOtpBlock block);

/* Programs a block from its start with length bytes (at most one block; the last quad word is padded
 * with 0xFF). False, and nothing written, when any of its quad words is already programmed. */
bool kelo_hal_flash_otp_program(KeloHalFlashOtpBlock block, const uint8_t* data, uint16_t length);

/* A 32-byte secret of this chip, for keys that protect what the device stores: drawn once from the
 * hardware random generator at the first call and kept in the data page (never on the memory card,
 * not derived from the unique id or a MAC address). Thread context; random numbers must be running. */
void kelo_hal_flash_get_device_secret(uint8_t secret[KELO_HAL_FLASH_DEVICE_SECRET_SIZE]);

/* Steps of the above. base must lie in the OTP area, be a multiple of 16 and leave base + length in
 * the area (assertions). */
void kelo_hal_flash_unlock(void);
void kelo_hal_flash_lock(void);
void kelo_hal_flash_ob_unlock(void);
bool kelo_hal_flash_program_otp_block(uint32_t base, const uint8_t* data, uint16_t length);
bool kelo_hal_flash_program_quad_word_remainder(uint32_t page_start_addr, uint16_t* bytes_programmed_total,
                                                const uint8_t* data, uint16_t total_length);

#ifdef __cplusplus
}
#endif
