// The front display service: frames, the blanking fade, brightness, the display power line and the
// start that waits for the battery.
#include <board_led_matrix_host.h>
#include <chip_host.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <vector>

#include "board_fixture.h"
#include "front_display.h"
#include "front_display_driver.h"
#include "front_fixture.h"

namespace {

using front_fixture::channels;

std::vector<uint16_t> expected_words(const std::vector<uint8_t>& frame, uint8_t brightness) {
    std::vector<uint16_t> table(256), words(frame.size());
    front_display_gamma_lut_generate(table.data(), brightness, FRONT_DISPLAY_GAMMA);
    for (size_t i = 0; i < frame.size(); i++) words[i] = table[frame[i]];
    return words;
}

// The service thread as the service table starts it; returns its record.
FrontDisplaySrv* service_start(bool battery_ready) {
    board_led_matrix_host_attach();
    front_fixture::power_record_create(battery_ready);
    KeloThread* thread = kelo_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
    kelo_thread_start(thread);
    return static_cast<FrontDisplaySrv*>(kelo_record_open(RECORD_FRONT_DISPLAY));
}

const std::vector<uint16_t> kDark(BOARD_LED_MATRIX_CHANNELS, 0);

TEST(FrontService, DrawShowsTheFrame) {
    board_fixture::run([] {
        FrontDisplaySrv* front = service_start(true);
        auto frame = front_fixture::bars_and_ramps();
        front_display_draw(front, frame.data());
        kelo_delay_ms(5);
        EXPECT_EQ(channels(), expected_words(frame, 100));
        EXPECT_EQ(front_fixture::golden_check("bars_and_ramps"), "");
    });
}

// Blanking fades from 100 to 0 in 13 steps of 16 ms; frames drawn meanwhile are dropped, and
// unblanking brings the last frame before the blanking back at full brightness.
TEST(FrontService, BlankingFadesOutAndBack) {
    board_fixture::run([] {
        FrontDisplaySrv* front = service_start(true);
        auto white = front_fixture::solid(255, 255, 255);
        front_display_draw(front, white.data());
        kelo_delay_ms(5);
        front_display_set_blanked(front, true);
        front_display_set_blanked(front, true);  // twice is once
        kelo_delay_ms(12 * 16 + 4);
        EXPECT_EQ(front_display_get_brightness(front), 4);
        EXPECT_NE(channels(), kDark);
        kelo_delay_ms(16);
        EXPECT_EQ(front_display_get_brightness(front), 0);
        EXPECT_EQ(channels(), kDark);
        auto red = front_fixture::solid(0, 0, 255);
        front_display_draw(front, red.data());
        kelo_delay_ms(5);
        EXPECT_EQ(channels(), kDark);
        front_display_set_blanked(front, false);
        kelo_delay_ms(14 * 16);
        EXPECT_EQ(front_display_get_brightness(front), 100);
        EXPECT_EQ(channels(), expected_words(white, 100));
    });
}

// A blanking during a fade up turns the fade round from where it is.
TEST(FrontService, BlankingReversesAFadeUp) {
    board_fixture::run([] {
        FrontDisplaySrv* front = service_start(true);
        front_display_set_blanked(front, true);
        kelo_delay_ms(14 * 16);
        front_display_set_blanked(front, false);
        kelo_delay_ms(3 * 16 + 4);  // three steps up: 24
        front_display_set_blanked(front, true);
        kelo_delay_ms(16 + 4);
        EXPECT_EQ(front_display_get_brightness(front), 16);
    });
}

TEST(FrontService, BrightnessAppliesToTheLastFrame) {
    board_fixture::run([] {
        FrontDisplaySrv* front = service_start(true);
        auto frame = front_fixture::bars_and_ramps();
        front_display_draw(front, frame.data());
        front_display_set_brightness(front, FrontDisplayBrightness{40});
        kelo_delay_ms(5);
        EXPECT_EQ(front_display_get_brightness(front), 40);
        EXPECT_EQ(channels(), expected_words(frame, 40));
        front_display_set_brightness(front, FrontDisplayBrightness{0});
        kelo_delay_ms(5);
        EXPECT_EQ(channels(), kDark);
    });
}

// More requests than the queue holds, while transfers complete: nothing is lost or crashes.
TEST(FrontService, BurstsOfRequestsDoNotOverflow) {
    board_fixture::run([] {
        FrontDisplaySrv* front = service_start(true);
        auto frame = front_fixture::bars_and_ramps();
        for (int i = 0; i < 40; i++) {
            front_display_set_brightness(front, FrontDisplayBrightness{static_cast<uint8_t>(i % 2 ? 30 : 70)});
            front_display_set_blanked(front, i % 2);
            if (i % 5 == 0) front_display_draw(front, frame.data());
        }
        front_display_set_blanked(front, false);
        front_display_set_brightness(front, FrontDisplayBrightness{100});
        front_display_draw(front, frame.data());
        kelo_delay_ms(20 * 16);
        EXPECT_EQ(channels(), expected_words(frame, 100));
    });
}

// The display power line pulled low stops the display; back up, the service power-cycles it, starts
// the chips again and shows the last frame.
TEST(FrontService, PowerLineCycleRestartsTheDisplay) {
    board_fixture::run([] {
        FrontDisplaySrv* front = service_start(true);
        auto frame = front_fixture::bars_and_ramps();
        front_display_draw(front, frame.data());
        kelo_delay_ms(5);
        chip_gpio_host_set_input(1, 12, false);
        kelo_delay_ms(5);
        BoardLedMatrixStatus status;
        board_led_matrix_host_status(&status);
        EXPECT_FALSE(status.powered);
        EXPECT_EQ(channels(), kDark);
        chip_gpio_host_set_input(1, 12, true);
        kelo_delay_ms(200);
        board_led_matrix_host_status(&status);
        EXPECT_TRUE(status.powered);
        EXPECT_EQ(status.vsyncs, 10u);  // a fresh start sequence
        EXPECT_EQ(channels(), expected_words(frame, 100));
    });
}

// Without a battery the driver waits; frames drawn meanwhile are kept and the last one is shown once
// the battery is there.
TEST(FrontService, WaitsForTheBatteryAndKeepsTheLastFrame) {
    board_fixture::run([] {
        FrontDisplaySrv* front = service_start(false);
        auto red = front_fixture::solid(0, 0, 255);
        auto frame = front_fixture::bars_and_ramps();
        front_display_draw(front, red.data());
        front_display_draw(front, frame.data());
        kelo_delay_ms(50);
        BoardLedMatrixStatus status;
        board_led_matrix_host_status(&status);
        EXPECT_EQ(status.clocks, 0u);  // nothing reached the stream
        front_fixture::power_publish_battery_present();
        kelo_delay_ms(100);
        EXPECT_EQ(channels(), expected_words(frame, 100));
    });
}

}  // namespace
