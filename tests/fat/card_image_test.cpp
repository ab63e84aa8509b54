// The memory card image of a new state folder: partitioned and formatted as the factory does it.
#include <board_card_host.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "fat_test_disk.h"

using namespace fat_test;
using testing::HasSubstr;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Starts from the defaults so that fields not set here keep usable values.
BoardCardOptions options(BoardCardFormat format, uint64_t bytes) {
    BoardCardOptions o = board_card_host_default_options();
    o.format = format;
    o.size_bytes = bytes;
    return o;
}

// The format is checked in two places: mbr_type is the type byte in the partition table, fs_type
// is what the driver recognises after mounting.
struct FormatCase {
    const char* name;
    BoardCardFormat format;
    uint8_t mbr_type;
    BYTE fs_type;
};

class CardImageTest : public testing::TestWithParam<FormatCase> {};

TEST_P(CardImageTest, NewFolderGetsThePartitionedFormattedSparseCard) {
    std::string dir = temp_dir(), image = dir + "/card.img";
    BoardCardOptions o = options(GetParam().format, 1024 * kMiB);
    ASSERT_TRUE(board_card_host_open(dir.c_str(), &o));
    board_card_host_close();

    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 1024 * kMiB);
    // st_blocks counts units of 512 bytes whatever the block size of the host's file system.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4 * kMiB);  // kept sparse

    auto parts = read_mbr(image);
    // Must stop the test on failure, because the entries are indexed below.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].start, 2048u);
    // 0x80000 sectors are 256 MiB, after a gap of 2048 sectors or 1 MiB. The second partition
    // therefore starts at sector 526336 and runs to the card's end at 2097152, which is 767 MiB.
    EXPECT_EQ(parts[0].size, 0x80000u);
    EXPECT_EQ(parts[1].start, 2048u + 0x80000u);
    EXPECT_EQ(parts[1].start + parts[1].size, 1024 * kMiB / 512);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(parts[i].type, GetParam().mbr_type);
        std::string part = dir + "/part" + std::to_string(i);
        // The checker expects a file system at the start of its file, so each partition is copied
        // out; -n keeps it from repairing what it should report.
        extract(image, parts[i].start, parts[i].size, part);
        CommandResult fsck =
            run((GetParam().format == BoardCardFormatExfat ? "fsck.exfat -n " : "fsck.fat -n ") + quote(part));
        EXPECT_EQ(fsck.status, 0) << fsck.output;
    }

    ImageDisk disk(image);
    FATFS fs[2];
    // Option 1 mounts at once, so a bad volume fails here and not at a later call.
    ASSERT_EQ(f_mount(&fs[0], "0:", 1), FR_OK);
    ASSERT_EQ(f_mount(&fs[1], "1:", 1), FR_OK);
    EXPECT_EQ(fs[0].fs_type, GetParam().fs_type);
    EXPECT_EQ(fs[1].fs_type, GetParam().fs_type);
    // The driver keeps the address of each FATFS, so both are unregistered before they go out of
    // scope.
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, CardImageTest,
                         testing::Values(FormatCase{"fat32", BoardCardFormatFat32, 0x0C, FS_FAT32},
                                         FormatCase{"exfat", BoardCardFormatExfat, 0x07, FS_EXFAT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CardImage, AnExistingImageIsNeverFormattedAgain) {
    std::string dir = temp_dir(), image = dir + "/card.img";
    BoardCardOptions o = options(BoardCardFormatFat32, 512 * kMiB);
    ASSERT_TRUE(board_card_host_open(dir.c_str(), &o));
    board_card_host_close();
    {
        // The inner scope ends this disk's use of the image before the board opens it again.
        ImageDisk disk(image);
        FATFS fs;
        ASSERT_EQ(f_mount(&fs, "1:", 1), FR_OK);
        write_tree("1:", {{"kept.txt", {'k'}}});
        f_mount(nullptr, "1:", 0);
    }
    // Asking for the other format makes a second formatting visible: the volume would turn into
    // exFAT and lose kept.txt.
    o.format = BoardCardFormatExfat;
    ASSERT_TRUE(board_card_host_open(dir.c_str(), &o));
    board_card_host_close();
    ImageDisk disk(image);
    FATFS fs;
    ASSERT_EQ(f_mount(&fs, "1:", 1), FR_OK);
    EXPECT_EQ(fs.fs_type, FS_FAT32);
    EXPECT_EQ(read_tree("1:"), (Tree{{"kept.txt", {'k'}}}));
    f_mount(nullptr, "1:", 0);
}

// A card too small for the factory layout is refused rather than left half made; a blank one stays blank.
TEST(CardImage, TooSmallForTheLayoutIsRefusedAndBlankStaysBlank) {
    std::string dir = temp_dir(), image = dir + "/card.img";
    BoardCardOptions o = options(BoardCardFormatFat32, 64 * kMiB);
    // 64 MiB cannot hold even the first partition of 256 MiB. The missing image below shows that
    // the refusal left no file behind.
    EXPECT_FALSE(board_card_host_open(dir.c_str(), &o));
    struct stat st;
    EXPECT_NE(stat(image.c_str(), &st), 0);
    // The same size is accepted here, since a blank card needs no layout.
    o.format = BoardCardFormatBlank;
    ASSERT_TRUE(board_card_host_open(dir.c_str(), &o));
    board_card_host_close();
    EXPECT_TRUE(read_mbr(image).empty());
}

}  // namespace
