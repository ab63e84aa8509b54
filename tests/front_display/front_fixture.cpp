/*
 * Builds test frames, reads the panel model back and stands in for the power service. Frames are
 * flat byte arrays, three bytes per pixel in blue, green, red order, row after row. The golden
 * check compares the model's current picture with a stored PNG, so a frame has to reach the panel
 * before it is called. The power functions share one global record, which must be created before
 * the battery event is published.
 */
#include "front_fixture.h"

#include <board_led_matrix_host.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "power.h"

struct Power {
    KeloPubSub* pubsub;
    bool battery_ready;
};

extern "C" bool power_is_battery_ready(Power* power) { return power->battery_ready; }
extern "C" KeloPubSub* power_get_pubsub(Power* power) { return power->pubsub; }

namespace front_fixture {
namespace {

Power* g_power = nullptr;

// Accepts only 8-bit RGB without alpha. Any other format returns false with the width and height
// already set but the pixels untouched.
bool png_read(const std::string& path, std::vector<uint8_t>* rgb, uint32_t* w, uint32_t* h) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so a corrupt file ends in this branch, which
    // must release both the reader and the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    *w = png_get_image_width(png, info);
    *h = png_get_image_height(png, info);
    bool ok = png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB && png_get_bit_depth(png, info) == 8;
    if (ok) {
        rgb->assign(static_cast<size_t>(*w) * *h * 3, 0);
        for (uint32_t y = 0; y < *h; y++) png_read_row(png, rgb->data() + static_cast<size_t>(y) * *w * 3, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return ok;
}

}  // namespace

std::vector<uint8_t> bars_and_ramps() {
    static const uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                        {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    std::vector<uint8_t> frame(kFrameSize);
    for (uint32_t y = 0; y < kHeight; y++) {
        for (uint32_t x = 0; x < kWidth; x++) {
            uint8_t* p = &frame[(y * kWidth + x) * 3];
            if (y < 8) {
                // Each bar is 9 pixels wide: x = 8 is still bar 0, x = 9 starts bar 1 and x = 71
                // falls in bar 7.
                std::memcpy(p, kBars[x / 9], 3);
                continue;
            }
            // Dividing by 71 makes the last column reach full level: x = 0 gives 0, x = 35 gives
            // 125, x = 71 gives 255.
            auto level = static_cast<uint8_t>(x * 255 / (kWidth - 1));
            uint32_t ramp = (y - 8) / 2;  // red, green, blue, grey
            if (ramp == 0) p[2] = level;
            if (ramp == 1) p[1] = level;
            if (ramp == 2) p[0] = level;
            if (ramp == 3) p[0] = p[1] = p[2] = level;
        }
    }
    return frame;
}

std::vector<uint8_t> solid(uint8_t blue, uint8_t green, uint8_t red) {
    std::vector<uint8_t> frame(kFrameSize);
    for (uint32_t i = 0; i < kWidth * kHeight; i++) {
        frame[i * 3] = blue;
        frame[i * 3 + 1] = green;
        frame[i * 3 + 2] = red;
    }
    return frame;
}

std::vector<uint16_t> channels() {
    std::vector<uint16_t> words(BOARD_LED_MATRIX_CHANNELS);
    board_led_matrix_host_channels(words.data());
    return words;
}

std::string golden_check(const std::string& name) {
    std::string path = std::string(FRONT_GOLDEN_DIR) + "/" + name + ".png";
    const char* update = std::getenv("FRONT_UPDATE_GOLDENS");
    if (update && std::strcmp(update, "1") == 0) {
        return board_led_matrix_host_save_png(path.c_str()) ? "" : "cannot write " + path;
    }
    std::vector<uint8_t> golden;
    uint32_t w = 0, h = 0;
    if (!png_read(path, &golden, &w, &h)) return "cannot read " + path;
    // The loop below indexes the golden by picture position, so its size has to be settled first.
    if (w != kWidth || h != kHeight) return "the golden's size differs";
    std::vector<uint8_t> picture(BOARD_LED_MATRIX_CHANNELS);
    board_led_matrix_host_picture(picture.data());
    for (size_t i = 0; i < picture.size(); i++) {
        if (picture[i] != golden[i]) {
            std::string actual = "/tmp/" + name + ".actual.png";
            board_led_matrix_host_save_png(actual.c_str());
            // Byte 220 belongs to pixel 73, reported as (1, 1).
            return "first difference at (" + std::to_string(i / 3 % kWidth) + ", " + std::to_string(i / 3 / kWidth) +
                   "); this run's picture: " + actual;
        }
    }
    return "";
}

void power_record_create(bool battery_ready) {
    g_power = static_cast<Power*>(malloc(sizeof(Power)));
    g_power->pubsub = kelo_pubsub_alloc();
    g_power->battery_ready = battery_ready;
    // Registered last, so whoever opens the record finds both fields set.
    kelo_record_create(RECORD_POWER, g_power);
}

void power_publish_battery_present() {
    // Set before publishing, so a subscriber that asks for readiness on the event already gets
    // true.
    g_power->battery_ready = true;
    PowerEvent event = {PowerEventBatteryPresent};
    kelo_pubsub_publish(g_power->pubsub, &event);
}

}  // namespace front_fixture
