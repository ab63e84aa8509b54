// The memory card driver and disk glue over the eMMC / SD card model.
#include <board_card_host.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <kelo_hal_sd.h>
#include <kelo_hal_sd_disk.h>
#include <kelo_kernel.h>
#include <rtos_host.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board_fixture.h"

using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint32_t kBlock = 512;

class SdTest : public testing::Test {
protected:
    void open_card(BoardCardOptions options) {
        dir_ = board_fixture::fresh_state_dir();
        ASSERT_TRUE(board_card_host_open(dir_.c_str(), &options));
    }
    void open_card() { open_card(board_card_host_default_options()); }
    void TearDown() override {
        board_card_host_close();
        if(!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::vector<uint8_t> image_block(uint32_t block) {
        std::vector<uint8_t> data(kBlock);
        int fd = open(board_card_host_image_path(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, data.data(), kBlock, static_cast<off_t>(block) * kBlock), kBlock);
        close(fd);
        return data;
    }

    std::vector<uint32_t> commands() {
        uint32_t list[256];
        size_t n = board_card_host_commands(list, 256, nullptr);
        return std::vector<uint32_t>(list, list + n);
    }

    std::string dir_;
};

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for(size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return data;
}

// Runs init plus the body in a thread.
template <typename F> void with_card(F body) {
    board_fixture::run([&] {
        kelo_hal_sdmmc_init(false);
        bool ok = kelo_hal_sdmmc_init_card();
        EXPECT_TRUE(ok);
        if(ok) body();
    });
}

TEST_F(SdTest, EmmcInitialisesTo4BitDdrAt40MHzWithMmcIdentity) {
    open_card();
    KeloHalSdInfo info{};
    with_card([&] { kelo_hal_sdmmc_get_card_info(&info); });
    std::string log = board_fixture::log_take();
    EXPECT_THAT(log, HasSubstr("Init OK"));
    EXPECT_THAT(log, Not(HasSubstr("trying SD card")));
    BoardCardBus bus = board_card_host_bus();
    EXPECT_EQ(bus.clock_hz, 40000000u);
    EXPECT_EQ(bus.bus_width, 4u);
    EXPECT_TRUE(bus.ddr);
    EXPECT_TRUE(bus.high_speed_timing);
    EXPECT_EQ(info.type, KeloHalSdTypeMMCHighCapacity);
    EXPECT_EQ(info.logical_block_count, BOARD_CARD_DEFAULT_SIZE / kBlock);
    EXPECT_EQ(info.logical_block_size, kBlock);
    // The identity in the MMC layout (six-character name, 8-bit OEM id, 4-bit year).
    EXPECT_EQ(info.manufacturer_id, 0x15);
    EXPECT_STREQ(info.product_name, "VEMMC6");
    EXPECT_STREQ(info.oem_id, "4B");
    EXPECT_EQ(info.product_revision_major, 1);
    EXPECT_EQ(info.product_revision_minor, 2);
    EXPECT_EQ(info.product_serial_number, 0x1234ABCDu);
    EXPECT_EQ(info.manufacturing_month, 6);
    EXPECT_EQ(info.manufacturing_year, 2023);
}

TEST_F(SdTest, SdCardInitialisesAfterTheEmmcPathFails) {
    BoardCardOptions options = board_card_host_default_options();
    options.type = BoardCardTypeSd;
    open_card(options);
    KeloHalSdInfo info{};
    with_card([&] { kelo_hal_sdmmc_get_card_info(&info); });
    EXPECT_THAT(board_fixture::log_take(), HasSubstr("MMC init failed, trying SD card"));
    EXPECT_EQ(info.type, KeloHalSdTypeHCXC);
    EXPECT_EQ(info.version, KeloHalSdVersion2);
    EXPECT_EQ(info.speed, KeloHalSdSpeedHigh);
    EXPECT_EQ(info.logical_block_count, BOARD_CARD_DEFAULT_SIZE / kBlock);
    EXPECT_STREQ(info.oem_id, "VT");
    EXPECT_STREQ(info.product_name, "VCARD");
    EXPECT_EQ(info.product_serial_number, 0x87654321u);
    EXPECT_EQ(info.manufacturing_year, 2023);
    EXPECT_EQ(info.manufacturing_month, 5);
    BoardCardBus bus = board_card_host_bus();
    EXPECT_EQ(bus.bus_width, 4u);
    EXPECT_EQ(bus.clock_hz, 80000000u);
}

struct IoCase {
    const char* name;
    BoardCardType type;
    bool byte_addressed;
    size_t offset; // into a 4-byte aligned buffer
    uint32_t block;
    uint32_t count;
};

class SdIoTest : public SdTest, public testing::WithParamInterface<IoCase> {};

// Aligned buffers go in one multi-block command and a stop; others block by block through the bounce
// buffer. Both read back what was written, and the image holds it at the right place.
TEST_P(SdIoTest, WritesAndReadsBack) {
    const IoCase& c = GetParam();
    BoardCardOptions options = board_card_host_default_options();
    options.type = c.type;
    options.byte_addressed = c.byte_addressed;
    open_card(options);
    std::vector<uint8_t> data = pattern(c.count * kBlock, 0x31);
    std::vector<uint32_t> storage(c.count * kBlock / 4 + 2);
    uint8_t* out = reinterpret_cast<uint8_t*>(storage.data()) + c.offset;
    std::vector<uint32_t> read_storage(c.count * kBlock / 4 + 2);
    uint8_t* in = reinterpret_cast<uint8_t*>(read_storage.data()) + c.offset;
    std::memcpy(out, data.data(), data.size());
    std::vector<uint32_t> write_commands;
    with_card([&] {
        board_card_host_clear_commands();
        EXPECT_TRUE(kelo_hal_sdmmc_write_blocks(out, c.block, c.count, 1000));
        for(uint32_t cmd : commands()) {
            if(cmd == 24 || cmd == 25 || cmd == 12) write_commands.push_back(cmd);
        }
        EXPECT_TRUE(kelo_hal_sdmmc_read_blocks(in, c.block, c.count, 1000));
        EXPECT_TRUE(kelo_hal_sd_alive());
    });
    EXPECT_EQ(std::memcmp(in, data.data(), data.size()), 0);
    for(uint32_t i = 0; i < c.count; i++) {
        EXPECT_EQ(image_block(c.block + i),
                  std::vector<uint8_t>(data.begin() + i * kBlock, data.begin() + (i + 1) * kBlock));
    }
    bool aligned = c.offset % 4 == 0;
    if(aligned && c.count > 1) {
        EXPECT_EQ(write_commands, (std::vector<uint32_t>{25, 12}));
    } else {
        EXPECT_EQ(write_commands, std::vector<uint32_t>(c.count, 24));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SdIoTest,
                         testing::Values(IoCase{"EmmcAlignedMulti", BoardCardTypeEmmc, false, 0, 100, 4},
                                         IoCase{"EmmcOddThree", BoardCardTypeEmmc, false, 1, 7, 3},
                                         IoCase{"EmmcAlignedSingle", BoardCardTypeEmmc, false, 0, 0, 1},
                                         IoCase{"EmmcByteAddressed", BoardCardTypeEmmc, true, 0, 300, 2},
                                         IoCase{"SdAligned", BoardCardTypeSd, false, 0, 50, 3},
                                         IoCase{"SdByteAddressedOdd", BoardCardTypeSd, true, 2, 9, 2}),
                         [](const testing::TestParamInfo<IoCase>& info) { return std::string(info.param.name); });

struct BusTimeCase {
    const char* name;
    BoardCardType type;
    bool write;
    uint32_t count;
    uint64_t card_ns; // the transfer on the bus the driver set, and the card's own time per command
};

class SdBusTimeTest : public SdTest, public testing::WithParamInterface<BusTimeCase> {};

// A transfer takes the time of its bits on the data lines at the clock, width and rate the driver set
// (each block with a 16-bit CRC per line and its start and end bits), plus the card's access time of a
// read (100 us) or programming time of a write (250 us), once per command; the driver adds less than
// a microsecond of its own. The eMMC runs at 40 MHz on 4 lines at dual data rate (a block is 512 + 18
// clocks), the SD card at 80 MHz on 4 lines (1024 + 18 clocks).
TEST_P(SdBusTimeTest, TakesItsTimeOnTheBus) {
    const BusTimeCase& c = GetParam();
    BoardCardOptions options = board_card_host_default_options();
    options.type = c.type;
    open_card(options);
    std::vector<uint32_t> buffer(c.count * kBlock / 4, 0x5A5A5A5Au);
    uint8_t* data = reinterpret_cast<uint8_t*>(buffer.data());
    uint64_t took = 0;
    with_card([&] {
        uint64_t start = rtos_host_time_ns();
        EXPECT_TRUE(c.write ? kelo_hal_sdmmc_write_blocks(data, 64, c.count, 1000)
                            : kelo_hal_sdmmc_read_blocks(data, 64, c.count, 1000));
        took = rtos_host_time_ns() - start;
    });
    EXPECT_GE(took, c.card_ns);
    EXPECT_LE(took, c.card_ns + 1000) << "the driver's own time";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SdBusTimeTest,
    testing::Values(BusTimeCase{"EmmcReadOne", BoardCardTypeEmmc, false, 1, 13250 + 100000},
                    BusTimeCase{"EmmcWriteOne", BoardCardTypeEmmc, true, 1, 13250 + 250000},
                    BusTimeCase{"EmmcReadEight", BoardCardTypeEmmc, false, 8, 106000 + 100000},
                    BusTimeCase{"EmmcWriteEight", BoardCardTypeEmmc, true, 8, 106000 + 250000},
                    BusTimeCase{"EmmcReadSixtyFour", BoardCardTypeEmmc, false, 64, 848000 + 100000},
                    BusTimeCase{"SdReadOne", BoardCardTypeSd, false, 1, 13025 + 100000},
                    BusTimeCase{"SdWriteOne", BoardCardTypeSd, true, 1, 13025 + 250000},
                    BusTimeCase{"SdReadEight", BoardCardTypeSd, false, 8, 104200 + 100000},
                    BusTimeCase{"SdWriteEight", BoardCardTypeSd, true, 8, 104200 + 250000}),
    [](const testing::TestParamInfo<BusTimeCase>& info) { return std::string(info.param.name); });

TEST_F(SdTest, RefusesRangesBeyondTheCardWithoutTouchingIt) {
    open_card();
    uint32_t n = BOARD_CARD_DEFAULT_SIZE / kBlock;
    std::vector<uint32_t> buffer(2 * kBlock / 4);
    uint8_t* p = reinterpret_cast<uint8_t*>(buffer.data());
    with_card([&] {
        EXPECT_TRUE(kelo_hal_sdmmc_read_blocks(p, n - 2, 2, 1000));
        board_fixture::log_take();
        board_card_host_clear_commands();
        EXPECT_FALSE(kelo_hal_sdmmc_read_blocks(p, n - 1, 2, 1000));
        EXPECT_THAT(board_fixture::log_take(), HasSubstr("Address out of range"));
        // The sum wraps in 32 bits; it must still be refused.
        EXPECT_FALSE(kelo_hal_sdmmc_write_blocks(p, 0xFFFFFFFFu, 2, 1000));
        EXPECT_THAT(board_fixture::log_take(), HasSubstr("Address out of range"));
        EXPECT_TRUE(commands().empty());
        EXPECT_TRUE(kelo_hal_sd_alive());
        EXPECT_TRUE(kelo_hal_sdmmc_read_blocks(p, 0, 0, 1000));
    });
}

struct FaultCase {
    const char* name;
    void (*inject)();
    bool write;
    uint32_t count;
    const char* log;
};

class SdFaultTest : public SdTest, public testing::WithParamInterface<FaultCase> {};

// Each fault is reported with its line, marks the card not alive for that call only: the next access
// initialises the card again and succeeds.
TEST_P(SdFaultTest, ReportsAndRecoversOnTheNextAccess) {
    const FaultCase& c = GetParam();
    open_card();
    std::vector<uint32_t> buffer(c.count * kBlock / 4);
    uint8_t* p = reinterpret_cast<uint8_t*>(buffer.data());
    std::vector<uint8_t> data = pattern(c.count * kBlock, 0x55);
    std::memcpy(p, data.data(), data.size());
    with_card([&] {
        board_fixture::log_take();
        c.inject();
        bool ok =
            c.write ? kelo_hal_sdmmc_write_blocks(p, 16, c.count, 20) : kelo_hal_sdmmc_read_blocks(p, 16, c.count, 20);
        EXPECT_FALSE(ok);
        EXPECT_THAT(board_fixture::log_take(), HasSubstr(c.log));
        EXPECT_FALSE(kelo_hal_sd_alive());
        EXPECT_EQ(sd_fatfs_driver.disk_ioctl(0, CTRL_SYNC, nullptr), RES_OK);
        EXPECT_TRUE(kelo_hal_sd_alive());
        std::memcpy(p, data.data(), data.size());
        EXPECT_TRUE(kelo_hal_sdmmc_write_blocks(p, 16, c.count, 1000));
        std::memset(p, 0, data.size());
        EXPECT_TRUE(kelo_hal_sdmmc_read_blocks(p, 16, c.count, 1000));
    });
    EXPECT_EQ(std::memcmp(p, data.data(), data.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SdFaultTest,
    testing::Values(FaultCase{"ReadCommandTimeout", [] { board_card_host_inject_command_timeout(18); }, false, 4,
                              "SDMMC_CmdReadSingle/MultiBlock failed with error 0x80000000"},
                    FaultCase{"ReadCommandTimeoutStart", [] { board_card_host_inject_command_timeout(17); }, false, 1,
                              "sdmmc_read_blocks_dma call failed for 1 blocks at 0x00000010"},
                    FaultCase{"WriteCommandTimeout", [] { board_card_host_inject_command_timeout(25); }, true, 2,
                              "sdmmc_write_blocks_dma call failed for 2 blocks at 0x00000010"},
                    FaultCase{"ReadDataCrc", [] { board_card_host_inject_data_crc_error(); }, false, 2,
                              "DMA operation error 0x00000002 for 2 blocks at 0x00000010"},
                    FaultCase{"WriteDataCrc", [] { board_card_host_inject_data_crc_error(); }, true, 1,
                              "DMA operation error 0x00000002 for 1 blocks at 0x00000010"},
                    FaultCase{"LateCompletion", [] { board_card_host_inject_late_completion(100); }, false, 2,
                              "DMA operation timeout for 2 blocks at 0x00000010"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A transfer the driver gave up on must never land later: not in the caller's buffer (aligned case),
// nor in the bounce buffer of a returned call (unaligned case). Under AddressSanitizer the freed
// buffer turns a late write into a report.
TEST_F(SdTest, LateCompletionAfterTimeoutWritesNothing) {
    open_card();
    std::vector<uint8_t> data = pattern(2 * kBlock, 0x77);
    std::vector<uint32_t> kept(2 * kBlock / 4, 0xA5A5A5A5u);
    with_card([&] {
        EXPECT_TRUE(kelo_hal_sdmmc_write_blocks(data.data(), 40, 2, 1000));
        auto* freed = new uint32_t[2 * kBlock / 4];
        board_card_host_inject_late_completion(50);
        EXPECT_FALSE(kelo_hal_sdmmc_read_blocks(reinterpret_cast<uint8_t*>(freed), 40, 2, 5));
        delete[] freed;
        board_card_host_inject_late_completion(50);
        EXPECT_FALSE(kelo_hal_sdmmc_read_blocks(reinterpret_cast<uint8_t*>(kept.data()), 40, 2, 5));
        board_card_host_inject_late_completion(50);
        std::vector<uint8_t> odd(kBlock + 1);
        EXPECT_FALSE(kelo_hal_sdmmc_read_blocks(odd.data() + 1, 40, 1, 5));
        kelo_delay_ms(200);
        // More register traffic after the late data were due.
        std::vector<uint32_t> again(2 * kBlock / 4);
        EXPECT_TRUE(kelo_hal_sdmmc_read_blocks(reinterpret_cast<uint8_t*>(again.data()), 40, 2, 1000));
        EXPECT_EQ(std::memcmp(again.data(), data.data(), data.size()), 0);
    });
    EXPECT_EQ(kept, std::vector<uint32_t>(2 * kBlock / 4, 0xA5A5A5A5u));
}

TEST_F(SdTest, PowerCutKeepsTheBlocksWrittenBeforeIt) {
    open_card();
    std::vector<uint8_t> data = pattern(8 * kBlock, 0x12);
    with_card([&] {
        board_card_host_inject_power_cut(3);
        EXPECT_FALSE(kelo_hal_sdmmc_write_blocks(data.data(), 200, 8, 20));
        std::vector<uint8_t> probe(kBlock);
        EXPECT_FALSE(kelo_hal_sdmmc_read_blocks(probe.data(), 200, 1, 20));
        board_card_host_power_restore();
        EXPECT_TRUE(kelo_hal_sdmmc_read_blocks(probe.data(), 200, 1, 1000));
    });
    for(uint32_t i = 0; i < 8; i++) {
        std::vector<uint8_t> expected =
            i < 3 ? std::vector<uint8_t>(data.begin() + i * kBlock, data.begin() + (i + 1) * kBlock)
                  : std::vector<uint8_t>(kBlock, 0);
        EXPECT_EQ(image_block(200 + i), expected) << "block " << i;
    }
}

// What the FAT layer writes through the glue is in the image, block for block, and survives a new
// process on the same state folder (the image is reopened).
TEST_F(SdTest, DiskGlueWritesTheImageTheHostReads) {
    open_card();
    std::vector<uint8_t> data = pattern(5 * kBlock, 0x09);
    char path[4] = {};
    DWORD sectors = 0;
    WORD sector_size = 0;
    DWORD block_size = 0;
    with_card([&] {
        // through the FAT layer's physical drive 0, which the link gives the card
        fatfs_init(path, 0);
        EXPECT_EQ(disk_initialize(0), 0);
        EXPECT_EQ(disk_status(0), 0);
        EXPECT_EQ(disk_write(0, data.data(), 2048, 5), RES_OK);
        EXPECT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &sectors), RES_OK);
        EXPECT_EQ(disk_ioctl(0, GET_SECTOR_SIZE, &sector_size), RES_OK);
        EXPECT_EQ(disk_ioctl(0, GET_BLOCK_SIZE, &block_size), RES_OK);
        EXPECT_EQ(disk_ioctl(0, 99, nullptr), RES_PARERR);
        EXPECT_EQ(disk_write(0, data.data(), sectors - 1, 2), RES_ERROR);
    });
    EXPECT_STREQ(path, "0:/");
    EXPECT_EQ(FATFS_UnLinkDriver(path), 0);
    EXPECT_EQ(sectors, BOARD_CARD_DEFAULT_SIZE / kBlock);
    EXPECT_EQ(sector_size, kBlock);
    EXPECT_EQ(block_size, kBlock);
    board_card_host_close();
    BoardCardOptions options = board_card_host_default_options();
    options.size_bytes = 1024 * 1024; // ignored: the image exists
    ASSERT_TRUE(board_card_host_open(dir_.c_str(), &options));
    EXPECT_EQ(board_card_host_block_count(), BOARD_CARD_DEFAULT_SIZE / kBlock);
    for(uint32_t i = 0; i < 5; i++) {
        EXPECT_EQ(image_block(2048 + i),
                  std::vector<uint8_t>(data.begin() + i * kBlock, data.begin() + (i + 1) * kBlock));
    }
}

TEST_F(SdTest, NoCardFailsBothPaths) {
    board_fixture::run([] {
        kelo_hal_sdmmc_init(false);
        EXPECT_FALSE(kelo_hal_sdmmc_init_card());
        EXPECT_FALSE(kelo_hal_sd_alive());
        EXPECT_EQ(sd_fatfs_driver.disk_status(0), STA_NOINIT);
        EXPECT_EQ(sd_fatfs_driver.disk_ioctl(0, CTRL_SYNC, nullptr), RES_NOTRDY);
    });
    std::string log = board_fixture::log_take();
    EXPECT_THAT(log, HasSubstr("MMC init failed, trying SD card"));
    EXPECT_THAT(log, HasSubstr("SD card init failed"));
}

} // namespace

namespace {

uint64_t virtual_ms() {
    return rtos_host_time_ns() / 1000000u;
}

// A card that fails a transfer and then answers every command but never becomes ready: each later
// file-system access tries one bounded initialisation and reports a disk error well within the
// 5 s waits of a start-up initialisation; once the card is ready again an access brings it back.
TEST_F(SdTest, NeverReadyCardFailsFileSystemAccessWithinTheReinitialisationBudget) {
    BoardCardOptions options = board_card_host_default_options();
    options.type = BoardCardTypeSd; // its initialisation ends in a 5 s wait for the transfer state
    open_card(options);
    std::vector<uint8_t> data = pattern(2 * kBlock, 0x3C);
    char path[4] = {};
    with_card([&] {
        fatfs_init(path, 0);
        ASSERT_EQ(disk_write(0, data.data(), 300, 2), RES_OK);
        board_card_host_inject_never_ready();
        std::vector<uint8_t> got(2 * kBlock);
        EXPECT_EQ(disk_read(0, got.data(), 300, 2), RES_ERROR);
        EXPECT_FALSE(kelo_hal_sd_alive());
        for(int access = 0; access < 2; access++) {
            board_fixture::log_take();
            uint64_t start = virtual_ms();
            EXPECT_EQ(disk_read(0, got.data(), 300, 2), RES_ERROR);
            EXPECT_LT(virtual_ms() - start, 500u) << "access " << access;
            std::string log = board_fixture::log_take();
            EXPECT_THAT(log, HasSubstr("Card not alive, initialising it again"));
            EXPECT_EQ(log.find("initialising it again"), log.rfind("initialising it again"))
                << "one attempt per access";
            EXPECT_FALSE(kelo_hal_sd_alive());
            start = virtual_ms();
            EXPECT_EQ(disk_ioctl(0, CTRL_SYNC, nullptr), RES_NOTRDY);
            EXPECT_LT(virtual_ms() - start, 500u) << "access " << access;
        }
        board_card_host_clear_faults();
        std::fill(got.begin(), got.end(), 0);
        EXPECT_EQ(disk_read(0, got.data(), 300, 2), RES_OK);
        EXPECT_TRUE(kelo_hal_sd_alive());
        EXPECT_EQ(got, data);
    });
    EXPECT_EQ(FATFS_UnLinkDriver(path), 0);
}

} // namespace
