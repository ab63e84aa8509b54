// Volumes made by the layer read by the host's tools, and the other way round.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <fcntl.h>
#include <unistd.h>

#include "fat_test_disk.h"

using namespace fat_test;
using testing::HasSubstr;

namespace {

// Drives a FatFs-based disk layer and the host's own FAT and exFAT tools over the same image file,
// to show that each side accepts what the other wrote. A test partitions and formats an image
// through the layer, or has host programs do it, fills it with a known tree, and compares what the
// opposite side reads back. Inside the image the first partition is addressed by sector ranges, so
// a host checker gets it as a separate file cut out with extract. Drives must be unregistered
// before raw sectors are edited or extracted, since FatFs holds state in memory.
constexpr uint64_t kMiB = 1024 * 1024;

// Only spaces go; tabs and newlines stay. It lets sfdisk's padded columns match a fixed string, so
// "start=        2048, size=" becomes "start=2048,size=".
std::string squeeze(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// Both drives registered for the test's life.
class Volumes {
public:
    // Option 0 only registers the work area and reads nothing, so this can run before the image
    // has any partition. The volume is really mounted on first access, or by a later f_mount with
    // option 1, whose result a test can check.
    Volumes() {
        f_mount(&fs_[0], "0:", 0);
        f_mount(&fs_[1], "1:", 0);
    }
    // FatFs keeps the pointers it was given, so they are withdrawn before fs_ goes away. Declare a
    // Volumes after its ImageDisk, so that it is destroyed first.
    ~Volumes() {
        f_mount(nullptr, "0:", 0);
        f_mount(nullptr, "1:", 0);
    }
    FATFS& fs(int i) { return fs_[i]; }

private:
    FATFS fs_[2];
};

// FatFs reads a size of up to 100 as a percentage of the drive and a larger one as a sector count,
// clipping to the space left. {4096, 100} is therefore a partition of 4096 sectors and a second
// one with all the rest.
void partition(std::initializer_list<LBA_t> sizes) {
    std::vector<LBA_t> table(sizes);
    // A zero ends the list for f_fdisk. At most four sizes fit, as a longer list would be cut
    // here.
    table.resize(4, 0);
    BYTE work[FAT_SECTOR_SIZE];
    ASSERT_EQ(f_fdisk(0, table.data(), work), FR_OK);
}

void format(const char* drive, BYTE fmt) {
    // Zeros leave the FAT count, alignment, root size and cluster size to FatFs. With FM_FAT the
    // resulting cluster count decides between FAT12 and FAT16.
    MKFS_PARM parm = {fmt, 0, 0, 0, 0};
    BYTE work[FAT_SECTOR_SIZE];
    // A failed ASSERT in a void helper leaves only the helper; the test records the failure and
    // goes on.
    ASSERT_EQ(f_mkfs(drive, &parm, work, sizeof work), FR_OK);
}

// fsck.fat -n of one partition: the result and whatever it had to say beyond its summary.
std::string fsck_fat(const std::string& image, uint32_t start, uint32_t count) {
    // The extracted partition stays on disk afterwards, and the layout test lists that same file
    // with 7-Zip.
    std::string part = image + ".part";
    extract(image, start, count, part);
    CommandResult r = run("fsck.fat -n " + quote(part));
    std::string remarks;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // The version banner and the closing count of files and clusters vary between hosts and
        // trees. With both dropped, a volume without complaints gives exactly "status 0\n", and
        // any other remark shows up in the failed comparison.
        if (line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos) continue;
        remarks += line + "\n";
    }
    return "status " + std::to_string(r.status) + "\n" + remarks;
}

// A key ending in a slash is a directory with no bytes. The generator seeds are fixed, so separate
// calls return equal trees and a test may write one and compare with another. The sizes sit on
// edges: 0 bytes, exactly one 512-byte sector, one byte more, and 5 MiB for a long cluster chain.
Tree sample_tree() {
    Tree t;
    t["docs/"] = {};
    t["docs/nested/"] = {};
    t["docs/nested/deep/"] = {};
    t["docs/nested/deep/A long file name, with spaces.txt"] = random_bytes(1000, 1);
    t["docs/readme.txt"] = {'h', 'i', '\n'};
    t[std::string(251, 'n') + ".bin"] = random_bytes(3000, 2);  // 255 characters
    t["empty.bin"] = {};
    t["big.bin"] = random_bytes(5 * kMiB, 3);
    t["MixedCase.Txt"] = random_bytes(513, 4);
    t["UPPER.TXT"] = random_bytes(512, 5);
    t["lower.txt"] = random_bytes(4096, 6);
    t["docs/nested/caf\xc3\xa9 \xe2\x82\xac.txt"] = random_bytes(77, 7);
    // Names of 17 to 19 characters take two long-name entries and one short entry on FAT, 96 bytes
    // each, so 120 files make the directory 11,520 bytes long and it spans many sectors. Size and
    // seed change with i, so mixed-up files would not compare equal.
    for (int i = 0; i < 120; i++)
        t["docs/many/file number " + std::to_string(i) + ".dat"] = random_bytes(100 + i, 10 + i);
    t["docs/many/"] = {};
    return t;
}

// fmt is what f_mkfs is asked for; fs_type and mbr_type are what must come out of it for a first
// partition of first_sectors.
struct LayoutCase {
    const char* name;
    LBA_t first_sectors;
    BYTE fmt;
    BYTE fs_type;
    uint8_t mbr_type;
};

class FatLayoutTest : public testing::TestWithParam<LayoutCase> {};

// Our partition table and file systems as sfdisk, fsck.fat and 7-Zip see them.
TEST_P(FatLayoutTest, HostToolsAcceptOurPartitionsAndVolumes) {
    const LayoutCase& c = GetParam();
    std::string dir = temp_dir(), image = dir + "/card.img";
    {
        ImageDisk disk(image, 128 * kMiB);
        Volumes volumes;
        partition({c.first_sectors, 100});
        format("0:", c.fmt);
        format("1:", FM_FAT32);
        ASSERT_EQ(f_mount(&volumes.fs(0), "0:", 1), FR_OK);
        EXPECT_EQ(volumes.fs(0).fs_type, c.fs_type);
        ASSERT_EQ(f_mount(&volumes.fs(1), "1:", 1), FR_OK);
        EXPECT_EQ(volumes.fs(1).fs_type, FS_FAT32);
        // n_fatent counts the two reserved FAT entries as well, hence the minus 2. FAT type
        // follows from the cluster count, and 65525 is the least for FAT32.
        EXPECT_GE(volumes.fs(1).n_fatent - 2, 65525u);
        write_tree("0:", {{"hello world.txt", {'h', 'i'}}, {"sub/", {}}, {"sub/inner.bin", random_bytes(9000, 1)}});
        write_tree("1:", {{"second.txt", {'2'}}});
        DWORD free_clusters;
        FATFS* fs;
        ASSERT_EQ(f_getfree("1:", &free_clusters, &fs), FR_OK);
        EXPECT_EQ(free_clusters, fs->n_fatent - 2 - 2);  // the root and second.txt
    }
    auto entries = read_mbr(image);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].start, 2048u);
    EXPECT_EQ(entries[0].size, c.first_sectors);
    EXPECT_EQ(entries[0].type, c.mbr_type);
    // Partitions start on 1 MiB boundaries. After 4096 sectors from 2048 the earliest start is
    // 6144, which is 3 * 2048.
    EXPECT_EQ(entries[1].start % 2048, 0u);
    EXPECT_GE(entries[1].start, 2048 + c.first_sectors);
    EXPECT_EQ(entries[1].start + entries[1].size, 128 * kMiB / 512);
    EXPECT_EQ(entries[1].type, 0x0C);

    CommandResult sfdisk = run("sfdisk -d " + quote(image));
    ASSERT_EQ(sfdisk.status, 0) << sfdisk.output;
    char expected[128];
    // sfdisk prints the type in hex without a leading zero, so 0x01 is expected as "type=1" and
    // 0x0C as "type=c".
    snprintf(expected, sizeof expected, "start=2048,size=%u,type=%x", c.first_sectors, c.mbr_type);
    EXPECT_THAT(squeeze(sfdisk.output), HasSubstr(expected)) << sfdisk.output;

    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(fsck_fat(image, entries[i].start, entries[i].size), "status 0\n") << "partition " << i + 1;
        CommandResult listing = run("7zz l " + quote(image + ".part"));
        EXPECT_EQ(listing.status, 0) << listing.output;
        EXPECT_THAT(listing.output, HasSubstr(i == 0 ? "hello world.txt" : "second.txt")) << listing.output;
    }
    CommandResult whole = run("7zz l " + quote(image));
    EXPECT_EQ(whole.status, 0) << whole.output;
}

// The sizes are 2, 32 and 40 MiB. FAT32 in 81920 sectors needs one-sector clusters, since two
// sectors each would give at most 40960 clusters, below the 65525 minimum.
INSTANTIATE_TEST_SUITE_P(Types, FatLayoutTest,
                         testing::Values(LayoutCase{"fat12", 4096, FM_FAT, FS_FAT12, 0x01},
                                         LayoutCase{"fat16", 65536, FM_FAT, FS_FAT16, 0x06},
                                         LayoutCase{"fat32", 81920, FM_FAT32, FS_FAT32, 0x0C}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TreeCase {
    const char* name;
    BYTE fmt;
    LBA_t first_sectors;
    int mkfs_fat_bits;
};

class FatTreeTest : public testing::TestWithParam<TreeCase> {};

// A tree we write reads back the same through mtools: names, sizes and bytes.
TEST_P(FatTreeTest, MtoolsReadsOurTree) {
    const TreeCase& c = GetParam();
    std::string dir = temp_dir(), image = dir + "/card.img";
    Tree tree = sample_tree();
    {
        ImageDisk disk(image, 128 * kMiB);
        Volumes volumes;
        partition({c.first_sectors, 100});
        format("0:", c.fmt);
        ASSERT_EQ(f_mount(&volumes.fs(0), "0:", 1), FR_OK);
        write_tree("0:", tree);
        // Reading back through the layer first tells a broken write apart from a disagreement with
        // mtools further down.
        EXPECT_EQ(read_tree("0:"), tree);
    }
    auto entries = read_mbr(image);
    std::string out = dir + "/out";
    std::filesystem::create_directories(out);
    // mtools takes a byte offset after @@, here 2048 * 512 = 1048576.
    std::string at = quote(image) + "@@" + std::to_string(entries[0].start * 512ull);
    // The pattern is quoted so that mcopy expands it inside the image and not the shell on the
    // host. The UTF-8 locale is needed for the accented file name.
    CommandResult copy = run("LANG=C.UTF-8 mcopy -s -n -m -i " + at + " '::*' " + quote(out));
    ASSERT_EQ(copy.status, 0) << copy.output;
    EXPECT_EQ(read_host_tree(out), tree);
    EXPECT_EQ(fsck_fat(image, entries[0].start, entries[0].size), "status 0\n");
}

// The reverse: a tree that mkfs.fat and mcopy made reads back byte-exact through the layer.
TEST_P(FatTreeTest, WeReadMtoolsTree) {
    const TreeCase& c = GetParam();
    std::string dir = temp_dir(), image = dir + "/card.img", host = dir + "/host";
    Tree tree = sample_tree();
    for (auto& [rel, bytes] : tree) {
        std::filesystem::path p = std::filesystem::path(host) / rel;
        if (rel.back() == '/')
            std::filesystem::create_directories(p);
        else {
            // Parents are made for files too, so the tree's entries may come in any order.
            std::filesystem::create_directories(p.parent_path());
            write_file(p.string(), bytes);
        }
    }
    {
        FILE* f = fopen(image.c_str(), "wb");
        ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(128 * kMiB)), 0);
        fclose(f);
    }
    // The type is c even in the FAT16 case; FatFs goes by the volume's own boot sector to tell the
    // FAT types apart.
    CommandResult sfdisk = run("echo 'start=2048, size=" + std::to_string(c.first_sectors) +
                               ", type=c' | sfdisk -q --no-tell-kernel " + quote(image));
    ASSERT_EQ(sfdisk.status, 0) << sfdisk.output;
    // The offset is in sectors but the size is in blocks of 1024 bytes, hence the halving: 65536
    // sectors are 32768 blocks.
    CommandResult mkfs = run("mkfs.fat -F " + std::to_string(c.mkfs_fat_bits) + " --offset=2048 " + quote(image) + " " +
                             std::to_string(c.first_sectors / 2));
    ASSERT_EQ(mkfs.status, 0) << mkfs.output;
    std::string at = quote(image) + "@@1M";
    // Running inside the host directory keeps its own name out of the copied paths. Here the star
    // is the shell's to expand.
    CommandResult copy = run("cd " + quote(host) + " && LANG=C.UTF-8 mcopy -s -i " + at + " * ::");
    ASSERT_EQ(copy.status, 0) << copy.output;
    ImageDisk disk(image);
    Volumes volumes;
    ASSERT_EQ(f_mount(&volumes.fs(0), "0:", 1), FR_OK);
    EXPECT_EQ(read_tree("0:"), tree);
}

INSTANTIATE_TEST_SUITE_P(Types, FatTreeTest,
                         testing::Values(TreeCase{"fat16", FM_FAT, 65536, 16}, TreeCase{"fat32", FM_FAT32, 131072, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// exFAT made by us: the host's checker finds it clean, and its label reads back with the case kept.
TEST(ExfatTools, OurVolumeAndLabelAsTheHostSeesThem) {
    std::string dir = temp_dir(), image = dir + "/card.img", part = dir + "/part";
    {
        ImageDisk disk(image, 128 * kMiB);
        Volumes volumes;
        partition({131072, 100});
        format("0:", FM_EXFAT);
        ASSERT_EQ(f_setlabel("0:Vantrel SD"), FR_OK);
        write_tree("0:", sample_tree());
        // Unregistering and mounting again drops the state held in memory, so the tree below is
        // read from the image.
        f_mount(nullptr, "0:", 0);
        ASSERT_EQ(f_mount(&volumes.fs(0), "0:", 1), FR_OK);
        EXPECT_EQ(read_tree("0:"), sample_tree());
    }
    EXPECT_EQ(read_mbr(image)[0].type, 0x07);
    extract(image, 2048, 131072, part);
    CommandResult fsck = run("fsck.exfat -n " + quote(part));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    CommandResult label = run("exfatlabel " + quote(part));
    EXPECT_THAT(label.output, HasSubstr("label: Vantrel SD")) << label.output;
}

// exFAT made by the host mounts here with the label and free space the host reports, and takes our
// files without the host's checker finding fault.
TEST(ExfatTools, HostVolumeMountsWithItsLabelAndFreeSpace) {
    std::string dir = temp_dir(), image = dir + "/card.img", part = dir + "/part";
    {
        ImageDisk disk(image, 128 * kMiB);
        partition({131072, 100});
    }
    ASSERT_EQ(ftruncate(open(part.c_str(), O_RDWR | O_CREAT, 0644), 131072 * 512), 0);
    CommandResult mkfs = run("mkfs.exfat -L 'Host Label' " + quote(part));
    ASSERT_EQ(mkfs.status, 0) << mkfs.output;
    CommandResult dump = run("dump.exfat " + quote(part));
    std::smatch m;
    // The match holds iterators into dump.output, so that string must outlive m.
    ASSERT_TRUE(std::regex_search(dump.output, m, std::regex("Free Clusters:\\s*(\\d+)"))) << dump.output;
    DWORD host_free = static_cast<DWORD>(std::stoul(m[1]));
    implant(image, 2048, part);
    {
        ImageDisk disk(image);
        Volumes volumes;
        ASSERT_EQ(f_mount(&volumes.fs(0), "0:", 1), FR_OK);
        EXPECT_EQ(volumes.fs(0).fs_type, FS_EXFAT);
        char label[FAT_LABEL_BUF];
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "Host Label");
        DWORD free_clusters;
        FATFS* fs;
        ASSERT_EQ(f_getfree("0:", &free_clusters, &fs), FR_OK);
        EXPECT_EQ(free_clusters, host_free);
        write_tree("0:", sample_tree());
        f_mount(nullptr, "0:", 0);
        ASSERT_EQ(f_mount(&volumes.fs(0), "0:", 1), FR_OK);
        EXPECT_EQ(read_tree("0:"), sample_tree());
        // beyond ASCII, names match by the volume's own up-case table
        FILINFO info;
        EXPECT_EQ(f_stat("0:/docs/nested/CAF\xc3\x89 \xe2\x82\xac.TXT", &info), FR_OK);
    }
    extract(image, 2048, 131072, part);
    CommandResult fsck = run("fsck.exfat -n " + quote(part));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace

namespace {

// A host may leave an exFAT file's valid length short of its size: the rest reads as zeros, and once
// the file is written the disk holds those zeros too.
TEST(ExfatTools, BytesBeyondTheValidLengthReadAsZeros) {
    std::string dir = temp_dir(), image = dir + "/card.img", part = dir + "/part";
    std::vector<uint8_t> data = random_bytes(10000, 42);
    ImageDisk disk(image, 128 * kMiB);
    Volumes volumes;
    partition({131072, 100});
    format("0:", FM_EXFAT);
    write_tree("0:", {{"f.bin", data}});
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/f.bin", FA_READ), FR_OK);
    FATFS* fs = f.obj.fs;
    // Data clusters are numbered from 2. c_scl is the first cluster of the file's directory and
    // c_ofs the offset of its entry set there; the sum is right while the set lies in that first
    // cluster, as it does in this nearly empty root.
    LBA_t sector = fs->database + (f.obj.c_scl - 2) * fs->csize + f.obj.c_ofs / 512;
    UINT at = f.obj.c_ofs % 512;
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    // the stream entry's valid length becomes 3000, with the set's checksum to match
    BYTE set[1024];
    // Two sectors are read because a set may cross a boundary: 96 bytes starting at offset 480 end
    // at 576.
    ASSERT_EQ(disk_read(0, set, sector, 2), RES_OK);
    BYTE* e = set + at;
    // Byte 1 counts the entries after the first. A name as short as f.bin needs one name entry, so
    // the set is file, stream and name: n is 3.
    UINT n = e[1] + 1u;
    // The stream entry starts at byte 32 and its valid length at byte 8 within it, little-endian.
    // 3000 is 0x0BB8, so e[40] becomes 0xB8, e[41] 0x0B and the rest 0.
    for (int i = 0; i < 8; i++) e[40 + i] = static_cast<BYTE>(3000ull >> (8 * i));
    WORD sum = 0;
    // Each step rotates the 16-bit sum right by one and adds a byte, so 0x0001 turns into 0x8000
    // before the addition. Bytes 2 and 3 hold the checksum itself and are left out.
    for (UINT i = 0; i < n * 32; i++)
        if (i != 2 && i != 3) sum = static_cast<WORD>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + e[i]);
    e[2] = static_cast<BYTE>(sum);
    e[3] = static_cast<BYTE>(sum >> 8);
    ASSERT_EQ(disk_write(0, set, sector, 2), RES_OK);

    std::vector<uint8_t> expected(data.begin(), data.begin() + 3000);
    expected.resize(10000, 0);
    ASSERT_EQ(f_mount(&volumes.fs(0), "0:", 1), FR_OK);
    EXPECT_EQ(read_tree("0:"), (Tree{{"f.bin", expected}}));
    // Appending starts at byte 10000, past the valid length of 3000, so the gap between them has
    // to be filled with zeros for the 10001 bytes expected below.
    ASSERT_EQ(f_open(&f, "0:/f.bin", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, "x", 1, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    expected.push_back('x');
    ASSERT_EQ(f_mount(&volumes.fs(0), "0:", 1), FR_OK);
    EXPECT_EQ(read_tree("0:"), (Tree{{"f.bin", expected}}));
    f_mount(nullptr, "0:", 0);
    extract(image, 2048, 131072, part);
    CommandResult fsck = run("fsck.exfat -n " + quote(part));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
