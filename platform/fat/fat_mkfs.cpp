// Making file systems and partition tables.
#include "fat_internal.h"

namespace fat {
namespace {

// Formats a volume as FAT12, FAT16, FAT32 or exFAT, and writes the partition table that such
// volumes sit in. Formatting first computes a Layout without touching the disk, trying file system
// types in order of preference, then writes the structures from that layout, and last marks the
// partition with its new type. Partitioning fills one sector in memory and writes it at the end.
// Both work on the raw drive after ending its mounts, and use the caller's work buffer for every
// sector, so its content is lost between steps.
constexpr LBA_t kPartitionAlign = 2048;  // 1 MiB: where other tools put partitions
constexpr BYTE kTypeUnformatted = 0x07;  // what a new partition is marked until it is formatted
DWORD g_format_count;

struct Layout {
    BYTE type;
    DWORD csize;
    DWORD rsvd;   // FAT: reserved sectors; exFAT: FAT offset
    DWORD fatsz;  // sectors per FAT
    DWORD rootsecs;
    DWORD sys;  // first sector of cluster 2, from the volume start
    DWORD n_clst;
};

// Works by division rather than masking, so align need not be a power of two; 2072 with align 64
// gives 2112.
DWORD round_up(QWORD value, DWORD align) { return static_cast<DWORD>((value + align - 1) / align * align); }

// The FAT layout of a volume, false when the type does not fit with this cluster size.
bool fat_layout(BYTE type, LBA_t base, LBA_t size, DWORD csize, UINT n_fat, UINT n_root, DWORD align, Layout* l) {
    // The boot sector alone needs one reserved sector; FAT32 also keeps its information sector and
    // the backups of both there.
    DWORD rsvd = type == FS_FAT32 ? 32 : 1;
    DWORD rootsecs = type == FS_FAT32 ? 0 : n_root * 32 / kSS;
    // Keeps the subtraction below from wrapping on tiny volumes.
    if (size <= rsvd + rootsecs + 16) return false;
    // The estimate ignores the space the FATs take, so it is never below the final cluster count
    // and the FAT may come out slightly too long but not too short.
    QWORD est = (size - rsvd - rootsecs) / csize;
    QWORD fat_bytes = type == FS_FAT32 ? (est + 2) * 4 : type == FS_FAT16 ? (est + 2) * 2 : ((est + 2) * 3 + 1) / 2;
    DWORD fatsz = static_cast<DWORD>((fat_bytes + kSS - 1) / kSS);
    QWORD sys = rsvd + static_cast<QWORD>(n_fat) * fatsz + rootsecs;
    // The reserved area grows until the data area starts on an aligned sector of the drive, not
    // just of the volume. With base 2048, align 8 and sys 233, the sum 2281 is one past a
    // boundary, so pad is 7 and sys becomes 240.
    DWORD pad = static_cast<DWORD>((align - (base + sys) % align) % align);
    rsvd += pad;
    sys += pad;
    // The reserved count has to fit the 16-bit field of the boot sector.
    if (sys >= size || rsvd > 0xFFFF) return false;
    QWORD n = (size - sys) / csize;
    // Readers tell the FAT types apart by the cluster count alone, so a count outside the range
    // would make the volume be read as another type.
    bool fits = type == FS_FAT12   ? n >= 1 && n <= 4084
                : type == FS_FAT16 ? n >= 4085 && n <= 65524
                                   : n >= 65525 && n <= 0x0FFFFFF5;
    if (!fits) return false;
    *l = {type, csize, rsvd, fatsz, rootsecs, static_cast<DWORD>(sys), static_cast<DWORD>(n)};
    return true;
}

bool choose_fat(BYTE type, LBA_t base, LBA_t size, DWORD au_sectors, UINT n_fat, UINT n_root, DWORD align, Layout* l) {
    // A cluster size given by the caller is tried as it is, with no fallback to another; 128
    // sectors is 64 KiB.
    if (au_sectors) return au_sectors <= 128 && fat_layout(type, base, size, au_sectors, n_fat, n_root, align, l);
    if (type == FS_FAT32) {
        // the usual size for the volume, halved until the volume has the clusters FAT32 needs
        DWORD csize = size <= 0x1000000u ? 8 : size <= 0x2000000u ? 16 : size <= 0x4000000u ? 32 : 64;
        // Smaller clusters mean more of them, which helps to reach the 65525 minimum. After 1 the
        // division gives 0 and ends the loop.
        for (; csize >= 1; csize /= 2)
            if (fat_layout(type, base, size, csize, n_fat, n_root, align, l)) return true;
        return false;
    }
    // The smallest cluster that fits wins. With two FATs, 512 root entries and no alignment,
    // 131072 sectors give 130015 clusters of one sector, too many for FAT16, and 65263 clusters of
    // two, which fit.
    for (DWORD csize = 1; csize <= 128; csize *= 2)
        if (fat_layout(type, base, size, csize, n_fat, n_root, align, l)) return true;
    return false;
}

bool exfat_layout(LBA_t base, LBA_t size, DWORD au_sectors, DWORD align, Layout* l) {
    DWORD csize = au_sectors ? au_sectors : size <= 0x80000u ? 8 : size <= 0x4000000u ? 64 : 256;
    if (csize > 65536) return false;
    // The first 24 sectors hold the boot region and its backup, 12 sectors each. With base 2048
    // and align 64 the FAT starts at sector 2112 of the drive, offset 64 in the volume.
    DWORD fatoff = round_up(base + 24, align) - base;
    if (fatoff >= size) return false;
    QWORD est = (size - fatoff) / csize;
    DWORD fatsz = static_cast<DWORD>(((est + 2) * 4 + kSS - 1) / kSS);
    QWORD heap = round_up(static_cast<QWORD>(base) + fatoff + fatsz, align) - base;
    if (heap >= size) return false;
    QWORD n = (size - heap) / csize;
    if (n < 16 || n > 0x7FFFFFFDu) return false;
    *l = {FS_EXFAT, csize, fatoff, fatsz, 0, static_cast<DWORD>(heap), static_cast<DWORD>(n)};
    return true;
}

// Unlike the shared overload that takes a FATFS, this one needs no mount and ends none when a
// transfer fails.
FRESULT write_sectors(BYTE pdrv, const BYTE* data, LBA_t sector, UINT count) {
    return disk_write(pdrv, data, sector, count) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// len has to cover at least one sector, which f_mkfs checks: with per at 0 the loop would not
// advance.
FRESULT write_zeros(BYTE pdrv, BYTE* work, UINT len, LBA_t sector, QWORD count) {
    UINT per = len / kSS;
    memset(work, 0, static_cast<size_t>(per) * kSS);
    while (count) {
        UINT n = count < per ? static_cast<UINT>(count) : per;
        FRESULT r = write_sectors(pdrv, work, sector, n);
        if (r != FR_OK) return r;
        sector += n;
        count -= n;
    }
    return FR_OK;
}

// The counter makes repeated formats of the same volume differ within one run. It starts at zero
// again after a restart, so the same sequence of calls then yields the same numbers.
DWORD volume_serial(LBA_t base, LBA_t size) {
    DWORD x = base * 2654435761u ^ size * 40503u ^ ++g_format_count * 0x9E3779B9u ^ 0x5A17C0DEu;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return x;
}

// A boot sector ends in a halt loop: a volume is not a boot disk.
void put_halt(BYTE* b, UINT at) {
    // A halt instruction followed by a two-byte jump three bytes back, onto the halt again.
    b[at] = 0xF4;
    b[at + 1] = 0xEB;
    b[at + 2] = 0xFD;
}

FRESULT make_fat(BYTE pdrv, BYTE* work, UINT len, LBA_t base, LBA_t size, UINT n_fat, UINT n_root, const Layout& l) {
    FRESULT r;
    bool fat32 = l.type == FS_FAT32;
    // everything before the data area, and the FAT32 root cluster
    if ((r = write_zeros(pdrv, work, len, base, l.sys + (fat32 ? l.csize : 0))) != FR_OK) return r;
    BYTE* b = work;
    memset(b, 0, kSS);
    b[0] = 0xEB;
    // The jump distance counts from byte 2 and has to match the put_halt offset below: 2 + 0x58 =
    // 90 and 2 + 0x3C = 62.
    b[1] = fat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    memcpy(b + 3, "VANTREL ", 8);
    st16(b + 11, kSS);
    b[13] = static_cast<BYTE>(l.csize);
    st16(b + 14, static_cast<WORD>(l.rsvd));
    b[16] = static_cast<BYTE>(n_fat);
    st16(b + 17, static_cast<WORD>(fat32 ? 0 : n_root));
    // The sector count goes into the 16-bit field when it fits and into the 32-bit one otherwise,
    // with the unused field zero; FAT32 uses the 32-bit field at every size.
    bool small = !fat32 && size < 0x10000;
    st16(b + 19, static_cast<WORD>(small ? size : 0));
    b[21] = 0xF8;
    st16(b + 22, static_cast<WORD>(fat32 ? 0 : l.fatsz));
    st16(b + 24, 63);
    st16(b + 26, 255);
    // The sectors in front of the volume, so this is 0 for a whole-drive format.
    st32(b + 28, base);
    st32(b + 32, small ? 0 : size);
    DWORD serial = volume_serial(base, size);
    if (fat32) {
        st32(b + 36, l.fatsz);
        // Root directory at cluster 2, information sector at 1, backup boot sector at 6; the
        // writes below have to use the same places.
        st32(b + 44, 2);
        st16(b + 48, 1);
        st16(b + 50, 6);
        b[64] = 0x80;
        b[66] = 0x29;
        st32(b + 67, serial);
        memcpy(b + 71, "NO NAME    FAT32   ", 19);
        put_halt(b, 90);
    } else {
        b[36] = 0x80;
        b[38] = 0x29;
        st32(b + 39, serial);
        memcpy(b + 43, l.type == FS_FAT16 ? "NO NAME    FAT16   " : "NO NAME    FAT12   ", 19);
        put_halt(b, 62);
    }
    st16(b + 510, 0xAA55);
    if ((r = write_sectors(pdrv, b, base, 1)) != FR_OK) return r;
    if (fat32) {
        // The backup is written from the same buffer, so this has to come before the buffer is
        // cleared for the information sector.
        if ((r = write_sectors(pdrv, b, base + 6, 1)) != FR_OK) return r;
        memset(b, 0, kSS);
        st32(b, 0x41615252u);
        st32(b + 484, 0x61417272u);
        // The root directory already takes one cluster.
        st32(b + 488, l.n_clst - 1);
        st32(b + 492, 2);
        st32(b + 508, 0xAA550000u);
        if ((r = write_sectors(pdrv, b, base + 1, 1)) != FR_OK) return r;
        if ((r = write_sectors(pdrv, b, base + 7, 1)) != FR_OK) return r;
    }
    // Entries 0 and 1 are reserved, and the low byte of entry 0 repeats the media byte 0xF8 of the
    // boot sector. The other sectors of each FAT are already zero, meaning free, so one sector per
    // copy is enough.
    memset(b, 0, kSS);
    if (fat32) {
        st32(b, 0x0FFFFFF8u);
        st32(b + 4, 0x0FFFFFFFu);
        st32(b + 8, 0x0FFFFFFFu);  // the root directory's cluster
    } else if (l.type == FS_FAT16) {
        st32(b, 0xFFFFFFF8u);
    } else {
        // Two 12-bit entries packed in three bytes, F8 FF FF: 0xFF8 and 0xFFF.
        st32(b, 0x00FFFFF8u);
    }
    for (UINT i = 0; i < n_fat; i++)
        if ((r = write_sectors(pdrv, b, base + l.rsvd + i * l.fatsz, 1)) != FR_OK) return r;
    return FR_OK;
}

// The up-case table, compressed: ASCII letters map to capitals, every other character to itself.
constexpr WORD kUpcase[] = {0xFFFF, 0x61, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',    'M',
                            'N',    'O',  'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 0xFFFF, 0xFF85};

FRESULT make_exfat(BYTE pdrv, BYTE* work, UINT len, LBA_t base, LBA_t size, const Layout& l) {
    FRESULT r;
    DWORD cb = l.csize * kSS;
    // One bit per cluster, rounded up to bytes and then to clusters. 100000 clusters of 8 sectors
    // need 12500 bytes, so 4 clusters of 4096: the bitmap takes clusters 2 to 5, the up-case table
    // 6 and the root directory 7, and used is 6.
    DWORD bitmap_bytes = (l.n_clst + 7) / 8;
    DWORD bitmap_clusters = (bitmap_bytes + cb - 1) / cb;
    DWORD upcase_clust = 2 + bitmap_clusters, root_clust = upcase_clust + 1;
    DWORD used = bitmap_clusters + 2;
    LBA_t heap = base + l.sys;
    // FAT, then the clusters in use: bitmap, up-case table, root directory
    if ((r = write_zeros(pdrv, work, len, base + l.rsvd, l.fatsz)) != FR_OK) return r;
    if ((r = write_zeros(pdrv, work, len, heap, static_cast<QWORD>(used) * l.csize)) != FR_OK) return r;
    BYTE* b = work;
    // FAT entries of the first sectors (the chains all start at cluster 2)
    DWORD entries = used + 2;
    for (DWORD first = 0; first < entries; first += kSS / 4) {
        memset(b, 0, kSS);
        for (DWORD c = first; c < entries && c < first + kSS / 4; c++) {
            // Each bitmap cluster points to the next; its last cluster, the up-case table and the
            // root directory end their chains. In the example above, 2, 3 and 4 link on, and 5, 6
            // and 7 hold the end mark.
            DWORD v;
            if (c == 0)
                v = 0xFFFFFFF8u;
            else if (c == 1)
                v = 0xFFFFFFFFu;
            else if (c < upcase_clust - 1)
                v = c + 1;
            else
                v = 0xFFFFFFFFu;
            st32(b + (c - first) * 4, v);
        }
        if ((r = write_sectors(pdrv, b, base + l.rsvd + first / (kSS / 4), 1)) != FR_OK) return r;
    }
    // Here c counts from 0, so bit 0 stands for cluster 2. Six used clusters give a first byte of
    // 0x3F, and one sector covers 4096 clusters.
    for (DWORD first = 0; first < used; first += kSS * 8) {
        memset(b, 0, kSS);
        for (DWORD c = first; c < used && c < first + kSS * 8; c++)
            b[(c - first) / 8] |= static_cast<BYTE>(1u << (c % 8));
        if ((r = write_sectors(pdrv, b, heap + first / (kSS * 8), 1)) != FR_OK) return r;
    }
    memset(b, 0, kSS);
    DWORD upcase_sum = 0;
    // 0xFFFF followed by n stands for n characters that map to themselves. The runs have to cover
    // all 16-bit characters: 0x61 before the letters, 26 letters, then 0xFF85, which add up to
    // 0x10000.
    for (UINT i = 0; i < sizeof kUpcase / sizeof kUpcase[0]; i++) st16(b + i * 2, kUpcase[i]);
    UINT upcase_bytes = sizeof kUpcase;
    // The sum is rotated right by one bit before each byte is added. It covers the table's own
    // bytes only, not the zero padding of the sector, and goes into the directory entry below with
    // the same length.
    for (UINT i = 0; i < upcase_bytes; i++)
        upcase_sum = ((upcase_sum & 1) ? 0x80000000u : 0) + (upcase_sum >> 1) + b[i];
    if ((r = write_sectors(pdrv, b, heap + (upcase_clust - 2) * l.csize, 1)) != FR_OK) return r;
    memset(b, 0, kSS);
    b[0] = 0x83;  // the volume label, empty
    b[32] = 0x81;
    st32(b + 32 + 20, 2);
    st64(b + 32 + 24, bitmap_bytes);
    b[64] = 0x82;
    st32(b + 64 + 4, upcase_sum);
    st32(b + 64 + 20, upcase_clust);
    st64(b + 64 + 24, upcase_bytes);
    // The remainder of the root cluster was zeroed above, and a zero entry type ends the
    // directory.
    if ((r = write_sectors(pdrv, b, heap + (root_clust - 2) * l.csize, 1)) != FR_OK) return r;
    // boot region and its backup
    DWORD sum = 0;
    // Sector 0 is the boot sector, 1 to 8 carry only a signature, 9 and 10 stay zero and 11 holds
    // the checksum of the eleven before it. The sum builds up across passes, so the sectors have
    // to be made in ascending order.
    for (UINT s = 0; s < 12; s++) {
        memset(b, 0, kSS);
        if (s == 0) {
            b[0] = 0xEB;
            b[1] = 0x76;
            b[2] = 0x90;
            memcpy(b + 3, "EXFAT   ", 8);
            st64(b + 64, base);
            st64(b + 72, size);
            st32(b + 80, l.rsvd);
            st32(b + 84, l.fatsz);
            st32(b + 88, l.sys);
            st32(b + 92, l.n_clst);
            st32(b + 96, root_clust);
            st32(b + 100, volume_serial(base, size));
            st16(b + 104, 0x0100);
            b[108] = 9;
            // Cluster size is stored as a power of two: 64 sectors give shift 6. This is exact
            // because f_mkfs accepts only powers of two and the default sizes are such.
            BYTE shift = 0;
            while ((1u << shift) < l.csize) shift++;
            b[109] = shift;
            b[110] = 1;
            b[111] = 0x80;
            b[112] = 0xFF;  // percent in use: not kept
            put_halt(b, 120);
            st16(b + 510, 0xAA55);
        } else if (s <= 8) {
            st32(b + 508, 0xAA550000u);
        }
        if (s == 11) {
            // The checksum is repeated through the whole sector, 128 times.
            for (UINT i = 0; i < kSS / 4; i++) st32(b + i * 4, sum);
        } else {
            for (UINT i = 0; i < kSS; i++) {
                // The volume flags and the percentage in use change while a volume is used, so the
                // checksum leaves them out.
                if (s == 0 && (i == 106 || i == 107 || i == 112)) continue;
                sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b[i];
            }
        }
        if ((r = write_sectors(pdrv, b, base + s, 1)) != FR_OK) return r;
        if ((r = write_sectors(pdrv, b, base + 12 + s, 1)) != FR_OK) return r;
    }
    return FR_OK;
}

// The result for exFAT equals kTypeUnformatted, so the type byte alone does not tell a new
// partition from one formatted as exFAT.
BYTE partition_type(const Layout& l, LBA_t size) {
    switch (l.type) {
        case FS_FAT12: return 0x01;
        case FS_FAT16: return size < 0x10000 ? 0x04 : 0x06;
        case FS_FAT32: return 0x0C;
        default: return 0x07;
    }
}

// A partition table and a volume's boot sector both end in 0xAA55, so the start decides. exFAT is
// matched by name because its bytes-per-sector field at offset 11 is zero.
bool is_boot_sector(const BYTE* b) {
    bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
    return jump && (!memcmp(b + 3, "EXFAT   ", 8) || ld16(b + 11) == kSS);
}

// Uses 255 heads and 63 sectors, as the boot sectors do. Sector 2048 becomes cylinder 0, head 32,
// sector 33. Cylinders above 1023 do not fit in 10 bits and are stored as the largest address, FE
// FF FF.
void put_chs(BYTE* p, LBA_t lba) {
    DWORD c = lba / (255 * 63), h = (lba / 63) % 255, s = lba % 63 + 1;
    if (c > 1023) {
        c = 1023;
        h = 254;
        s = 63;
    }
    p[0] = static_cast<BYTE>(h);
    // The top two bits of the cylinder share this byte with the sector number.
    p[1] = static_cast<BYTE>(s | ((c >> 2) & 0xC0));
    p[2] = static_cast<BYTE>(c);
}

}  // namespace
}  // namespace fat

using namespace fat;

extern "C" {

FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
    BYTE vol;
    FRESULT r = parse_drive(&path, &vol);
    if (r != FR_OK) return r;
    if (!work) return FR_INVALID_PARAMETER;
    if (len < kSS) return FR_NOT_ENOUGH_CORE;
    MKFS_PARM p = opt ? *opt : MKFS_PARM{};
    BYTE fmt = p.fmt & (FM_ANY | FM_SFD);
    if (!(fmt & FM_ANY)) fmt |= FM_ANY;
    UINT n_fat = p.n_fat ? p.n_fat : 2;
    UINT n_root = p.n_root ? p.n_root : 512;
    // Root entries take 32 bytes each, so only multiples of 16 fill whole sectors.
    if (n_fat > 2 || n_root % (kSS / 32) || n_root > 32768) return FR_INVALID_PARAMETER;
    DWORD au = p.au_size;
    if (au && (au < kSS || (au & (au - 1)))) return FR_INVALID_PARAMETER;
    DWORD au_sectors = au / kSS;
    BYTE pdrv = kVolumeDrive[vol];
    BYTE* b = static_cast<BYTE*>(work);

    // the volume's old mount (and with a whole-drive format, every mount of the drive) ends here
    end_mounts(pdrv, (fmt & FM_SFD) ? 0xFF : vol, false);
    DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    LBA_t drive_sectors;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &drive_sectors) != RES_OK) return FR_DISK_ERR;
    DWORD block = 1;
    if (disk_ioctl(pdrv, GET_BLOCK_SIZE, &block) != RES_OK || !block || (block & (block - 1)) || block > 32768)
        block = 1;
    // The caller's alignment is kept as given. One derived from the erase block is capped at 1 MiB
    // and halved below for small volumes: with 100000 sectors, 2048 drops to 1024, since 1024 * 64
    // fits.
    DWORD align = p.align ? p.align : (block > 2048 ? 2048 : block);
    LBA_t base, size;
    if (fmt & FM_SFD) {
        // A whole-drive format leaves no partitions, so only the first volume can ask for it.
        if (vol != 0) return FR_MKFS_ABORTED;
        base = 0;
        size = drive_sectors;
    } else {
        if (disk_read(pdrv, b, 0, 1) != RES_OK) return FR_DISK_ERR;
        if (ld16(b + 510) != 0xAA55 || is_boot_sector(b)) return FR_MKFS_ABORTED;
        const BYTE* e = b + 446 + 16 * (kVolumePartition[vol] - 1);
        base = ld32(e + 8);
        size = ld32(e + 12);
        // Refuses empty, extended and GPT protective entries. The end is computed in 64 bits so
        // that a large base plus size cannot wrap and pass.
        if (!e[4] || e[4] == 0x05 || e[4] == 0x0F || e[4] == 0xEE || !base || !size ||
            static_cast<QWORD>(base) + size > drive_sectors)
            return FR_MKFS_ABORTED;
    }
    // small volumes do not spend their space on alignment
    if (!p.align)
        while (align > 1 && static_cast<QWORD>(align) * 64 > size) align /= 2;

    bool any_fat = fmt & (FM_FAT | FM_FAT32);
    Layout l{};
    bool ok = false;
    // When several types are allowed, exFAT goes first from 32 GiB and FAT32 from 512 MiB; below
    // that FAT16 comes before FAT12.
    if ((fmt & FM_EXFAT) && (!any_fat || size >= 0x4000000u)) ok = exfat_layout(base, size, au_sectors, align, &l);
    if (!ok && (fmt & FM_FAT32) && (!(fmt & FM_FAT) || size >= 0x100000u))
        ok = choose_fat(FS_FAT32, base, size, au_sectors, n_fat, n_root, align, &l);
    if (!ok && (fmt & FM_FAT)) ok = choose_fat(FS_FAT16, base, size, au_sectors, n_fat, n_root, align, &l);
    if (!ok && (fmt & FM_FAT)) ok = choose_fat(FS_FAT12, base, size, au_sectors, n_fat, n_root, align, &l);
    // Takes up the types passed over for their size. With 200000 sectors and 512-byte clusters
    // there are too many clusters for FAT16, and FAT32 is chosen here.
    if (!ok && (fmt & FM_FAT32)) ok = choose_fat(FS_FAT32, base, size, au_sectors, n_fat, n_root, align, &l);
    if (!ok && (fmt & FM_EXFAT)) ok = exfat_layout(base, size, au_sectors, align, &l);
    if (!ok) return FR_MKFS_ABORTED;

    r = l.type == FS_EXFAT ? make_exfat(pdrv, b, len, base, size, l)
                           : make_fat(pdrv, b, len, base, size, n_fat, n_root, l);
    if (r != FR_OK) return r;
    if (!(fmt & FM_SFD)) {
        // The table has to be read again because formatting overwrote the buffer. The type changes
        // only after the format succeeded, so a failed one leaves the old type in place.
        if (disk_read(pdrv, b, 0, 1) != RES_OK) return FR_DISK_ERR;
        b[446 + 16 * (kVolumePartition[vol] - 1) + 4] = partition_type(l, size);
        if ((r = write_sectors(pdrv, b, 0, 1)) != FR_OK) return r;
    }
    return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// Each ptbl value up to 100 is a percentage of the whole drive, a larger one a sector count, and a
// zero ends the list; work has to hold one sector. Sector 0 is written only after every entry has
// been placed, so a list that does not fit leaves the old table on the disk.
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work) {
    if (pdrv >= FAT_DRIVES) return FR_INVALID_DRIVE;
    if (!ptbl || !work) return FR_INVALID_PARAMETER;
    // the volumes of the drive are written out first: their partitions move under them
    end_mounts(pdrv, 0xFF, true);
    DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    LBA_t total;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &total) != RES_OK) return FR_DISK_ERR;
    BYTE* b = static_cast<BYTE*>(work);
    memset(b, 0, kSS);
    LBA_t start = kPartitionAlign;
    for (UINT i = 0; i < 4 && ptbl[i]; i++) {
        if (start >= total) return FR_MKFS_ABORTED;
        QWORD want = ptbl[i] <= 100 ? static_cast<QWORD>(total) * ptbl[i] / 100 : ptbl[i];
        // The last partition is cut to what is left. On 1000000 sectors, 50 and 50 give 500000
        // sectors at 2048, then 496192 at 503808.
        LBA_t size = want > total - start ? total - start : static_cast<LBA_t>(want);
        if (!size) return FR_MKFS_ABORTED;
        BYTE* e = b + 446 + 16 * i;
        put_chs(e + 1, start);
        e[4] = kTypeUnformatted;
        put_chs(e + 5, start + size - 1);
        st32(e + 8, start);
        st32(e + 12, size);
        QWORD next = (static_cast<QWORD>(start) + size + kPartitionAlign - 1) / kPartitionAlign * kPartitionAlign;
        // A start clamped to the end of the drive makes the next entry, if there is one, fail the
        // check at the top of the loop.
        start = next > total ? total : static_cast<LBA_t>(next);
    }
    st32(b + 440, volume_serial(total, start));
    st16(b + 510, 0xAA55);
    if (disk_write(pdrv, b, 0, 1) != RES_OK) return FR_DISK_ERR;
    return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

}  // extern "C"
