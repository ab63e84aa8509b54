// Sequential write and read of 8 MiB through the FAT layer on an image file laid out as the device's
// card (1 GiB, sparse; the second partition, FAT32 or exFAT), each as a ratio to dd moving the same bytes
// to and from a plain file on the same host in the same run; and the cost of a settings rewrite (a
// temporary written and closed, the old file removed, the temporary renamed over it) in sectors written
// and time.
#include <fat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr UINT kBytes = 8u << 20;
constexpr UINT kChunk = 64u << 10;
constexpr int kRounds = 3;

// One image descriptor and one size serve all the driver callbacks, so main sets both before it
// links the driver.
int g_fd = -1;
LBA_t g_sectors;
// Grows over the whole run and is not reset between formats; a measurement takes the difference of
// two readings.
uint64_t g_written;  // sectors

DSTATUS status(BYTE) { return 0; }
DRESULT read(BYTE, BYTE* buffer, LBA_t sector, UINT count) {
    // The sector is widened to off_t before the multiplication, so the byte offset is computed at
    // that width. A short transfer counts as an error, as a failed one does.
    return pread(g_fd, buffer, count * 512ul, static_cast<off_t>(sector) * 512) == static_cast<ssize_t>(count * 512ul)
               ? RES_OK
               : RES_ERROR;
}
DRESULT write(BYTE, const BYTE* buffer, LBA_t sector, UINT count) {
    // Counts the sectors requested, whichever part of the volume they belong to, so FAT and
    // directory updates are included with the file data.
    g_written += count;
    return pwrite(g_fd, buffer, count * 512ul, static_cast<off_t>(sector) * 512) == static_cast<ssize_t>(count * 512ul)
               ? RES_OK
               : RES_ERROR;
}
DRESULT ioctl(BYTE, BYTE command, void* buffer) {
    switch (command) {
        // Each write has already gone to the host through pwrite, so a sync adds no host flush to
        // the timings; dd is run without one too.
        case CTRL_SYNC: return RES_OK;
        case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buffer) = g_sectors; return RES_OK;
        case GET_SECTOR_SIZE: *static_cast<WORD*>(buffer) = 512; return RES_OK;
        // The unit here is sectors, not bytes: 512 sectors of 512 bytes make a 256 KiB erase
        // block, which f_mkfs uses to align the volume when its parameters leave the alignment at
        // 0.
        case GET_BLOCK_SIZE: *static_cast<DWORD*>(buffer) = 512; return RES_OK;
        default: return RES_PARERR;
    }
}
const Diskio_drvTypeDef kDriver = {status, status, read, write, ioctl};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double run_command(const std::string& command) {
    auto start = Clock::now();
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
        exit(1);
    }
    return seconds_since(start);
}

void check(FRESULT r, const char* what) {
    if (r != FR_OK) {
        fprintf(stderr, "%s failed: %d\n", what, r);
        exit(1);
    }
}

// Best of kRounds for writing and reading kBytes through the layer.
void layer_times(BYTE fmt, double* write_s, double* read_s) {
    BYTE work[FAT_SECTOR_SIZE];
    // An entry above 100 is a sector count and one up to 100 a percentage. The first partition
    // gets 0x80000 sectors (256 MiB); the second asks for the whole drive and is cut to what
    // remains.
    LBA_t table[4] = {0x80000, 100, 0, 0};
    check(f_fdisk(0, table, work), "f_fdisk");
    MKFS_PARM parm = {fmt, 0, 0, 0, 0};
    check(f_mkfs("1:", &parm, work, sizeof work), "f_mkfs");
    FATFS fs;
    // The 1 mounts at once, so a bad format fails here and not inside the first timed open.
    check(f_mount(&fs, "1:", 1), "f_mount");
    std::vector<BYTE> data(kChunk);
    for (UINT i = 0; i < kChunk; i++) data[i] = static_cast<BYTE>(i * 7 + 3);
    *write_s = *read_s = 1e9;
    for (int round = 0; round < kRounds; round++) {
        FIL f;
        UINT n;
        auto start = Clock::now();
        check(f_open(&f, "1:/bench.bin", FA_WRITE | FA_CREATE_ALWAYS), "f_open");
        for (UINT done = 0; done < kBytes; done += kChunk) check(f_write(&f, data.data(), kChunk, &n), "f_write");
        // Closing belongs to the timed part, because it writes out the cached data and the
        // directory entry.
        check(f_close(&f), "f_close");
        *write_s = std::min(*write_s, seconds_since(start));
        start = Clock::now();
        check(f_open(&f, "1:/bench.bin", FA_READ), "f_open");
        for (UINT done = 0; done < kBytes; done += kChunk) check(f_read(&f, data.data(), kChunk, &n), "f_read");
        check(f_close(&f), "f_close");
        *read_s = std::min(*read_s, seconds_since(start));
    }
    // The layer holds a pointer to the local fs, so the volume is unmounted before the function
    // returns.
    f_mount(nullptr, "1:", 0);
}

// Sectors written and seconds per settings rewrite, over kRewrites of a 1,500-byte file in a folder.
constexpr int kRewrites = 300;
void rewrite_cost(BYTE fmt, double* sectors, double* seconds) {
    BYTE work[FAT_SECTOR_SIZE];
    LBA_t table[4] = {0x80000, 100, 0, 0};
    check(f_fdisk(0, table, work), "f_fdisk");
    MKFS_PARM parm = {fmt, 0, 0, 0, 0};
    check(f_mkfs("1:", &parm, work, sizeof work), "f_mkfs");
    FATFS fs;
    check(f_mount(&fs, "1:", 1), "f_mount");
    check(f_mkdir("1:/apps_data"), "f_mkdir");
    std::vector<BYTE> data(1500, 'x');
    // Read after formatting, mounting and making the folder, so their sectors stay out of the
    // average.
    uint64_t written = g_written;
    auto start = Clock::now();
    for (int i = 0; i < kRewrites; i++) {
        FIL f;
        UINT n;
        check(f_open(&f, "1:/apps_data/settings.json.tmp", FA_WRITE | FA_CREATE_ALWAYS), "f_open");
        check(f_write(&f, data.data(), static_cast<UINT>(data.size()), &n), "f_write");
        check(f_close(&f), "f_close");
        // The first pass has no old file, and removing a missing one would end the run. Later
        // passes must remove it, as f_rename refuses an existing target.
        if (i) check(f_unlink("1:/apps_data/settings.json"), "f_unlink");
        check(f_rename("1:/apps_data/settings.json.tmp", "1:/apps_data/settings.json"), "f_rename");
    }
    *seconds = seconds_since(start) / kRewrites;
    *sectors = static_cast<double>(g_written - written) / kRewrites;
    f_mount(nullptr, "1:", 0);
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/fat_bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    std::string image = std::string(dir) + "/card.img", plain = std::string(dir) + "/plain.bin";
    g_fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // 1 GiB in 512-byte sectors is 2,097,152; ftruncate then sets that length without writing any
    // data.
    g_sectors = (1024u << 20) / 512;
    if (g_fd < 0 || ftruncate(g_fd, static_cast<off_t>(g_sectors) * 512) != 0) return 1;
    char drive[4];
    if (FATFS_LinkDriverEx(&kDriver, drive, 0) != 0) return 1;

    double dd_write = 1e9, dd_read = 1e9;
    for (int round = 0; round < kRounds; round++) {
        // 128 blocks of 64 KiB match the 8 MiB and the chunk size of the layer's test. The write
        // comes first because the read needs its file.
        dd_write = std::min(dd_write, run_command("dd if=/dev/zero of=" + plain + " bs=64K count=128 status=none"));
        dd_read = std::min(dd_read, run_command("dd if=" + plain + " of=/dev/null bs=64K status=none"));
    }
    printf("dd 8 MiB: write %.2f ms, read %.2f ms (the reference, process start included)\n", dd_write * 1e3,
           dd_read * 1e3);
    const struct {
        const char* name;
        BYTE fmt;
    } types[] = {{"FAT32", FM_FAT32}, {"exFAT", FM_EXFAT}};
    for (const auto& t : types) {
        double w, r;
        layer_times(t.fmt, &w, &r);
        // Rates divide 8 MiB by seconds, while the dd figures are ratios of times, so above 1
        // means slower than dd: 4 ms against 2 ms prints 2000 MiB/s and 2.00 x dd.
        printf("%s 8 MiB: write %.2f ms (%.0f MiB/s, %.2f x dd), read %.2f ms (%.0f MiB/s, %.2f x dd)\n", t.name,
               w * 1e3, 8 / w, w / dd_write, r * 1e3, 8 / r, r / dd_read);
        double sectors, seconds;
        rewrite_cost(t.fmt, &sectors, &seconds);
        printf("%s settings rewrite: %.1f sectors written, %.1f us\n", t.name, sectors, seconds * 1e6);
    }
    FATFS_UnLinkDriver(drive);
    close(g_fd);
    // Both files go first, since rmdir removes only an empty folder.
    unlink(image.c_str());
    unlink(plain.c_str());
    rmdir(dir);
    return 0;
}
