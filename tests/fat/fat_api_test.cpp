// The calls' behaviour on each volume type: path rules, open modes, seeking, full volumes and the
// objects of ended mounts.
#include <gmock/gmock.h>

#include <cstring>
#include <set>
#include <string>

#include "fat_test_disk.h"

using namespace fat_test;

namespace {

struct TypeCase {
    const char* name;
    BYTE fmt;
};

// Runs each test on a fresh card image with two partitions, drives 0: and 1:, both formatted with
// the type under test. Tests mostly work on 0: and use 1: to see that the other volume is
// unaffected.
class FatApiTest : public testing::TestWithParam<TypeCase> {
protected:
    void SetUp() override {
        dir_ = temp_dir();
        disk_ = std::make_unique<ImageDisk>(dir_ + "/card.img", 96ull << 20);
        // Option 0 only registers the work area and leaves mounting to the first use; there is no
        // file system to mount yet.
        f_mount(&fs_[0], "0:", 0);
        f_mount(&fs_[1], "1:", 0);
        // f_fdisk takes a value above 100 as sectors and one up to 100 as a percentage. So 0: gets
        // 81920 sectors, or 40 MiB, and 1: the rest of the 96 MiB. FAT32 needs at least 65525
        // clusters, which 81920 sectors can only give at one sector per cluster.
        LBA_t table[4] = {81920, 100, 0, 0};
        BYTE work[FAT_SECTOR_SIZE];
        ASSERT_EQ(f_fdisk(0, table, work), FR_OK);
        format("0:");
        format("1:");
    }
    void TearDown() override {
        // The volumes are unregistered while the disk under them still exists.
        f_mount(nullptr, "0:", 0);
        f_mount(nullptr, "1:", 0);
        disk_.reset();
    }
    void format(const char* drive) {
        // Only the format is fixed; the zeros leave the number of FATs, alignment, root size and
        // cluster size to f_mkfs.
        MKFS_PARM parm = {GetParam().fmt, 0, 0, 0, 0};
        BYTE work[FAT_SECTOR_SIZE];
        ASSERT_EQ(f_mkfs(drive, &parm, work, sizeof work), FR_OK);
    }
    // Creates or replaces a file with the given bytes. A failed ASSERT returns from this helper
    // only, so the calling test goes on with the failure recorded.
    void put(const std::string& path, const std::vector<uint8_t>& bytes) {
        FIL f;
        ASSERT_EQ(f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS), FR_OK) << path;
        UINT bw;
        // An empty vector may have a null data pointer, so an empty file is made by opening and
        // closing alone.
        if (!bytes.empty()) {
            ASSERT_EQ(f_write(&f, bytes.data(), static_cast<UINT>(bytes.size()), &bw), FR_OK);
        }
        ASSERT_EQ(f_close(&f), FR_OK);
    }
    // Reads a whole file, sized from f_size. It uses EXPECT because the ASSERT macros need a
    // function returning void.
    std::vector<uint8_t> get(const std::string& path) {
        FIL f;
        EXPECT_EQ(f_open(&f, path.c_str(), FA_READ), FR_OK) << path;
        std::vector<uint8_t> bytes(static_cast<size_t>(f_size(&f)));
        UINT br = 0;
        if (!bytes.empty()) {
            EXPECT_EQ(f_read(&f, bytes.data(), static_cast<UINT>(bytes.size()), &br), FR_OK);
        }
        f_close(&f);
        return bytes;
    }
    std::string dir_;
    std::unique_ptr<ImageDisk> disk_;
    // Registered by address with f_mount, so they must outlive the mounts; TearDown ends those
    // first.
    FATFS fs_[2];
};

struct PathCase {
    const char* path;
    FRESULT result;
};

// Every spelling of a path that exists, and the ways a path can be wrong.
TEST_P(FatApiTest, PathRules) {
    ASSERT_EQ(f_mkdir("0:/data"), FR_OK);
    // The mixed case lets the loop below tell the stored name from the spelling used to look it
    // up.
    put("0:/data/Report.Txt", {'x'});
    const PathCase cases[] = {
        {"0:/data/Report.Txt", FR_OK},
        {"/data/Report.Txt", FR_OK},  // no drive: drive 0
        {"data/Report.Txt", FR_OK},
        {"0:data/Report.Txt", FR_OK},
        {"0://data///Report.Txt", FR_OK},  // doubled separators count once
        {"0:\\data\\Report.Txt", FR_OK},
        {"0:/data/Report.Txt/", FR_OK},  // a trailing separator is ignored
        {"0:/DATA/report.txt", FR_OK},   // names match whatever their case
        {"0:/data/../data/Report.Txt", FR_INVALID_NAME},
        {"0:/data/./Report.Txt", FR_INVALID_NAME},
        {"0:/..", FR_INVALID_NAME},
        {"0:/data/..", FR_INVALID_NAME},
        {"..", FR_INVALID_NAME},
        {"0:/", FR_INVALID_NAME},  // the root has no entry
        {"0:/data/Rep*rt.Txt", FR_INVALID_NAME},
        {"0:/data/a?b", FR_INVALID_NAME},
        {"0:/data/a\x01"
         "b",
         FR_INVALID_NAME},
        {"0:/data/\xff\xfe", FR_INVALID_NAME},  // not UTF-8
        {"0:/missing/Report.Txt", FR_NO_PATH},
        {"0:/data/Report.Txt/more", FR_NO_PATH},
        {"0:/data/missing.txt", FR_NO_FILE},
        {"2:/data", FR_INVALID_DRIVE},
        {"x:/data", FR_INVALID_DRIVE},
        {"10:/data", FR_INVALID_DRIVE},
    };
    for (const PathCase& c : cases) {
        FILINFO info;
        EXPECT_EQ(f_stat(c.path, &info), c.result) << c.path;
        if (c.result == FR_OK) {
            // f_stat reports the name as stored, so "0:/DATA/report.txt" also gives "Report.Txt".
            EXPECT_STREQ(info.fname, "Report.Txt") << c.path;
        }
    }
    // 255 characters is the longest name a long file name entry can hold, so 255 must work and 256
    // must fail, for lookup and for creation alike.
    std::string longest(255, 'L'), too_long(256, 'L');
    put("0:/data/" + longest, {'l'});
    FILINFO info;
    ASSERT_EQ(f_stat(("0:/data/" + longest).c_str(), &info), FR_OK);
    EXPECT_EQ(info.fname, longest);
    EXPECT_EQ(f_stat(("0:/data/" + too_long).c_str(), &info), FR_INVALID_NAME);
    FIL f;
    EXPECT_EQ(f_open(&f, ("0:/data/" + too_long).c_str(), FA_WRITE | FA_CREATE_NEW), FR_INVALID_NAME);
    // The calls that change the volume must refuse dot names as f_stat does; otherwise a path
    // could create, move or delete entries outside the folder it seems to name.
    EXPECT_EQ(f_open(&f, "0:/data/../escape.txt", FA_WRITE | FA_CREATE_NEW), FR_INVALID_NAME);
    EXPECT_EQ(f_mkdir("0:/data/.."), FR_INVALID_NAME);
    EXPECT_EQ(f_rename("0:/data/Report.Txt", "0:/data/../Report.Txt"), FR_INVALID_NAME);
    EXPECT_EQ(f_unlink("0:/data/../data/Report.Txt"), FR_INVALID_NAME);
    // a name differing only in case is the same name, and keeps the case it was made with
    EXPECT_EQ(f_open(&f, "0:/DATA/REPORT.TXT", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    EXPECT_EQ(f_mkdir("0:/Data"), FR_EXIST);
    // Drive 1: still exists but now has no work area, which gives FR_NOT_ENABLED, unlike the
    // unknown drive 2: in the table.
    f_mount(nullptr, "1:", 0);
    EXPECT_EQ(f_stat("1:/x", &info), FR_NOT_ENABLED);
}

TEST_P(FatApiTest, OpenModes) {
    FIL f;
    UINT n;
    EXPECT_EQ(f_open(&f, "0:/a.txt", FA_READ), FR_NO_FILE);
    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_write(&f, "hello", 5, &n), FR_OK);
    // The null buffer is never used, as the access mode is checked first.
    EXPECT_EQ(f_read(&f, nullptr, 1, &n), FR_DENIED);  // not open for reading
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(f_open(&f, "0:/a.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);

    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    // Append mode starts at the end, after the 5 bytes of "hello"; the 4 bytes of " you" then make
    // 9.
    EXPECT_EQ(f_tell(&f), 5u);
    ASSERT_EQ(f_write(&f, " you", 4, &n), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(get("0:/a.txt"), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', ' ', 'y', 'o', 'u'}));

    ASSERT_EQ(f_open(&f, "0:/new.txt", FA_WRITE | FA_OPEN_APPEND), FR_OK);  // append creates
    EXPECT_EQ(f_tell(&f), 0u);
    ASSERT_EQ(f_close(&f), FR_OK);

    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_READ), FR_OK);
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DENIED);
    EXPECT_EQ(f_truncate(&f), FR_DENIED);
    ASSERT_EQ(f_close(&f), FR_OK);

    ASSERT_EQ(f_open(&f, "0:/a.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);  // starts empty
    EXPECT_EQ(f_size(&f), 0u);
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_TRUE(get("0:/a.txt").empty());

    ASSERT_EQ(f_mkdir("0:/folder"), FR_OK);
    // A folder is not opened as a file in either mode, and FA_CREATE_ALWAYS must not replace it. A
    // missing parent folder is a different error, FR_NO_PATH.
    EXPECT_EQ(f_open(&f, "0:/folder", FA_READ), FR_DENIED);
    EXPECT_EQ(f_open(&f, "0:/folder", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(f_open(&f, "0:/nowhere/x.txt", FA_WRITE | FA_CREATE_NEW), FR_NO_PATH);
}

TEST_P(FatApiTest, SeekAndTruncate) {
    FIL f;
    UINT n;
    ASSERT_EQ(f_open(&f, "0:/s.bin", FA_READ | FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_write(&f, "abc", 3, &n), FR_OK);
    // past the end of a file open for writing: the gap reads as zeros
    ASSERT_EQ(f_lseek(&f, 100000), FR_OK);
    EXPECT_EQ(f_tell(&f), 100000u);
    EXPECT_EQ(f_size(&f), 100000u);
    ASSERT_EQ(f_write(&f, "z", 1, &n), FR_OK);
    ASSERT_EQ(f_lseek(&f, 100), FR_OK);
    // There is no relative seek, so the target is worked out from f_tell: 100 + 10 = 110.
    ASSERT_EQ(f_lseek(&f, f_tell(&f) + 10), FR_OK);
    EXPECT_EQ(f_tell(&f), 110u);
    // Cuts at the current position: bytes 0 to 109 stay, and the "z" at 100000 goes with the rest.
    ASSERT_EQ(f_truncate(&f), FR_OK);
    EXPECT_EQ(f_size(&f), 110u);
    EXPECT_TRUE(f_eof(&f));
    ASSERT_EQ(f_close(&f), FR_OK);
    // What should be left is "abc" followed by 107 zeros from the gap.
    std::vector<uint8_t> expected(110, 0);
    memcpy(expected.data(), "abc", 3);
    EXPECT_EQ(get("0:/s.bin"), expected);

    // a file open only for reading stops at its end
    ASSERT_EQ(f_open(&f, "0:/s.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_lseek(&f, 5000), FR_OK);
    // The seek to 5000 succeeds but is clipped to the size, 110.
    EXPECT_EQ(f_tell(&f), 110u);
    ASSERT_EQ(f_close(&f), FR_OK);

    ASSERT_EQ(f_open(&f, "0:/s.bin", FA_WRITE), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);  // at position 0: empty, its clusters free
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_TRUE(get("0:/s.bin").empty());
}

TEST_P(FatApiTest, DirectoriesAndRenames) {
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/d/sub"), FR_OK);
    EXPECT_EQ(f_mkdir("0:/d"), FR_EXIST);
    EXPECT_EQ(f_mkdir("0:/x/y"), FR_NO_PATH);
    put("0:/d/one.txt", {'1'});
    put("0:/d/two.txt", {'2', '2'});

    DIR dp;
    FILINFO info;
    ASSERT_EQ(f_opendir(&dp, "0:/d"), FR_OK);
    std::set<std::string> names;
    for (;;) {
        ASSERT_EQ(f_readdir(&dp, &info), FR_OK);
        // An empty name marks the end of the directory; the call itself still returns FR_OK.
        if (!info.fname[0]) break;
        // The slash tells folders from files, and the exact comparison below also shows that no
        // dot entries are listed.
        names.insert(info.fname + std::string(info.fattrib & AM_DIR ? "/" : ""));
    }
    EXPECT_EQ(names, (std::set<std::string>{"sub/", "one.txt", "two.txt"}));
    ASSERT_EQ(f_readdir(&dp, &info), FR_OK);  // stays at the end
    EXPECT_EQ(info.fname[0], 0);
    ASSERT_EQ(f_readdir(&dp, nullptr), FR_OK);  // rewinds
    ASSERT_EQ(f_readdir(&dp, &info), FR_OK);
    EXPECT_NE(info.fname[0], 0);
    ASSERT_EQ(f_closedir(&dp), FR_OK);
    // A file in the place of the folder gives the same FR_NO_PATH as a missing one.
    EXPECT_EQ(f_opendir(&dp, "0:/d/one.txt"), FR_NO_PATH);
    EXPECT_EQ(f_opendir(&dp, "0:/none"), FR_NO_PATH);

    EXPECT_EQ(f_unlink("0:/d"), FR_DENIED);  // not empty
    EXPECT_EQ(f_unlink("0:/d/none"), FR_NO_FILE);
    EXPECT_EQ(f_rename("0:/d/one.txt", "0:/d/two.txt"), FR_EXIST);
    EXPECT_EQ(f_rename("0:/d", "0:/d/sub/inside"), FR_DENIED);  // into itself
    EXPECT_EQ(f_rename("0:/d/one.txt", "1:/one.txt"), FR_INVALID_DRIVE);
    ASSERT_EQ(f_rename("0:/d/one.txt", "0:/d/sub/Moved One.txt"), FR_OK);
    // Moves a folder that has content to another parent; the lookups and new entries under 0:/top
    // below show that its contents came along.
    ASSERT_EQ(f_rename("0:/d/sub", "0:/top"), FR_OK);
    ASSERT_EQ(f_rename("0:/top/moved one.TXT", "0:/top/MOVED ONE.txt"), FR_OK);  // case only
    EXPECT_EQ(get("0:/top/Moved One.txt"), std::vector<uint8_t>{'1'});
    ASSERT_EQ(f_stat("0:/top/moved one.txt", &info), FR_OK);
    // The lookup ignores case, so only the reported name can show that the rename changed the
    // stored spelling.
    EXPECT_STREQ(info.fname, "MOVED ONE.txt");
    put("0:/top/more.txt", {'m'});  // the moved directory still works as a directory
    ASSERT_EQ(f_mkdir("0:/top/deeper"), FR_OK);
    ASSERT_EQ(f_unlink("0:/top/deeper"), FR_OK);
    EXPECT_EQ(f_stat("0:/d/sub", &info), FR_NO_FILE);
    // The folder can go only once it is empty: sub and one.txt were moved out above, two.txt is
    // deleted here.
    ASSERT_EQ(f_unlink("0:/d/two.txt"), FR_OK);
    ASSERT_EQ(f_unlink("0:/d"), FR_OK);
    EXPECT_EQ(f_stat("0:/d", &info), FR_NO_FILE);
}

// A full volume takes what fits and says how much that was; freeing space makes room again.
TEST_P(FatApiTest, FullVolumeGivesShortWrite) {
    DWORD free_clusters;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &free_clusters, &fs), FR_OK);
    // Free clusters times sectors per cluster times 512 bytes gives the exact number of bytes the
    // file should be able to take.
    uint64_t room = static_cast<uint64_t>(free_clusters) * fs->csize * 512;
    std::vector<uint8_t> chunk = random_bytes(1 << 20, 9);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/fill.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
    uint64_t total = 0;
    for (;;) {
        UINT bw;
        // A full volume is not an error: the call returns FR_OK and only a count below the request
        // tells of it. If the room is an exact multiple of 1 MiB, the last write takes 0 bytes.
        ASSERT_EQ(f_write(&f, chunk.data(), static_cast<UINT>(chunk.size()), &bw), FR_OK);
        total += bw;
        if (bw < chunk.size()) break;
    }
    EXPECT_EQ(total, room);
    UINT bw;
    ASSERT_EQ(f_write(&f, chunk.data(), 1, &bw), FR_OK);
    EXPECT_EQ(bw, 0u);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_getfree("0:", &free_clusters, &fs), FR_OK);
    EXPECT_EQ(free_clusters, 0u);
    // A new folder needs a cluster of its own, and none is left.
    EXPECT_EQ(f_mkdir("0:/nospace"), FR_DENIED);
    ASSERT_EQ(f_unlink("0:/fill.bin"), FR_OK);
    ASSERT_EQ(f_getfree("0:", &free_clusters, &fs), FR_OK);
    // Deleting the file gives back every cluster, so the room equals the first measurement.
    EXPECT_EQ(static_cast<uint64_t>(free_clusters) * fs->csize * 512, room);
}

// After an unmount, a format or a new partition table, the old objects are refused and write nothing.
TEST_P(FatApiTest, ObjectsOfEndedMountsAreRefused) {
    enum class End { Unmount, Remount, Format, Repartition };
    for (End end : {End::Unmount, End::Remount, End::Format, End::Repartition}) {
        // Failures show the round as a number in the order of the enum, 0 for Unmount to 3 for
        // Repartition.
        SCOPED_TRACE(static_cast<int>(end));
        if (end == End::Repartition) {
            // The same table puts the partitions back in the same places, so the file system made
            // on 1: at the end of the round before is still found there.
            LBA_t table[4] = {81920, 100, 0, 0};
            BYTE work[FAT_SECTOR_SIZE];
            ASSERT_EQ(f_fdisk(0, table, work), FR_OK);
        }
        format("0:");
        f_mount(&fs_[0], "0:", 0);
        ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
        put("1:/other.txt", {'o'});
        FIL f, other;
        DIR dp;
        UINT n;
        // One file and one directory stay open on 0:, and one file on 1:, so that each kind of
        // object is held across the ending.
        ASSERT_EQ(f_open(&f, "0:/d/f.bin", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        ASSERT_EQ(f_write(&f, "data", 4, &n), FR_OK);
        ASSERT_EQ(f_opendir(&dp, "0:/d"), FR_OK);
        ASSERT_EQ(f_open(&other, "1:/other.txt", FA_READ), FR_OK);
        BYTE work[FAT_SECTOR_SIZE];
        uint64_t before = disk_->sectors_written();
        switch (end) {
            case End::Unmount: ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK); break;
            case End::Remount: ASSERT_EQ(f_mount(&fs_[0], "0:", 1), FR_OK); break;
            case End::Format: format("0:"); break;
            case End::Repartition: {
                LBA_t table[4] = {81920, 100, 0, 0};
                ASSERT_EQ(f_fdisk(0, table, work), FR_OK);
                break;
            }
        }
        // an unmount or remount drops what the volume held (the file's cluster taken in the FAT window)
        if (end == End::Unmount || end == End::Remount) EXPECT_EQ(disk_->sectors_written(), before);
        // Counted again after the ending, because a format or a new partition table writes sectors
        // itself. The refused calls below must add none.
        uint64_t written = disk_->sectors_written();
        char buf[8];
        FILINFO info;
        EXPECT_EQ(f_write(&f, "more", 4, &n), FR_INVALID_OBJECT);
        EXPECT_EQ(f_read(&f, buf, 4, &n), FR_INVALID_OBJECT);
        EXPECT_EQ(f_lseek(&f, 0), FR_INVALID_OBJECT);
        EXPECT_EQ(f_truncate(&f), FR_INVALID_OBJECT);
        EXPECT_EQ(f_sync(&f), FR_INVALID_OBJECT);
        EXPECT_EQ(f_readdir(&dp, &info), FR_INVALID_OBJECT);
        EXPECT_EQ(f_closedir(&dp), FR_INVALID_OBJECT);
        EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
        EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);  // and stays refused
        EXPECT_EQ(disk_->sectors_written(), written);
        // the other volume ends only with the partition table
        EXPECT_EQ(f_read(&other, buf, 1, &n), end == End::Repartition ? FR_INVALID_OBJECT : FR_OK);
        // The result is not checked, since this object too is refused after a repartition.
        f_close(&other);
        // Registers both volumes again and leaves them formatted, so that the next round starts
        // from the same state however this one ended.
        f_mount(&fs_[0], "0:", 0);
        f_mount(&fs_[1], "1:", 0);
        if (end == End::Format || end == End::Repartition) format("0:");
        format("1:");
    }
}

// A failed write ends the mount: nothing the volume held of the unfinished change lands later, and the
// next call reads the card afresh.
TEST_P(FatApiTest, AFailedWriteEndsTheMount) {
    put("0:/a.txt", {'a'});
    FIL f;
    UINT n;
    ASSERT_EQ(f_open(&f, "0:/b.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    ASSERT_EQ(f_write(&f, "data", 4, &n), FR_OK);  // in the file's buffer, its cluster taken in the window
    disk_->fail_writes(true);
    // The rename must write to the card, so it is the call that meets the failure, though the
    // unfinished change belongs to b.bin.
    EXPECT_EQ(f_rename("0:/a.txt", "0:/c.txt"), FR_DISK_ERR);
    disk_->fail_writes(false);
    uint64_t written = disk_->sectors_written();
    EXPECT_EQ(f_write(&f, "more", 4, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
    // Works without a call to f_mount: the volume mounts again by itself and shows the old name,
    // so the rename left no trace.
    EXPECT_EQ(get("0:/a.txt"), std::vector<uint8_t>{'a'});
    FILINFO info;
    EXPECT_EQ(f_stat("0:/c.txt", &info), FR_NO_FILE);
    ASSERT_EQ(f_stat("0:/b.bin", &info), FR_OK);
    // The entry made when b.bin was created is on the card, but its 4 buffered bytes and the new
    // size never were.
    EXPECT_EQ(info.fsize, 0u);
    // Mounting again and looking around only read, and the refused write and close added nothing.
    EXPECT_EQ(disk_->sectors_written(), written);
}

// A volume that was formatted again mounts again on its next use; the drive's readiness is checked.
TEST_P(FatApiTest, VolumesMountOnUseAndReportTheDrive) {
    put("0:/keep.txt", {'k'});
    format("0:");
    FILINFO info;
    EXPECT_EQ(f_stat("0:/keep.txt", &info), FR_NO_FILE);
    put("0:/after.txt", {'a'});
    EXPECT_EQ(get("0:/after.txt"), std::vector<uint8_t>{'a'});
    disk_->set_ready(false);
    EXPECT_EQ(f_stat("0:/after.txt", &info), FR_NOT_READY);
    disk_->set_ready(true);
    EXPECT_EQ(f_stat("0:/after.txt", &info), FR_OK);

    // a drive without a partition table has no file system, and formats only as a whole
    BYTE zero[FAT_SECTOR_SIZE] = {};
    // Clears sector 0 through the disk layer, below the file system, so the driver is not told of
    // it.
    ASSERT_EQ(disk_write(0, zero, 0, 1), RES_OK);
    // Registering again drops the mounted state; the forced mount after it has to read the cleared
    // sector.
    f_mount(&fs_[0], "0:", 0);
    EXPECT_EQ(f_mount(&fs_[0], "0:", 1), FR_NO_FILESYSTEM);
    EXPECT_EQ(f_stat("0:/after.txt", &info), FR_NO_FILESYSTEM);
    BYTE work[FAT_SECTOR_SIZE];
    MKFS_PARM parm = {GetParam().fmt, 0, 0, 0, 0};
    // Drive 0: stands for a partition, and without a table there is no partition to format.
    EXPECT_EQ(f_mkfs("0:", &parm, work, sizeof work), FR_MKFS_ABORTED);
    // The work buffer must hold at least one sector, and 100 bytes do not.
    EXPECT_EQ(f_mkfs("0:", &parm, work, 100), FR_NOT_ENOUGH_CORE);
}

TEST_P(FatApiTest, LabelsAndFreeSpace) {
    char label[FAT_LABEL_BUF];
    DWORD serial = 0;
    ASSERT_EQ(f_getlabel("1:", label, &serial), FR_OK);
    EXPECT_STREQ(label, "");
    EXPECT_NE(serial, 0u);
    ASSERT_EQ(f_setlabel("1:Vantrel SD"), FR_OK);
    ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    // FAT stores labels in upper case, while exFAT keeps the case given.
    EXPECT_STREQ(label, GetParam().fmt == FM_EXFAT ? "Vantrel SD" : "VANTREL SD");
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");  // the other drive keeps its own
    // A label holds at most 11 characters, and this one has 12.
    EXPECT_EQ(f_setlabel("1:twelve chars"), FR_INVALID_NAME);
    EXPECT_EQ(f_setlabel("1:bad*label"), FR_INVALID_NAME);
    ASSERT_EQ(f_setlabel("1:"), FR_OK);  // removes it
    ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");

    DWORD before, after;
    FATFS* fs;
    ASSERT_EQ(f_getfree("1:", &before, &fs), FR_OK);
    // The size is exactly three clusters whatever the cluster size of the type, so the free count
    // must drop by 3; the new entry fits in the root directory as it is.
    put("1:/x.bin", random_bytes(fs->csize * 512 * 3, 1));
    ASSERT_EQ(f_getfree("1:", &after, &fs), FR_OK);
    EXPECT_EQ(before - after, 3u);
}

// Each test above runs once for each type, with the type's name at the end of the test name.
INSTANTIATE_TEST_SUITE_P(Types, FatApiTest,
                         testing::Values(TypeCase{"fat16", FM_FAT}, TypeCase{"fat32", FM_FAT32},
                                         TypeCase{"exfat", FM_EXFAT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
