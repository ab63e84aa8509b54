/*
 * The memory card as the FAT library's disk: its driver table and the link to the library's drives.
 *
 * The driver types and FATFS_LinkDriverEx, which hands out the drives "0:/" and "1:/", are the FAT
 * layer's disk interface (platform/fat).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <fat_disk.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const Diskio_drvTypeDef sd_fatfs_driver;

/* Links the card to the next free drive; path receives "0:/" or "1:/". */
void fatfs_init(char* path, size_t logical_unit_number);

#ifdef __cplusplus
}
#endif
