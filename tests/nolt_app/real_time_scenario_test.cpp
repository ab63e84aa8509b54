// The device in real time, as `tools/run` starts it for a person: the running timer's texts on the front
// are whole when the device stops (stepped and virtual time draw every frame on time; real time lets
// the host's speed decide which frames are drawn, which must not change the picture).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "device_session.h"
#include "screen_text.h"

namespace {

TEST(RealTime, TheRunningTimerShowsItsTimeWhole) {
    const std::string dir = device_booted_state_dir();
    const std::string script = device_temp_path("real_time.script"), front = device_temp_path("real_time.png");
    // OK on "Start" (late enough for a loaded host to have booted): the plan, then the first period.
    std::ofstream(script) << "0 lux 10000\n6 click ok\n";
    const DeviceRun run = device_run({"--time", "real", "--control", "none", "--script", script, "--run-for", "14",
                                      "--save-front", front, "--state", dir});
    ASSERT_EQ(run.exit_status, 0) << run.closing;

    const Screen screen = screen_read(front);
    const TextOptions white{.threshold = 100};  // on the indicator's dim picture
    EXPECT_TRUE(screen_shows(screen, screen_font("nolt_regular_5"), "LEFT", white));
    bool time_whole = false;
    for (int s = 1199; s > 1184 && !time_whole; s--) {
        const std::string text = std::to_string(s / 60) + ":" + std::to_string(s % 60);
        time_whole = !screen_find_text(screen, screen_font("nolt_regular_7"), text, white).empty();
    }
    EXPECT_TRUE(time_whole) << "no 19:45 .. 19:59 on\n" << screen_ascii(screen, white.threshold);
}

}  // namespace
