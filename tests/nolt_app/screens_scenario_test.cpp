// The key screens of a run on both displays against reviewed goldens (golden/*.png): the Start menu,
// the Timer scene running, the paused overlay and Finish. The built-in main profile is an Interval of
// 3 cycles (20 and 5 minutes, no autostart); the run is skipped through to its end with OK. Every
// picture is taken at a set virtual time after the key that leads to it, so animations stand where the
// reviewed picture has them.
//
// NOLT_UPDATE_GOLDENS=1 in the environment writes the snapshots as the new goldens instead.
#include <gtest/gtest.h>

#include <string>

#include "nolt_scenario.h"

namespace {

void key(DeviceSession& device, const std::string& button, double then_s) {
    ASSERT_TRUE(device.send("click " + button).ok);
    ASSERT_TRUE(device.send("run " + std::to_string(then_s)).ok);
}

void expect_screens(DeviceSession& device, const std::string& name) {
    EXPECT_TRUE(nolt_golden(device, "front", name + "_front.png"));
    EXPECT_TRUE(nolt_golden(device, "back", name + "_back.png"));
}

// A white text on the front's dim, coloured pictures: what a golden's failure is first read by.
void expect_front_text(DeviceSession& device, const char* font, const std::string& text) {
    EXPECT_TRUE(screen_shows(nolt_snap(device, "front"), nolt_font(font), text, {.threshold = 100}));
}

TEST(NoltScreens, StartTimerPausedAndFinishOnBothDisplays) {
    DeviceSession device;
    ASSERT_NO_FATAL_FAILURE(nolt_boot(device));
    ASSERT_TRUE(device.send("run 3").ok);
    expect_screens(device, "start");
    EXPECT_TRUE(screen_shows(nolt_snap(device, "back"), nolt_font("nolt_regular_9"), "Setup"));

    // "Start": the plan (Overview, 2.25 s), then the first work period.
    ASSERT_NO_FATAL_FAILURE(key(device, "ok", 6));
    expect_screens(device, "timer");
    expect_front_text(device, "nolt_regular_7", "19:57");

    ASSERT_NO_FATAL_FAILURE(key(device, "start", 2));
    expect_screens(device, "paused");
    expect_front_text(device, "nolt_regular_5", "PAUSED");
    ASSERT_NO_FATAL_FAILURE(key(device, "start", 2));

    // Skip the five periods (OK skips a running period); after the last one Ending sums the run up and
    // Finish shows it.
    for (int period = 0; period < 5; period++) ASSERT_NO_FATAL_FAILURE(key(device, "ok", 1.5));
    ASSERT_TRUE(device.send("run 4.5").ok);
    expect_screens(device, "finish");

    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
