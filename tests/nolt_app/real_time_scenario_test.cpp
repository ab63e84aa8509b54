// The device in real time, as `tools/run` starts it for a person: the running timer's texts on the front
// are whole (stepped and virtual time draw every frame on time; real time lets the host's speed decide
// which frames are drawn, which must not change the picture). The steps wait for what the device shows,
// never for a set time, so a slow host only makes the run longer.
#include <gtest/gtest.h>

#include <string>

#include "device_session.h"
#include "nolt_scenario.h"
#include "screen_text.h"

namespace {

TEST(RealTime, TheRunningTimerShowsItsTimeWhole) {
    DeviceSession device(DeviceSessionOptions{.arguments = {"--time", "real"}});
    nolt_boot(device, 300);  // seconds of the host's clock here
    ASSERT_TRUE(nolt_wait_for_start(device, 120));
    // OK on "Start": the plan, then the first period. A host too busy to deliver the release within the
    // long-press time turns the click into a long press; the Start menu then stays, and OK is clicked again.
    const TextOptions white{.threshold = 100};  // on the indicator's dim picture
    ::testing::AssertionResult running = ::testing::AssertionFailure();
    for (int click = 0; click < 3 && !running; click++) {
        if (click > 0) {
            ASSERT_TRUE(nolt_wait_for_start(device, 0)) << "neither the timer nor the Start menu";
        }
        ASSERT_TRUE(device.send("click ok").ok);
        running = nolt_wait_for(device, "front", nolt_font("nolt_regular_5"), "LEFT", 60, white);
    }
    ASSERT_TRUE(running);
    ASSERT_TRUE(device.send("run 3").ok);

    const Screen screen = nolt_snap(device, "front");
    bool time_whole = false;
    for (int s = 1200; s > 1140 && !time_whole; s--) {
        const std::string text = std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
        time_whole = !screen_find_text(screen, nolt_font("nolt_regular_7"), text, white).empty();
    }
    EXPECT_TRUE(time_whole) << "no 19:01 .. 20:00 on\n" << screen_ascii(screen, white.threshold);
    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
