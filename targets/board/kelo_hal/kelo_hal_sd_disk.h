/*
 * The memory card as the FAT library's disk: its driver table and the link to the library's drives.
 *
 * The driver types below are the FAT library's disk interface; the library (platform/fat) provides
 * FATFS_LinkDriverEx, which hands out the drives "0:/" and "1:/".
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BYTE;
typedef unsigned int UINT;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef DWORD LBA_t;
typedef BYTE DSTATUS;

#define STA_NOINIT 0x01u

typedef enum {
    RES_OK = 0,
    RES_ERROR = 1,
    RES_WRPRT = 2,
    RES_NOTRDY = 3,
    RES_PARERR = 4,
} DRESULT;

#define CTRL_SYNC 0u
#define GET_SECTOR_COUNT 1u
#define GET_SECTOR_SIZE 2u
#define GET_BLOCK_SIZE 3u

typedef struct {
    DSTATUS (*disk_initialize)(BYTE drive);
    DSTATUS (*disk_status)(BYTE drive);
    DRESULT (*disk_read)(BYTE drive, BYTE* buffer, LBA_t sector, UINT count);
    DRESULT (*disk_write)(BYTE drive, const BYTE* buffer, LBA_t sector, UINT count);
    DRESULT (*disk_ioctl)(BYTE drive, BYTE command, void* buffer);
} Diskio_drvTypeDef;

/* The FAT library's drive linking: writes the drive's path into path (4 bytes); 0 on success. */
uint8_t FATFS_LinkDriverEx(const Diskio_drvTypeDef* driver, char* path, BYTE logical_unit_number);

extern const Diskio_drvTypeDef sd_fatfs_driver;

/* Links the card to the next free drive; path receives "0:/" or "1:/". */
void fatfs_init(char* path, size_t logical_unit_number);

#ifdef __cplusplus
}
#endif
