// The LED-matrix driver and its scan engine on the chip models, seen through the panel model: what
// reaches the chips' channels, the stream on the wire, the configuration, the frame sync point, and
// that a clock left off or a pin in the wrong function leaves the panel dark.
#include <board_led_matrix_host.h>
#include <chip.h>
#include <kelo_hal_bus.h>
#include <kelo_hal_display_power.h>
#include <kelo_hal_gpio.h>
#include <kelo_hal_resources.h>
#include <kelo_kernel.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <vector>

#include "board_fixture.h"
#include "front_display_driver.h"
#include "front_display_scan.h"
#include "front_fixture.h"

namespace {

using front_fixture::channels;

std::atomic<int> g_done{0};
std::atomic<uint32_t> g_done_count_at{0};

void on_done(void*) {
    g_done_count_at = chip_reg_read(&CHIP_TIM5->CNT);
    g_done++;
}

void power_up() {
    board_led_matrix_host_attach();
    kelo_hal_display_power_pin_init();
    kelo_hal_display_power_enable();
    kelo_delay_ms(50);
}

// As the service starts the display, with a fault put in after the set-up and before the start.
void start(uint8_t brightness, const std::function<void()>& fault = {}) {
    power_up();
    g_done = 0;
    front_display_scan_init();
    front_display_driver_init(brightness);
    front_display_driver_set_update_callback(on_done, nullptr);
    if (fault) fault();
    front_display_scan_start();
    front_display_driver_start();
    kelo_delay_ms(5);
}

// Everything the start took is given back, so the next run in this process starts afresh.
void stop() {
    front_display_scan_deinit();
    front_display_driver_deinit();
}

// Sends a frame and waits for its completion; false when it never completes.
bool send(const std::vector<uint8_t>& frame) {
    int before = g_done;
    front_display_driver_send_frame(frame.data());
    for (int i = 0; i < 10 && g_done == before; i++) kelo_delay_ms(1);
    return g_done != before;
}

// A case that switched a clock off gives it back before the stop switches it off again.
void kelo_hal_bus_enable_if_off(KeloHalBus bus) {
    if (!(chip_reg_read(&CHIP_RCC->APB2ENR) & (1u << 13))) kelo_hal_bus_enable(bus);
}

std::vector<uint16_t> gamma_table(uint8_t brightness) {
    std::vector<uint16_t> table(256);
    front_display_gamma_lut_generate(table.data(), brightness, FRONT_DISPLAY_GAMMA);
    return table;
}

TEST(FrontDriver, FixtureFrameReachesTheChannelsThroughTheGammaTable) {
    board_fixture::run([] {
        start(100);
        auto frame = front_fixture::bars_and_ramps();
        ASSERT_TRUE(send(frame));
        auto gamma = gamma_table(100);
        auto words = channels();
        for (size_t i = 0; i < words.size(); i++) {
            ASSERT_EQ(words[i], gamma[frame[i]])
                << "channel " << i % 3 << " of pixel (" << i / 3 % 72 << ", " << i / 3 / 72 << ")";
        }
        EXPECT_EQ(front_fixture::golden_check("bars_and_ramps"), "");
        stop();
    });
}

TEST(FrontDriver, GammaTableEnds) {
    auto full = gamma_table(100);
    EXPECT_EQ(full[255], 65535);
    EXPECT_EQ(full[0], 0);
    EXPECT_EQ(gamma_table(250), full);
    EXPECT_EQ(gamma_table(0), std::vector<uint16_t>(256, 0));
}

// At brightness 100 the picture gives back the frame's levels wherever the curve tells them apart.
TEST(FrontDriver, PictureLevelsInvertTheGammaCurve) {
    auto full = gamma_table(100);
    for (int i = 1; i < 256; i++) {
        if (full[i] == full[i - 1]) continue;
        EXPECT_EQ(board_led_matrix_host_level(full[i]), i);
    }
    EXPECT_EQ(board_led_matrix_host_level(65535), 255);
    EXPECT_EQ(board_led_matrix_host_level(0), 0);
}

TEST(FrontDriver, BrightnessZeroGivesDarkChannels) {
    board_fixture::run([] {
        start(100);
        front_display_driver_set_brightness(0);
        ASSERT_TRUE(send(front_fixture::solid(255, 255, 255)));
        EXPECT_EQ(channels(), std::vector<uint16_t>(BOARD_LED_MATRIX_CHANNELS, 0));
        BoardLedMatrixStatus status;
        board_led_matrix_host_status(&status);
        EXPECT_EQ(status.lit_line_groups, 0xFFFFFFu);  // dark by data, not by a missing scan
        stop();
    });
}

TEST(FrontDriver, BlackFrameIsZerosWithTheLatchBits) {
    board_fixture::run([] {
        start(100);
        std::vector<uint8_t> stream(1 << 20);
        board_led_matrix_host_take_stream(stream.data(), stream.size());
        ASSERT_TRUE(send(front_fixture::solid(0, 0, 0)));
        size_t n = board_led_matrix_host_take_stream(stream.data(), stream.size());
        ASSERT_EQ(n, FRONT_DISPLAY_STREAM_SIZE);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(stream[i], i % 36 == 35 ? 0x02 : 0x00) << "byte " << i;
        stop();
    });
}

// The start: eleven empty frames, ten of them after a Vsync, then the row scan on; the chips hold
// the configuration written at initialisation (chip k takes the word for colour k mod 3).
TEST(FrontDriver, StartConfiguresTheChipsAndTurnsTheScanOn) {
    board_fixture::run([] {
        start(100);
        BoardLedMatrixStatus status;
        board_led_matrix_host_status(&status);
        EXPECT_TRUE(status.enabled);
        EXPECT_EQ(status.vsyncs, 10u);
        EXPECT_EQ(status.data_latches, 11u * 384u);
        EXPECT_EQ(status.unknown_commands, 0u);
        EXPECT_EQ(status.lit_line_groups, 0xFFFFFFu);
        const uint16_t cfg2_by_colour[3] = {0x5FFF, 0x73FF, 0x7FFF};  // blue, green, red
        for (uint32_t k = 0; k < 9; k++) {
            EXPECT_EQ(status.config[0][k], 0x1730);
            EXPECT_EQ(status.config[1][k], cfg2_by_colour[k % 3]);
            EXPECT_EQ(status.config[2][k], 0x41F7);
            EXPECT_EQ(status.config[3][k], 0x4001);
        }
        EXPECT_EQ(g_done, 0);  // the start frames call nobody back
        stop();
    });
}

struct LatchCase {
    uint8_t command;
    uint8_t bytes[4];
};

// LE high on the last `command` clocks; clock 15 is bit 1 of the fourth byte.
TEST(FrontDriver, CommandClocksAtTheEndOfTheWord) {
    const LatchCase cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}}, {1, {0x00, 0x00, 0x00, 0x02}},  {3, {0x00, 0x00, 0x00, 0x2A}},
        {4, {0x00, 0x00, 0x00, 0xAA}}, {14, {0x0A, 0xAA, 0xAA, 0xAA}}, {16, {0xAA, 0xAA, 0xAA, 0xAA}},
    };
    for (const LatchCase& c : cases) {
        uint8_t out[4];
        led_driver_encode_cmd_16(out, 0, c.command);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(c.bytes, c.bytes + 4)) << int(c.command);
    }
    uint8_t out[4];
    led_driver_encode_cmd_16(out, 0x8001, 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x01}));
}

// The frame encoder against the word-by-word encoding it must give: each channel's gamma word as four
// stream bytes, black pixels as zeros, LE on each transfer's last clock; random frames (half their
// pixels black) and random gamma tables, whose entry 0 may be non-zero.
TEST(FrontDriver, EncodedFrameIsEachChannelWordWithTheLatch) {
    std::vector<uint16_t> index(FRONT_DISPLAY_TRANSFERS * 3);
    front_display_index_lut_generate(index.data());
    std::mt19937 rng(7);
    for (int round = 0; round < 20; round++) {
        std::vector<uint16_t> gamma(256);
        for (uint16_t& g : gamma) g = static_cast<uint16_t>(rng());
        std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
        for (size_t p = 0; p < frame.size(); p += 3) {
            if (rng() % 2) continue;
            for (size_t b = 0; b < 3; b++) frame[p + b] = static_cast<uint8_t>(rng() % 4 ? rng() : 0);
        }
        std::vector<uint8_t> expected(FRONT_DISPLAY_STREAM_SIZE);
        for (uint32_t n = 0; n < FRONT_DISPLAY_TRANSFERS; n++) {
            for (uint32_t p = 0; p < 3; p++) {
                const uint8_t* pixel = &frame[3u * index[n * 3 + p]];
                if (pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0) continue;
                for (uint32_t b = 0; b < 3; b++) {
                    led_driver_encode_cmd_16(&expected[n * 36 + 12 * p + 4 * b], gamma[pixel[b]], LedDriverCmdNone);
                }
            }
            expected[n * 36 + 35] |= 0x02;
        }
        std::vector<uint8_t> stream(FRONT_DISPLAY_STREAM_SIZE, 0x5A);
        led_driver_encode_buffer(stream.data(), frame.data(), gamma.data(), index.data());
        ASSERT_EQ(stream, expected) << "round " << round;
    }
}

// Frame after frame, each with a few pixels changed (an animation), the same again, or after a
// change of brightness: the stream on the wire is each frame's whole encode with the gamma table then.
TEST(FrontDriver, EachFrameGoesOutWhollyEncodedWhateverChangedSinceTheLast) {
    board_fixture::run([] {
        start(100);
        std::vector<uint16_t> index(FRONT_DISPLAY_TRANSFERS * 3);
        front_display_index_lut_generate(index.data());
        std::mt19937 rng(11);
        std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
        for (uint8_t& b : frame) b = static_cast<uint8_t>(rng() % 3 ? rng() : 0);
        std::vector<uint8_t> stream(1 << 20);
        board_led_matrix_host_take_stream(stream.data(), stream.size());
        uint8_t brightness = 100;
        for (int round = 0; round < 40; round++) {
            const int kind = round % 8;
            if (kind == 3) {
                brightness = brightness == 100 ? 40 : 100;
                front_display_driver_set_brightness(brightness);
            } else if (kind == 5) {
                front_display_driver_set_brightness(brightness);  // the same table again
            } else if (kind != 7) {
                for (uint32_t n = rng() % 12 + 1; n > 0; n--) {
                    frame[rng() % frame.size()] = static_cast<uint8_t>(rng() % 2 ? rng() : 0);
                }
                if (kind == 1) std::fill(frame.begin() + 8 * 40 - 2, frame.begin() + 8 * 40 + 2, 0);  // across words
            }
            ASSERT_TRUE(send(frame)) << "round " << round;
            const size_t n = board_led_matrix_host_take_stream(stream.data(), stream.size());
            ASSERT_EQ(n, FRONT_DISPLAY_STREAM_SIZE) << "round " << round;
            std::vector<uint8_t> expected(FRONT_DISPLAY_STREAM_SIZE);
            led_driver_encode_buffer(expected.data(), frame.data(), gamma_table(brightness).data(), index.data());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), stream.begin())) << "round " << round;
        }
        stop();
    });
}

// A frame starts at tick 170 of a line, once per request, however often the sync is asked for.
TEST(FrontDriver, FramesStartAtTheSyncPointOnce) {
    board_fixture::run([] {
        start(100);
        g_done = 0;
        kelo_delay_ms(1);
        front_display_driver_send_frame(front_fixture::solid(0, 0, 255).data());
        front_display_scan_data_sync_enable();
        kelo_delay_ms(5);
        EXPECT_EQ(g_done, 1);
        EXPECT_EQ(g_done_count_at, 170u);
        stop();
    });
}

struct FaultCase {
    const char* name;
    void (*fault)();
};

// A timer clock off or a pin without its function: the chips get no grey-scale clock or no rows.
TEST(FrontDriver, ScanFaultsLeaveThePanelDark) {
    static const FaultCase cases[] = {
        {"GCLK pin an input", [] { kelo_hal_gpio_init_simple(&gpio_front_display_gclk, GpioModeInput); }},
        {"GCLK pin on another function",
         [] {
             kelo_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                                   GpioAltFn1);
         }},
        {"row latch pin an input", [] { kelo_hal_gpio_init_simple(&gpio_front_display_scan_latch, GpioModeInput); }},
        {"row data pin an input", [] { kelo_hal_gpio_init_simple(&gpio_front_display_scan_sdi, GpioModeInput); }},
        {"GCLK timer clock off", [] { kelo_hal_bus_disable(KeloHalBusTIM8); }},
        {"stream data pin on another function",
         [] {
             kelo_hal_gpio_init_ex(&gpio_front_display_sdi_ospi_d0, GpioModeAltFunctionPushPull, GpioPullNo,
                                   GpioSpeedMedium, GpioAltFn9);
         }},
        {"row clock pin on another function",
         [] {
             kelo_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo,
                                   GpioSpeedMedium, GpioAltFn3);
         }},
    };
    for (const FaultCase& c : cases) {
        static const FaultCase* current;
        current = &c;
        board_fixture::run([] {
            start(100, current->fault);
            send(front_fixture::solid(255, 255, 255));
            EXPECT_EQ(channels(), std::vector<uint16_t>(BOARD_LED_MATRIX_CHANNELS, 0)) << current->name;
            kelo_hal_bus_enable_if_off(KeloHalBusTIM8);
            stop();
        });
    }
}

// The stream peripheral's clock off: the frame never leaves and the panel keeps its last picture.
TEST(FrontDriver, StreamClockOffSendsNothing) {
    board_fixture::run([] {
        start(100);
        ASSERT_TRUE(send(front_fixture::solid(0, 0, 255)));
        auto before = channels();
        kelo_hal_bus_disable(KeloHalBusOCTOSPI1);
        EXPECT_FALSE(send(front_fixture::solid(255, 0, 0)));
        EXPECT_EQ(channels(), before);
        kelo_hal_bus_enable(KeloHalBusOCTOSPI1);
        stop();
    });
}

}  // namespace
