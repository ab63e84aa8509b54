/*
 * The memory card on SDMMC1: an eMMC, or an SD card when no eMMC answers.
 *
 * Blocks of 512 bytes move by the controller's internal DMA: a 4-byte aligned buffer in one transfer
 * of all its blocks, any other one block at a time through a bounce buffer. One thread at a time (the
 * storage thread; before the kernel runs, the boot-time update hook): the driver keeps one transfer
 * context and no lock.
 *
 * A failed transfer is reported by its call and marks the card not alive; the next access (a block
 * transfer, or the disk driver's status and control requests) then initialises the card again before
 * it goes on, so one failed transfer does not cost the file system its volume. That initialisation is
 * bounded: it gets 300 ms of the access in all (the supply wait included), where a start-up
 * initialisation allows 5 s waits and 65,535 tries, so a card that answers but never becomes ready
 * cannot hold a file-system call. When it fails, the access fails at once (a disk error, or not
 * ready) without touching the card further; each later access tries once more. A transfer that
 * fails or times out is aborted in the controller before the call returns, so no late data lands in
 * the caller's memory.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalSdErrorNone = 0,
    KeloHalSdErrorDataCrcFail = 0x2,
    KeloHalSdErrorDataTimeout = 0x8,
    KeloHalSdErrorTxUnderrun = 0x10,
    KeloHalSdErrorRxOverrun = 0x20,
    KeloHalSdErrorAddrMisaligned = 0x40,
    KeloHalSdErrorBlockLenErr = 0x80,
    KeloHalSdErrorEraseSeqErr = 0x100,
    KeloHalSdErrorBadEraseParam = 0x200,
    KeloHalSdErrorWriteProtViolation = 0x400,
    KeloHalSdErrorLockUnlockFailed = 0x800,
    KeloHalSdErrorComCrcFailed = 0x1000,
    KeloHalSdErrorIllegalCmd = 0x2000,
    KeloHalSdErrorCardEccFailed = 0x4000,
    KeloHalSdErrorCcErr = 0x8000,
    KeloHalSdErrorGeneralUnknownErr = 0x10000,
    KeloHalSdErrorStreamReadUnderrun = 0x20000,
    KeloHalSdErrorStreamWriteOverrun = 0x40000,
    KeloHalSdErrorCidCsdOverwrite = 0x80000,
    KeloHalSdErrorWpEraseSkip = 0x100000,
    KeloHalSdErrorCardEccDisabled = 0x200000,
    KeloHalSdErrorEraseReset = 0x400000,
    KeloHalSdErrorAkeSeqErr = 0x800000,
    KeloHalSdErrorInvalidVoltRange = 0x1000000,
    KeloHalSdErrorAddrOutOfRange = 0x2000000,
    KeloHalSdErrorRequestNotApplicable = 0x4000000,
    KeloHalSdErrorParam = 0x8000000,
    KeloHalSdErrorUnsupportedFeature = 0x10000000,
    KeloHalSdErrorBusy = 0x20000000,
    KeloHalSdErrorDma = 0x40000000,
    KeloHalSdErrorTimeout = 0x80000000u,
} KeloHalSdError;

typedef enum {
    KeloHalSdVersion1 = 0,
    KeloHalSdVersion2 = 1,
} KeloHalSdVersion;

typedef enum {
    KeloHalSdTypeSC = 0,
    KeloHalSdTypeHCXC = 1,
    KeloHalSdTypeMMCLowCapacity = 2,
    KeloHalSdTypeMMCHighCapacity = 3,
} KeloHalSdType;

typedef enum {
    KeloHalSdSpeedNormal = 0,
    KeloHalSdSpeedHigh = 1,
    KeloHalSdSpeedUltraHigh = 2,
} KeloHalSdSpeed;

typedef enum {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
} SdCardState;

typedef struct {
    uint32_t logical_block_count;
    uint32_t logical_block_size; /* always 512 */
    KeloHalSdVersion version;    /* SD cards only */
    KeloHalSdType type;
    KeloHalSdSpeed speed; /* SD cards only */
    uint8_t manufacturer_id;
    char oem_id[3];       /* SD: two characters; eMMC: the 8-bit OEM id in hex */
    char product_name[7]; /* SD: five characters; eMMC: six */
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} KeloHalSdInfo;

/* have_rtos: completion through a kernel event flag; false: polled. Logs "Init OK". */
void kelo_hal_sdmmc_init(bool have_rtos);
/* Powers and initialises the card: eMMC first, then SD. */
bool kelo_hal_sdmmc_init_card(void);
bool kelo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms);
bool kelo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms);
/* Always true; NULL fails the check. */
bool kelo_hal_sdmmc_get_card_info(KeloHalSdInfo* info);
bool kelo_hal_sd_alive(void);
/* A card that failed a transfer is initialised again here, within the bound above; true when the
 * card is alive afterwards. */
bool kelo_hal_sd_ensure_alive(void);

#ifdef __cplusplus
}
#endif
