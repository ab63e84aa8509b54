// The back display service: packing, frames sent only at the frame signal and only when new, the
// golden picture, contrast, and the counted sleep.
#include <board_ssd1320_host.h>
#include <kelo_hal_spi.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "back_display.h"
#include "board_fixture.h"

namespace {

constexpr uint32_t kPixels = BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT;

// A horizontal grey ramp over the top half, sixteen bars of every level over the bottom half.
std::vector<uint8_t> fixture_frame() {
    std::vector<uint8_t> frame(kPixels);
    for (uint32_t y = 0; y < BACK_DISPLAY_HEIGHT; y++) {
        for (uint32_t x = 0; x < BACK_DISPLAY_WIDTH; x++) {
            frame[y * BACK_DISPLAY_WIDTH + x] =
                y < 40 ? static_cast<uint8_t>(x * 255 / (BACK_DISPLAY_WIDTH - 1)) : static_cast<uint8_t>((x / 10) * 17);
        }
    }
    return frame;
}

std::string golden_check(const std::string& name) {
    std::string path = std::string(BACK_GOLDEN_DIR) + "/" + name + ".png";
    const char* update = std::getenv("BACK_UPDATE_GOLDENS");
    if (update && std::strcmp(update, "1") == 0) {
        return board_ssd1320_host_save_png(path.c_str()) ? "" : "cannot write " + path;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return "cannot read " + path;
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> golden(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, golden.data(), 0, nullptr)) return "cannot decode " + path;
    std::vector<uint8_t> picture(kPixels);
    board_ssd1320_host_picture(picture.data());
    if (golden != picture) {
        board_ssd1320_host_save_png(("/tmp/" + name + ".actual.png").c_str());
        return "the picture differs from " + path + "; this run's: /tmp/" + name + ".actual.png";
    }
    return "";
}

BackDisplaySrv* service_start() {
    kelo_hal_spi_config_init_early();
    KeloThread* thread = kelo_thread_alloc_ex("BackDisplaySrv", 4096, back_display_srv, nullptr);
    kelo_thread_start(thread);
    return static_cast<BackDisplaySrv*>(kelo_record_open(RECORD_BACK_DISPLAY));
}

class BackDisplay : public testing::Test {
protected:
    void SetUp() override { board_ssd1320_host_attach(); }
    void TearDown() override { board_ssd1320_host_detach(); }
};

TEST_F(BackDisplay, PacksTwoPixelsPerByteLeftInTheLowNibble) {
    const uint8_t grey[] = {0x12, 0xF8, 0x00, 0xFF, 0x0F, 0x10};
    uint8_t packed[3];
    back_display_pack_l4(packed, grey, 6);
    EXPECT_EQ(packed[0], 0xF1);
    EXPECT_EQ(packed[1], 0xF0);
    EXPECT_EQ(packed[2], 0x10);
}

// Word-wise packing of frames of any length matches the pair rule, the odd tail and last pixel
// included, and writes nothing past the packed bytes.
TEST_F(BackDisplay, PackingOfAnyLengthFollowsThePairRule) {
    std::mt19937 random(5);
    for (uint32_t pixels : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 12800u, 12801u}) {
        std::vector<uint8_t> grey(pixels);
        for (auto& value : grey) value = static_cast<uint8_t>(random());
        std::vector<uint8_t> packed(pixels / 2 + 8, 0xEE);
        back_display_pack_l4(packed.data(), grey.data(), pixels);
        for (uint32_t i = 0; i < pixels / 2; i++) {
            ASSERT_EQ(packed[i], (grey[2 * i + 1] & 0xF0) | (grey[2 * i] >> 4)) << pixels << " pixels, byte " << i;
        }
        for (size_t i = pixels / 2; i < packed.size(); i++) ASSERT_EQ(packed[i], 0xEE) << pixels << " pixels";
    }
}

// Only a new frame goes out, once, at the next rising edge of FR; the panel shows the golden.
TEST_F(BackDisplay, SendsANewFrameAtTheFrameSignalOnly) {
    board_fixture::run([] {
        BackDisplaySrv* back = service_start();
        back_display_set_contrast(back, BackDisplayContrast{255});  // the golden at full contrast
        kelo_delay_ms(30);
        size_t after_init = board_ssd1320_host_data_count();
        kelo_delay_ms(100);  // ten frames of the panel
        EXPECT_EQ(board_ssd1320_host_data_count(), after_init);
        auto frame = fixture_frame();
        back_display_draw(back, frame.data());
        back_display_draw(back, frame.data());                   // coalesces with the first
        EXPECT_EQ(board_ssd1320_host_data_count(), after_init);  // not before the edge
        kelo_delay_ms(100);
        EXPECT_EQ(board_ssd1320_host_data_count(), after_init + BACK_DISPLAY_PACKED_SIZE);
        EXPECT_EQ(golden_check("ramp_and_bars"), "");
    });
}

TEST_F(BackDisplay, ContrastReachesThePanel) {
    board_fixture::run([] {
        BackDisplaySrv* back = service_start();
        kelo_delay_ms(5);
        EXPECT_EQ(board_ssd1320_host_contrast(), 25);
        back_display_set_contrast(back, BackDisplayContrast{200});
        kelo_delay_ms(5);
        EXPECT_EQ(board_ssd1320_host_contrast(), 200);
    });
}

// Two sleeps and one wake leave it asleep, the second wake wakes it; a wake without a sleep is refused
// and does not leave the count below zero.
TEST_F(BackDisplay, SleepRequestsAreCounted) {
    board_fixture::run([] {
        BackDisplaySrv* back = service_start();
        struct Step {
            bool sleep;
            bool display_on_after;
        };
        const Step steps[] = {{true, false}, {true, false}, {false, false}, {false, true},
                              {false, true}, {true, false}, {false, true}};
        kelo_delay_ms(5);
        for (const Step& s : steps) {
            back_display_sleep_mode(back, s.sleep);
            kelo_delay_ms(5);
            EXPECT_EQ(board_ssd1320_host_display_on(), s.display_on_after) << &s - steps;
        }
        EXPECT_NE(board_fixture::log_take().find("Wake without a sleep request refused"), std::string::npos);
    });
}

}  // namespace
