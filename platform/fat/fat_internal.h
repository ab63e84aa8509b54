// Shared inside the FAT layer: the volume table, byte access, sectors and cluster chains.
#pragma once

#include <cstring>

#include "fat.h"

namespace fat {

constexpr UINT kSS = FAT_SECTOR_SIZE;
constexpr DWORD kEoc = 0xFFFFFFFFu;                                // end of a chain, as the layer passes it around
constexpr LBA_t kNoSector = 0xFFFFFFFFu;                           // win holds nothing
constexpr BYTE kStatContiguous = 0x02u;                            // exFAT: the chain is the clusters after sclust
constexpr WORD kFixedDate = ((2024 - 1980) << 9) | (2 << 5) | 23;  // no clock: 2024-02-23
constexpr WORD kFixedTime = 0;

// Volume 0 is partition 1 and volume 1 partition 2 of physical drive 0.
constexpr BYTE kVolumeDrive[FAT_VOLUMES] = {0, 0};
constexpr BYTE kVolumePartition[FAT_VOLUMES] = {1, 2};

extern FATFS* g_volumes[FAT_VOLUMES];

inline WORD ld16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
inline DWORD ld32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}
inline QWORD ld64(const BYTE* p) { return ld32(p) | static_cast<QWORD>(ld32(p + 4)) << 32; }
inline void st16(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
    st16(p, static_cast<WORD>(v));
    st16(p + 2, static_cast<WORD>(v >> 16));
}
inline void st64(BYTE* p, QWORD v) {
    st32(p, static_cast<DWORD>(v));
    st32(p + 4, static_cast<DWORD>(v >> 32));
}

inline DWORD cluster_bytes(const FATFS* fs) { return fs->csize * kSS; }
inline LBA_t clust2sect(const FATFS* fs, DWORD clst) { return fs->database + (clst - 2) * fs->csize; }

// The drive number of path ("N:" prefix, default 0); path moves past the prefix.
FRESULT parse_drive(const TCHAR** path, BYTE* vol);
// Ends the mount of every registered volume of pdrv (or only vol when vol < FAT_VOLUMES). With flush the
// volumes write what they hold first; without, it is dropped (the caller rewrites the disk under it).
void end_mounts(BYTE pdrv, BYTE vol, bool flush);

// Move whole sectors. A failed transfer ends the mount of every volume of the drive without writing
// what they hold: the card's content is unknown from there on (it may have lost power or been taken
// out), and what the layer kept in memory may belong to a change that did not finish.
FRESULT read_sectors(FATFS* fs, BYTE* buffer, LBA_t sector, UINT count);
FRESULT write_sectors(FATFS* fs, const BYTE* buffer, LBA_t sector, UINT count);
FRESULT sync_window(FATFS* fs);
FRESULT move_window(FATFS* fs, LBA_t sector);

}  // namespace fat
