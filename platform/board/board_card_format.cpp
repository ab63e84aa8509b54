// The factory preparation of a new card image: the FAT layer's own fdisk and mkfs over the image file,
// before the card is on the bus.
#include "board_card_format.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fat.h>

namespace {

// Exposes an open image file to the FAT layer as a disk, so that layer's own code can partition,
// format and fill it. The entry point sets g_image, links the driver as physical drive 0, runs
// prepare() and then write_bundle(), and finally unlinks the driver and clears g_image. The driver
// callbacks get no context pointer, so they find the file through g_image, which must be set
// before the link and allows one image at a time. Any failed step ends the run with false and
// leaves the image partly written.
constexpr LBA_t kFirstPartitionSectors = 0x80000;  // 256 MiB, the recovery partition

struct NewImage {
    int fd = -1;
    LBA_t sectors = 0;
};
NewImage g_image;

bool all_zero(const BYTE* data, size_t bytes) {
    for (size_t i = 0; i < bytes; i++)
        if (data[i]) return false;
    return true;
}

DSTATUS image_status(BYTE) { return g_image.fd >= 0 ? 0 : STA_NOINIT; }

// Reads past the end of the file come back short and count as errors, so the file must already
// have its full length; holes in it read as zeros.
DRESULT image_read(BYTE, BYTE* buffer, LBA_t sector, UINT count) {
    // The sum is taken in 64 bits, so a sector near the top of a 32-bit range cannot wrap past the
    // check.
    if (static_cast<uint64_t>(sector) + count > g_image.sectors) return RES_PARERR;
    size_t bytes = static_cast<size_t>(count) * FAT_SECTOR_SIZE;
    return pread(g_image.fd, buffer, bytes, static_cast<off_t>(sector) * FAT_SECTOR_SIZE) == static_cast<ssize_t>(bytes)
               ? RES_OK
               : RES_ERROR;
}

// The image starts as zeros: zero sectors need no write, which keeps the file sparse.
DRESULT image_write(BYTE, const BYTE* buffer, LBA_t sector, UINT count) {
    if (static_cast<uint64_t>(sector) + count > g_image.sectors) return RES_PARERR;
    for (UINT i = 0; i < count; i++) {
        const BYTE* data = buffer + static_cast<size_t>(i) * FAT_SECTOR_SIZE;
        if (all_zero(data, FAT_SECTOR_SIZE)) {
            BYTE old[FAT_SECTOR_SIZE];
            // A zero sector may be skipped only where the file already reads as zero; over older
            // data it must be written, or the old content would survive.
            if (image_read(0, old, sector + i, 1) != RES_OK) return RES_ERROR;
            if (all_zero(old, sizeof old)) continue;
        }
        off_t at = static_cast<off_t>(sector + i) * FAT_SECTOR_SIZE;
        if (pwrite(g_image.fd, data, FAT_SECTOR_SIZE, at) != FAT_SECTOR_SIZE) return RES_ERROR;
    }
    return RES_OK;
}

DRESULT image_ioctl(BYTE, BYTE command, void* buffer) {
    switch (command) {
        // Nothing is buffered here, as each write has already gone to the file; the single fsync
        // comes at the end of the run.
        case CTRL_SYNC: return RES_OK;
        case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buffer) = g_image.sectors; return RES_OK;
        case GET_SECTOR_SIZE: *static_cast<WORD*>(buffer) = FAT_SECTOR_SIZE; return RES_OK;
        case GET_BLOCK_SIZE: *static_cast<DWORD*>(buffer) = 512; return RES_OK;  // as the card reports it
        default: return RES_PARERR;
    }
}

const Diskio_drvTypeDef kImageDriver = {image_status, image_status, image_read, image_write, image_ioctl};

bool prepare(BoardCardFormat format) {
    // Entries above 100 are sector counts and those up to 100 are percentages: 0x80000 sectors
    // first, then 100 percent, which f_fdisk cuts down to the space left.
    LBA_t table[4] = {kFirstPartitionSectors, 100, 0, 0};
    std::vector<BYTE> work(64 * 1024);
    if (f_fdisk(0, table, work.data()) != FR_OK) return false;
    // Every format other than exFAT, blank included, becomes FAT32 here. The zeros leave the
    // remaining parameters to f_mkfs defaults.
    MKFS_PARM parm = {static_cast<BYTE>(format == BoardCardFormatExfat ? FM_EXFAT : FM_FAT32), 0, 0, 0, 0};
    return f_mkfs("0:", &parm, work.data(), static_cast<UINT>(work.size())) == FR_OK &&
           f_mkfs("1:", &parm, work.data(), static_cast<UINT>(work.size())) == FR_OK;
}

// Copies the host folder tree into the mounted volume at the drive prefix ("0:" or "1:").
bool copy_tree(const std::filesystem::path& from, const std::string& drive) {
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(from, error))
        entries.push_back(entry.path());
    if (error) return false;
    std::sort(entries.begin(), entries.end());  // parents before children, and the same order every time
    std::vector<char> data;
    for (const std::filesystem::path& host : entries) {
        std::string card = drive + "/" + std::filesystem::relative(host, from).generic_string();
        if (std::filesystem::is_directory(host)) {
            FRESULT made = f_mkdir(card.c_str());
            // An existing folder is fine, so a tree can be merged into one copied earlier.
            if (made != FR_OK && made != FR_EXIST) return false;
            continue;
        }
        std::ifstream in(host, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return false;
        FIL file;
        UINT written = 0;
        if (f_open(&file, card.c_str(), FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return false;
        FRESULT wrote = f_write(&file, data.data(), static_cast<UINT>(data.size()), &written);
        // The close comes first so that it runs even after a failed write. A full volume shows
        // only as a short count with FR_OK, hence the comparison with the size.
        if (f_close(&file) != FR_OK || wrote != FR_OK || written != data.size()) return false;
    }
    return true;
}

bool write_tree(const std::filesystem::path& from, const char* drive, const char* at) {
    if (!std::filesystem::is_directory(from)) return false;
    FATFS fs;
    if (f_mount(&fs, drive, 1) != FR_OK) return false;
    std::string to = std::string(drive) + at;
    FRESULT made = *at ? f_mkdir(to.c_str()) : FR_OK;
    bool copied = (made == FR_OK || made == FR_EXIST) && copy_tree(from, to);
    // The unmount comes first so that it also runs after a failed copy: the FAT layer holds a
    // pointer to fs, which dies with this function.
    return f_mount(nullptr, drive, 0) == FR_OK && copied;
}

// Volume 0 is the backup partition ("/bkp"), volume 1 the main one ("/ext").
bool write_bundle(const char* bundle_dir, const char* recovery_dir) {
    if (bundle_dir) {
        const std::pair<const char*, const char*> kVolumes[] = {{"0:", "bkp"}, {"1:", "ext"}};
        for (const auto& [drive, folder] : kVolumes) {
            if (!write_tree(std::filesystem::path(bundle_dir) / folder, drive, "")) return false;
        }
    }
    // Runs after the bundle, so a recovery file replaces a bundle file of the same path in
    // "/recovery".
    return !recovery_dir || write_tree(recovery_dir, "0:", "/recovery");
}

}  // namespace

bool board_card_format_new_image(int fd, uint64_t bytes, BoardCardFormat format, const char* bundle_dir,
                                 const char* recovery_dir) {
    // Keeps the sector count within 32 bits; a trailing part of a sector is dropped by the
    // division.
    if (bytes / FAT_SECTOR_SIZE > 0xFFFFFFFFu) return false;
    g_image = {fd, static_cast<LBA_t>(bytes / FAT_SECTOR_SIZE)};
    char drive[4];
    // the formatting must run on drive 0, where volumes 0 and 1 live
    if (FATFS_LinkDriverEx(&kImageDriver, drive, 0) != 0) return false;
    // If the driver landed on another drive number, nothing is formatted, yet it is still unlinked
    // below.
    bool ok = drive[0] == '0' && prepare(format) && write_bundle(bundle_dir, recovery_dir);
    FATFS_UnLinkDriver(drive);
    g_image = {};
    // The descriptor stays open and remains the caller's to close.
    return ok && fsync(fd) == 0;
}
