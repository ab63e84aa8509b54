// The SPI bus and the back OLED driver against the SSD1320 panel model.
#include <board_ssd1320_host.h>
#include <gmock/gmock.h>
#include <kelo_hal_resources.h>
#include <kelo_hal_spi.h>
#include <kelo_kernel.h>
#include <kelo_thread.h>
#include <ssd1320.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "png_file.h"

namespace {

std::vector<uint8_t> commands() {
    std::vector<uint8_t> bytes(65536);
    size_t n = board_ssd1320_host_commands(bytes.data(), bytes.size(), nullptr);
    bytes.resize(n);
    return bytes;
}

std::vector<uint8_t> unknown() {
    std::vector<uint8_t> bytes(4096);
    bytes.resize(board_ssd1320_host_unknown_commands(bytes.data(), bytes.size()));
    return bytes;
}

// A frame of 4-bit levels: diagonal bands, two pixels a byte (left pixel in the low nibble).
std::vector<uint8_t> test_frame() {
    std::vector<uint8_t> frame(SSD1320_FRAME_SIZE);
    for(uint32_t y = 0; y < 80; y++) {
        for(uint32_t c = 0; c < 80; c++) {
            uint8_t left = static_cast<uint8_t>((2 * c + y) / 10 % 16);
            uint8_t right = static_cast<uint8_t>((2 * c + 1 + y) / 10 % 16);
            frame[y * 80 + c] = static_cast<uint8_t>(left | (right << 4));
        }
    }
    return frame;
}

uint8_t level_of(const std::vector<uint8_t>& frame, uint32_t x, uint32_t y) {
    uint8_t byte = frame[y * 80 + x / 2];
    return (x % 2) ? byte >> 4 : byte & 0xF;
}

const uint8_t kGrey[15] = {0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F};

// The light of the pixel (grey-scale entry of 63 times contrast of 255) through a gamma of 2.2.
uint8_t expected_shade(uint8_t level, uint8_t contrast) {
    if(level == 0) return 0;
    return static_cast<uint8_t>(std::lround(255.0 * std::pow(kGrey[level - 1] / 63.0 * contrast / 255.0, 1 / 2.2)));
}

class OledTest : public testing::Test {
protected:
    void SetUp() override { board_ssd1320_host_attach(); }
    void TearDown() override { board_ssd1320_host_detach(); }
};

// The panel sees the command table's commands, then the clear (window and 6400 zero bytes), then
// display on; the panel supply is on and nothing unknown arrived.
TEST_F(OledTest, InitSendsTheTableClearsAndPowersThePanel) {
    board_fixture::run([] {
        kelo_hal_spi_config_init_early();
        ssd1320_init();
    });
    std::vector<uint8_t> expected;
    for(size_t at = 0; display_init_table_ssd1320[at] != 0xFF; at += display_init_table_ssd1320[at] + 2u) {
        for(size_t i = 0; i <= display_init_table_ssd1320[at]; i++)
            expected.push_back(display_init_table_ssd1320[at + 1 + i]);
    }
    EXPECT_EQ(expected.size(), 47u);
    for(uint8_t b : {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F, 0xAF}) expected.push_back(b);
    EXPECT_EQ(commands(), expected);
    EXPECT_TRUE(unknown().empty());
    EXPECT_TRUE(board_ssd1320_host_panel_powered());
    EXPECT_TRUE(board_ssd1320_host_display_on());
    EXPECT_EQ(board_ssd1320_host_contrast(), 0x27);
    EXPECT_EQ(board_ssd1320_host_data_count(), SSD1320_FRAME_SIZE);
    for(uint32_t y = 0; y < 80; y++) {
        for(uint32_t x = 0; x < 160; x++) ASSERT_EQ(board_ssd1320_host_pixel(x, y), 0) << x << "," << y;
    }
}

TEST_F(OledTest, DrawnFrameReadsBackAsPngWithContrastAndSleep) {
    std::vector<uint8_t> frame = test_frame();
    std::string dir = board_fixture::fresh_state_dir();
    std::string lit = dir + "/lit.png", dim = dir + "/dim.png", asleep = dir + "/asleep.png", raw = dir + "/dim.pgm";
    std::vector<uint8_t> sleep_bytes, wake_bytes;
    board_fixture::run([&] {
        kelo_hal_spi_config_init_early();
        ssd1320_init();
        ssd1320_draw(frame.data());
        EXPECT_TRUE(board_ssd1320_host_save_png(lit.c_str()));
        ssd1320_set_contrast(0x80);
        EXPECT_TRUE(board_ssd1320_host_save_png(dim.c_str()));
        EXPECT_TRUE(board_ssd1320_host_save_raw(raw.c_str()));
        board_ssd1320_host_clear_commands();
        ssd1320_sleep_mode(true);
        sleep_bytes = commands();
        EXPECT_TRUE(board_ssd1320_host_save_png(asleep.c_str()));
        board_ssd1320_host_clear_commands();
        ssd1320_sleep_mode(false);
        wake_bytes = commands();
    });
    // The raw picture: the levels as drawn and the contrast, whatever the gamma.
    std::ifstream raw_file(raw, std::ios::binary);
    std::string raw_bytes((std::istreambuf_iterator<char>(raw_file)), std::istreambuf_iterator<char>());
    const std::string header = "P5\n# contrast 128\n160 80\n15\n";
    ASSERT_EQ(raw_bytes.size(), header.size() + 160u * 80u);
    EXPECT_EQ(raw_bytes.substr(0, header.size()), header);
    for(uint32_t y = 0; y < 80; y++) {
        for(uint32_t x = 0; x < 160; x++)
            ASSERT_EQ(uint8_t(raw_bytes[header.size() + y * 160 + x]), level_of(frame, x, y)) << x << "," << y;
    }
    EXPECT_EQ(sleep_bytes, std::vector<uint8_t>{0xAE});
    EXPECT_EQ(wake_bytes, std::vector<uint8_t>{0xAF});
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    struct Shot {
        const std::string* path;
        uint8_t contrast;
        bool on;
    };
    for(const Shot& shot : {Shot{&lit, 0x27, true}, Shot{&dim, 0x80, true}, Shot{&asleep, 0x80, false}}) {
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> pixels = png_file_read(*shot.path, PNG_FORMAT_GRAY, &w, &h);
        ASSERT_EQ(w, 160u);
        ASSERT_EQ(h, 80u);
        for(uint32_t y = 0; y < 80; y++) {
            for(uint32_t x = 0; x < 160; x++) {
                uint8_t want = shot.on ? expected_shade(level_of(frame, x, y), shot.contrast) : 0;
                ASSERT_EQ(pixels[y * 160 + x], want) << *shot.path << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(OledTest, UnknownCommandsAreRecorded) {
    board_fixture::run([] {
        kelo_hal_spi_config_init_early();
        uint8_t bogus[3] = {0x42, 0xAF, 0x13};
        ssd1320_send_command(&kelo_hal_spi_bus_handle_back_display, bogus, sizeof(bogus));
    });
    EXPECT_EQ(unknown(), (std::vector<uint8_t>{0x42, 0x13}));
    EXPECT_TRUE(board_ssd1320_host_display_on());
}

// Data in an address window lands where the panel's column and row counters put it byte by byte:
// across the window's rows, wrapping to its first row, and for a range that ends below its start, on
// through the last column (row) to column (row) 0 and never outside the memory. The bytes leave the
// SPI in queued runs of any length.
TEST_F(OledTest, DataFollowsTheAddressWindow) {
    struct Case {
        uint8_t col_start, col_end, row_start, row_end;
        size_t bytes;
    };
    const Case cases[] = {
        {0, 79, 0, 159, 12800 + 333},  // the whole memory, and on from its start
        {10, 19, 5, 9, 10 * 5 * 3 + 7},
        {70, 9, 150, 3, 900},  // columns 70..79 then 0..9; rows 150..159 then 0..3
        {42, 42, 7, 7, 5},
        {0, 79, 20, 20, 81},
    };
    board_fixture::run([&] {
        kelo_hal_spi_config_init_early();
        KeloHalSpiBusHandle* handle = &kelo_hal_spi_bus_handle_back_display;
        for(const Case& c : cases) {
            board_ssd1320_host_attach();  // memory cleared, window counters at 0
            std::vector<uint8_t> data(c.bytes);
            for(size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + i / 251 + 1);
            uint8_t window[6] = {0x21, c.col_start, c.col_end, 0x22, c.row_start, c.row_end};
            kelo_hal_spi_acquire(handle);
            kelo_hal_gpio_write(&gpio_back_display_dc, false);
            bool sent = kelo_hal_spi_bus_tx(handle, window, sizeof(window), 100);
            kelo_hal_gpio_write(&gpio_back_display_dc, true);
            sent = sent && kelo_hal_spi_bus_tx(handle, data.data(), data.size(), 100);
            kelo_hal_spi_release(handle);
            ASSERT_TRUE(sent);

            std::vector<uint8_t> want(80 * 160);
            uint32_t col = c.col_start, row = c.row_start;
            for(uint8_t byte : data) {
                want[row * 80 + col] = byte;
                if(col == c.col_end) {
                    col = c.col_start;
                    row = row == c.row_end ? c.row_start : (row + 1) % 160;
                } else {
                    col = (col + 1) % 80;
                }
            }
            EXPECT_EQ(board_ssd1320_host_data_count(), data.size());
            for(uint32_t y = 0; y < 80; y++) {
                for(uint32_t x = 0; x < 160; x++) {
                    uint8_t level = (x % 2) ? want[y * 80 + x / 2] >> 4 : want[y * 80 + x / 2] & 0xF;
                    ASSERT_EQ(board_ssd1320_host_pixel(x, y), level)
                        << "window " << int(c.col_start) << ".." << int(c.col_end) << " x " << int(c.row_start)
                        << ".." << int(c.row_end) << " at " << x << "," << y;
                }
            }
        }
    });
}

// A contrast change from a more urgent thread while frames are going out waits for the bus: no frame
// byte is taken for a command, and no command byte lands in the frame.
TEST_F(OledTest, ContrastChangeRacingAFrameLeavesTheFrameIntact) {
    std::vector<uint8_t> frame = test_frame();
    static std::atomic<int> changes{0};
    changes = 0;
    board_fixture::run([&] {
        kelo_hal_spi_config_init_early();
        ssd1320_init();
        KeloThread* racer = kelo_thread_alloc_ex(
            "Racer", 2048,
            [](void*) -> int32_t {
                for(int i = 0; i < 10; i++) {
                    kelo_delay_ms(1);
                    ssd1320_set_contrast(static_cast<uint8_t>(0x40 + i));
                    changes++;
                }
                return 0;
            },
            nullptr);
        kelo_thread_set_priority(racer, KeloThreadPriorityHigh);
        kelo_thread_start(racer);
        while(changes < 10) ssd1320_draw(frame.data());
        ssd1320_draw(frame.data());
    });
    EXPECT_TRUE(unknown().empty());
    EXPECT_EQ(board_ssd1320_host_contrast(), 0x49);
    for(uint32_t y = 0; y < 80; y++) {
        for(uint32_t x = 0; x < 160; x++)
            ASSERT_EQ(board_ssd1320_host_pixel(x, y), level_of(frame, x, y)) << x << "," << y;
    }
}

using OledDeathTest = OledTest;

TEST_F(OledDeathTest, MalformedTablesAndEmptyTransfersCrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::vector<uint8_t> table;
    };
    for(const Case& c : {Case{{0x10, 0xAE}}, Case{{0x00, 0xAE, 0x00, 0xAF}}}) {
        EXPECT_EXIT(board_fixture::run([&] {
                        kelo_hal_spi_config_init_early();
                        ssd1320_send_init_sequence(c.table.data(), c.table.size());
                    }),
                    testing::ExitedWithCode(10), "kelo_assert failed");
    }
    EXPECT_EXIT(board_fixture::run([] {
                    kelo_hal_spi_config_init_early();
                    kelo_hal_spi_acquire(&kelo_hal_spi_bus_handle_back_display);
                    uint8_t byte = 0;
                    kelo_hal_spi_bus_tx(&kelo_hal_spi_bus_handle_back_display, &byte, 0, 100);
                }),
                testing::ExitedWithCode(10), "kelo_check failed");
    // A second acquire by the holder fails its check at once instead of waiting for itself.
    EXPECT_EXIT(board_fixture::run([] {
                    kelo_hal_spi_config_init_early();
                    kelo_hal_spi_acquire(&kelo_hal_spi_bus_handle_back_display);
                    kelo_hal_spi_acquire(&kelo_hal_spi_bus_handle_back_display);
                }),
                testing::ExitedWithCode(10), "kelo_check failed");
}

} // namespace
