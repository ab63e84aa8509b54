// The image-file block device and the helpers the FAT tests share.
#include "fat_test_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace fat_test {

namespace {
// The driver callbacks get a drive number but no object, so they find the disk through this
// pointer. link() sets it and the destructor clears it.
ImageDisk* g_disk;  // the image behind unit 0
}

// The callbacks behind the FAT layer's drive 0. They ignore the drive number, since link() accepts
// no other unit. The struct stays outside the unnamed namespace because ImageDisk names
// fat_test::DiskCalls as its friend; inside, it would be another type without access to the
// private fields.
struct DiskCalls {
    static DSTATUS initialize(BYTE) { return status(0); }
    static DSTATUS status(BYTE) { return g_disk && g_disk->ready_ ? 0 : STA_NOINIT; }
    static DRESULT read(BYTE, BYTE* buffer, LBA_t sector, UINT count) {
        if (!g_disk || !g_disk->ready_) return RES_NOTRDY;
        // The sum is taken in 64 bits so that a high sector number cannot wrap past the check. A
        // 96 MiB image has 196608 sectors: 8 sectors from 196600 pass, 9 are refused.
        if (static_cast<uint64_t>(sector) + count > g_disk->sectors_) return RES_PARERR;
        ssize_t n = pread(g_disk->fd_, buffer, count * 512ul, static_cast<off_t>(sector) * 512);
        // A short transfer counts as an error as well, so the layer does not take a partly filled
        // buffer for data.
        return n == static_cast<ssize_t>(count * 512ul) ? RES_OK : RES_ERROR;
    }
    static DRESULT write(BYTE, const BYTE* buffer, LBA_t sector, UINT count) {
        if (!g_disk || !g_disk->ready_) return RES_NOTRDY;
        if (static_cast<uint64_t>(sector) + count > g_disk->sectors_) return RES_PARERR;
        // Comes before the counter, so writes refused by fail_writes() do not show up in
        // sectors_written().
        if (g_disk->fail_writes_) return RES_ERROR;
        g_disk->written_ += count;
        ssize_t n = pwrite(g_disk->fd_, buffer, count * 512ul, static_cast<off_t>(sector) * 512);
        return n == static_cast<ssize_t>(count * 512ul) ? RES_OK : RES_ERROR;
    }
    static DRESULT ioctl(BYTE, BYTE command, void* buffer) {
        if (!g_disk || !g_disk->ready_) return RES_NOTRDY;
        switch (command) {
            // There is nothing to flush: write() hands its data to the image file before it
            // returns, and other readers of the file see it from then on.
            case CTRL_SYNC: return RES_OK;
            case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buffer) = g_disk->sectors_; return RES_OK;
            case GET_SECTOR_SIZE: *static_cast<WORD*>(buffer) = 512; return RES_OK;
            case GET_BLOCK_SIZE: *static_cast<DWORD*>(buffer) = 512; return RES_OK;
            default: return RES_PARERR;
        }
    }
};

namespace {
// The initialisers are positional, so their order has to follow the members of the driver struct.
const Diskio_drvTypeDef kDriver = {DiskCalls::initialize, DiskCalls::status, DiskCalls::read, DiskCalls::write,
                                   DiskCalls::ioctl};
}

ImageDisk::ImageDisk(const std::string& path, uint64_t bytes) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // Lengthening the truncated file this way leaves it one hole that reads as zeros, so a large
    // image takes little disk space and extract() can skip what was not written.
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(bytes)) != 0) throw std::runtime_error("cannot create " + path);
    sectors_ = static_cast<uint32_t>(bytes / 512);
    link();
}

ImageDisk::ImageDisk(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) throw std::runtime_error("cannot open " + path);
    // The size comes from the file, and a partial sector at the end is dropped: 1000 bytes give
    // one sector.
    sectors_ = static_cast<uint32_t>(st.st_size / 512);
    link();
}

// Registers the driver and claims drive 0. A previous ImageDisk has to be destroyed before the
// next is constructed; assigning a new one over a live pointer would construct first and throw
// here.
void ImageDisk::link() {
    if (g_disk) throw std::runtime_error("one image disk at a time");
    if (FATFS_LinkDriverEx(&kDriver, drive_path_, 0) != 0 || drive_path_[0] != '0')
        throw std::runtime_error("physical drive 0 is taken");
    // Set last, so a link that throws leaves g_disk null.
    g_disk = this;
}

// Takes the driver out before closing the file it works on. The volume should be unmounted by
// then, as the fixture's TearDown does.
ImageDisk::~ImageDisk() {
    FATFS_UnLinkDriver(drive_path_);
    g_disk = nullptr;
    close(fd_);
}

// Has to be called from a running test, whose name it uses. A second call in the same test empties
// the folder again, so the path should be kept.
std::string temp_dir() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // Parameterised tests have slashes in both parts, which would make nested folders:
    // "Volumes/FatModelTest" and "RandomOperationsMatchTheModel/fat12_small" end up in one flat
    // name with underscores.
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    // One folder per process, removed when the process that made it ends.
    static struct ProcessDir {
        // A forked child inherits this static object and may run its destructor on exit. Comparing
        // process ids keeps the child from deleting the folder its parent still uses.
        pid_t owner = getpid();
        std::filesystem::path path = std::filesystem::path(testing::TempDir()) / ("fat." + std::to_string(getpid()));
        ~ProcessDir() {
            std::error_code ignored;
            if (getpid() == owner) std::filesystem::remove_all(path, ignored);
        }
    } process;
    std::filesystem::path dir = process.path / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::vector<PartitionEntry> read_mbr(const std::string& image) {
    std::vector<uint8_t> mbr(512);
    FILE* f = fopen(image.c_str(), "rb");
    EXPECT_EQ(fread(mbr.data(), 1, 512, f), 512u);
    fclose(f);
    std::vector<PartitionEntry> entries;
    for (int i = 0; i < 4; i++) {
        // The table starts at byte 446 with 16 bytes per entry: the type is at offset 4, the first
        // sector at 8 and the sector count at 12.
        const uint8_t* e = mbr.data() + 446 + 16 * i;
        // Little-endian: the bytes 00 08 00 00 give 0x800, sector 2048. The top byte is cast first
        // because shifting a value of 0x80 or more by 24 would overflow a signed int.
        uint32_t start = e[8] | e[9] << 8 | e[10] << 16 | static_cast<uint32_t>(e[11]) << 24;
        uint32_t size = e[12] | e[13] << 8 | e[14] << 16 | static_cast<uint32_t>(e[15]) << 24;
        // Type 0 marks an unused slot. Skipped slots leave no gap, so an index in the result need
        // not be the slot number.
        if (e[4]) entries.push_back({start, size, e[4]});
    }
    return entries;
}

// The setting goes in front as a shell assignment, so it reaches the first command of the line;
// further assignments such as LANG=... may follow it. It makes mtools skip its sanity checks of
// the disk's geometry.
CommandResult run(const std::string& command) { return host_command("MTOOLS_SKIP_CHECK=1 " + command); }

// Makes text a single shell word. Nothing can be escaped inside single quotes, so a quote in the
// text closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot read " + path);
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The output gets its full length up front, so a hole at its end still counts towards the size
// even though nothing is written there.
void extract(const std::string& image, uint32_t start, uint32_t count, const std::string& out) {
    int in = open(image.c_str(), O_RDONLY);
    int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || fd < 0 || ftruncate(fd, static_cast<off_t>(count) * 512) != 0) throw std::runtime_error("extract");
    // only the image's data regions: the holes stay holes
    off_t begin = static_cast<off_t>(start) * 512, end = begin + static_cast<off_t>(count) * 512;
    std::vector<uint8_t> buf(1 << 20);
    for (off_t pos = begin; pos < end;) {
        // Finds the next data at or after pos. The result is negative when there is none before
        // the end of the file, and then the rest of the output stays a hole.
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0 || data >= end) break;
        // The end of a file counts as a hole, so a search from data finds one; min() keeps the
        // copy within the requested sectors.
        off_t hole = std::min<off_t>(lseek(in, data, SEEK_HOLE), end);
        for (off_t at = data; at < hole;) {
            size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), hole - at));
            // Offsets in the output are relative to begin. With start 2048, begin is 1048576, so
            // data at 1064960 lands at 16384.
            if (pread(in, buf.data(), n, at) != static_cast<ssize_t>(n) ||
                pwrite(fd, buf.data(), n, at - begin) != static_cast<ssize_t>(n))
                throw std::runtime_error("extract copy");
            at += static_cast<off_t>(n);
        }
        pos = hole;
    }
    close(in);
    close(fd);
}

// The reverse of extract(), except that it writes the whole file, zeros included, so that old
// content of the image does not show through where the part has holes.
void implant(const std::string& image, uint32_t start, const std::string& part) {
    std::vector<uint8_t> bytes = read_file(part);
    int fd = open(image.c_str(), O_RDWR);
    if (fd < 0 ||
        pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(start) * 512) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("implant");
    close(fd);
}

// Adds what lies below dir to tree. dir is the path on the volume and prefix the matching key:
// "0:/alpha" goes with "alpha/", so a file there becomes "alpha/a.txt".
static void read_tree_into(const std::string& dir, const std::string& prefix, Tree& tree) {
    DIR dp;
    FRESULT r = f_opendir(&dp, dir.c_str());
    if (r != FR_OK) throw std::runtime_error("opendir " + dir + ": " + std::to_string(r));
    // The listing is copied and the directory closed before descending, so no directory object
    // stays open during the recursion. info is reused for each entry, and an empty name marks the
    // end.
    std::vector<std::pair<std::string, bool>> entries;
    FILINFO info;
    while (f_readdir(&dp, &info) == FR_OK && info.fname[0]) entries.emplace_back(info.fname, info.fattrib & AM_DIR);
    f_closedir(&dp);
    for (auto& [name, is_dir] : entries) {
        std::string path = dir + "/" + name;
        if (is_dir) {
            // The directory gets an entry of its own; without it an empty one would be missing
            // from the comparison.
            tree[prefix + name + "/"] = {};
            read_tree_into(path, prefix + name + "/", tree);
            continue;
        }
        FIL f;
        if (f_open(&f, path.c_str(), FA_READ) != FR_OK) throw std::runtime_error("open " + path);
        std::vector<uint8_t> bytes(static_cast<size_t>(f_size(&f)));
        UINT br = 0;
        // An empty file needs no read. For others a short count is a failure even with FR_OK.
        if (!bytes.empty() &&
            (f_read(&f, bytes.data(), static_cast<UINT>(bytes.size()), &br) != FR_OK || br != bytes.size()))
            throw std::runtime_error("read " + path);
        f_close(&f);
        tree[prefix + name] = bytes;
    }
}

Tree read_tree(const std::string& root) {
    Tree tree;
    read_tree_into(root, "", tree);
    return tree;
}

Tree read_host_tree(const std::string& dir) {
    Tree tree;
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Keys are relative to dir and directories end in a slash, as in read_tree(), so the two
        // results compare directly.
        std::string rel = std::filesystem::relative(entry.path(), dir).string();
        if (entry.is_directory())
            tree[rel + "/"] = {};
        else
            tree[rel] = read_file(entry.path().string());
    }
    return tree;
}

// Relies on the map's order: "alpha/" is a prefix of "alpha/a.txt" and sorts before it, so
// directories exist before their content is written. Parents need entries of their own, since none
// are created implicitly.
void write_tree(const std::string& root, const Tree& tree) {
    for (auto& [rel, bytes] : tree) {
        std::string path = root + "/" + rel;
        if (rel.back() == '/') {
            path.pop_back();
            FRESULT r = f_mkdir(path.c_str());
            if (r != FR_OK) throw std::runtime_error("mkdir " + path + ": " + std::to_string(r));
            continue;
        }
        FIL f;
        FRESULT r = f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_NEW);
        if (r != FR_OK) throw std::runtime_error("create " + path + ": " + std::to_string(r));
        UINT bw = 0;
        // A full volume shows up as FR_OK with a short count, so both are checked.
        if (!bytes.empty() &&
            (f_write(&f, bytes.data(), static_cast<UINT>(bytes.size()), &bw) != FR_OK || bw != bytes.size()))
            throw std::runtime_error("write " + path);
        // Closing writes out cached data and the directory entry, so it can fail even after a
        // successful write.
        if (f_close(&f) != FR_OK) throw std::runtime_error("close " + path);
    }
}

// The same seed gives the same bytes on each platform, because the standard fixes the output of
// mt19937. A shorter count with the same seed yields the start of the longer sequence.
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

}  // namespace fat_test
