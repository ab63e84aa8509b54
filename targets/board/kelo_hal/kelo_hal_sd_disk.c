/* The FAT library's disk driver over the card. Every call ignores the drive number: there is one card. */
#include "kelo_hal_sd_disk.h"

#include <kelo_check.h>

#include "kelo_hal_sd.h"

#define SD_DISK_TIMEOUT_MS 10000u

static DSTATUS driver_initialize(BYTE drive) {
    (void)drive;
    return 0;
}

/* A card that failed a transfer is initialised again here rather than reported not ready, so the
 * FAT layer does not drop the volume and its open files for one failed transfer. */
static DSTATUS driver_status(BYTE drive) {
    (void)drive;
    return kelo_hal_sd_ensure_alive() ? 0 : STA_NOINIT;
}

static DRESULT driver_read(BYTE drive, BYTE* buffer, LBA_t sector, UINT count) {
    (void)drive;
    return kelo_hal_sdmmc_read_blocks(buffer, sector, count, SD_DISK_TIMEOUT_MS) ? RES_OK : RES_ERROR;
}

static DRESULT driver_write(BYTE drive, const BYTE* buffer, LBA_t sector, UINT count) {
    (void)drive;
    return kelo_hal_sdmmc_write_blocks(buffer, sector, count, SD_DISK_TIMEOUT_MS) ? RES_OK : RES_ERROR;
}

static DRESULT driver_ioctl(BYTE drive, BYTE command, void* buffer) {
    (void)drive;
    if(!kelo_hal_sd_ensure_alive()) return RES_NOTRDY;
    KeloHalSdInfo info;
    kelo_hal_sdmmc_get_card_info(&info);
    switch(command) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        *(DWORD*)buffer = info.logical_block_count;
        return RES_OK;
    case GET_SECTOR_SIZE:
        *(WORD*)buffer = (WORD)info.logical_block_size;
        return RES_OK;
    case GET_BLOCK_SIZE:
        *(DWORD*)buffer = info.logical_block_size;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

const Diskio_drvTypeDef sd_fatfs_driver = {
    driver_initialize, driver_status, driver_read, driver_write, driver_ioctl,
};

void fatfs_init(char* path, size_t logical_unit_number) {
    kelo_check(path);
    kelo_check(FATFS_LinkDriverEx(&sd_fatfs_driver, path, (BYTE)logical_unit_number) == 0);
}
