/*
 * The FAT layer's disk side: the block-device interface a disk driver implements and the links that
 * tie drivers to the layer's physical drives.
 *
 * Port contract:
 * - A disk driver is a table of five calls (Diskio_drvTypeDef). Sectors are 512 bytes; a call moves
 *   whole sectors and returns only when the transfer is complete (so CTRL_SYNC may answer at once).
 * - FATFS_LinkDriverEx gives the driver the next free physical drive (at most FAT_DRIVES) and writes
 *   that drive's path ("0:/", "1:/") into the caller's 4-byte buffer; the unit number is handed back
 *   to the driver in every call as its drive argument. FATFS_UnLinkDriver frees the slot again.
 * - disk_* dispatch to the driver linked at the physical drive number; an unlinked drive answers
 *   STA_NOINIT / RES_NOTRDY.
 * - Single-threaded: only one thread (the storage thread, or the loader before the kernel runs) calls
 *   the layer. Nothing here allocates.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef unsigned int UINT;
typedef DWORD LBA_t; /* sector number: cards up to 2 TiB */
typedef BYTE DSTATUS;

/* Drive status bits. */
#define STA_NOINIT 0x01u  /* not initialised (or no card) */
#define STA_NODISK 0x02u  /* no medium */
#define STA_PROTECT 0x04u /* write protected */

typedef enum {
    RES_OK = 0,
    RES_ERROR = 1,  /* the transfer failed */
    RES_WRPRT = 2,  /* write protected */
    RES_NOTRDY = 3, /* not ready */
    RES_PARERR = 4, /* invalid request */
} DRESULT;

/* Control requests. */
#define CTRL_SYNC 0u        /* finish pending writes */
#define GET_SECTOR_COUNT 1u /* LBA_t: sectors of the drive */
#define GET_SECTOR_SIZE 2u  /* WORD: bytes per sector (512) */
#define GET_BLOCK_SIZE 3u   /* DWORD: erase block in sectors */

#define FAT_DRIVES 2u
#define FAT_SECTOR_SIZE 512u

typedef struct {
    DSTATUS (*disk_initialize)(BYTE drive);
    DSTATUS (*disk_status)(BYTE drive);
    DRESULT (*disk_read)(BYTE drive, BYTE* buffer, LBA_t sector, UINT count);
    DRESULT (*disk_write)(BYTE drive, const BYTE* buffer, LBA_t sector, UINT count);
    DRESULT (*disk_ioctl)(BYTE drive, BYTE command, void* buffer);
} Diskio_drvTypeDef;

/* Links driver to the next free physical drive; path (4 bytes) receives "N:/". 0 on success, 1 when
 * every drive is taken. */
uint8_t FATFS_LinkDriverEx(const Diskio_drvTypeDef* driver, char* path, BYTE logical_unit_number);
/* Same with unit number 0. */
uint8_t FATFS_LinkDriver(const Diskio_drvTypeDef* driver, char* path);
/* Frees the drive named by path ("N:/"). 0 on success, 1 when it was not linked. */
uint8_t FATFS_UnLinkDriver(char* path);

/* The physical drives as the layer uses them. */
DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE* buffer, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buffer, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE command, void* buffer);

#ifdef __cplusplus
}
#endif
