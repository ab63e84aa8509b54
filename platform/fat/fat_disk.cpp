// The physical drives: slots that hold a linked disk driver and the unit number it is called with.
#include "fat_disk.h"

namespace {

// Routes each disk call for a physical drive to the driver linked in that slot, replacing the
// drive number with the unit number stored at link time. The table g_links is the only state:
// linking fills a slot, unlinking clears it, and a null driver marks a free one. A driver has to
// be linked before the disk_* calls can reach it; until then they answer with the not-ready codes.
struct DriveLink {
    const Diskio_drvTypeDef* driver;
    BYTE unit;
};

DriveLink g_links[FAT_DRIVES];

const DriveLink* link_of(BYTE pdrv) {
    if (pdrv >= FAT_DRIVES || g_links[pdrv].driver == nullptr) return nullptr;
    return &g_links[pdrv];
}

}  // namespace

extern "C" {

uint8_t FATFS_LinkDriverEx(const Diskio_drvTypeDef* driver, char* path, BYTE logical_unit_number) {
    if (driver == nullptr || path == nullptr) return 1;
    // The lowest free slot wins, so a freed number is handed out again: with drive 0 unlinked and
    // drive 1 still linked, the next driver gets "0:/".
    for (BYTE drive = 0; drive < FAT_DRIVES; drive++) {
        if (g_links[drive].driver != nullptr) continue;
        g_links[drive] = {driver, logical_unit_number};
        path[0] = static_cast<char>('0' + drive);
        path[1] = ':';
        path[2] = '/';
        path[3] = 0;
        return 0;
    }
    return 1;
}

uint8_t FATFS_LinkDriver(const Diskio_drvTypeDef* driver, char* path) { return FATFS_LinkDriverEx(driver, path, 0); }

uint8_t FATFS_UnLinkDriver(char* path) {
    // An empty string already fails on its first character, so path[1] is not read past its end.
    if (path == nullptr || path[0] < '0' || path[1] != ':') return 1;
    unsigned drive = static_cast<unsigned>(path[0] - '0');
    if (drive >= FAT_DRIVES || g_links[drive].driver == nullptr) return 1;
    g_links[drive] = {};
    return 0;
}

DSTATUS disk_initialize(BYTE pdrv) {
    const DriveLink* link = link_of(pdrv);
    return link ? link->driver->disk_initialize(link->unit) : STA_NOINIT;
}

DSTATUS disk_status(BYTE pdrv) {
    const DriveLink* link = link_of(pdrv);
    return link ? link->driver->disk_status(link->unit) : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buffer, LBA_t sector, UINT count) {
    const DriveLink* link = link_of(pdrv);
    return link ? link->driver->disk_read(link->unit, buffer, sector, count) : RES_NOTRDY;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buffer, LBA_t sector, UINT count) {
    const DriveLink* link = link_of(pdrv);
    return link ? link->driver->disk_write(link->unit, buffer, sector, count) : RES_NOTRDY;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE command, void* buffer) {
    const DriveLink* link = link_of(pdrv);
    return link ? link->driver->disk_ioctl(link->unit, command, buffer) : RES_NOTRDY;
}

}  // extern "C"
