// The timer application's core on the whole device in stepped time: the arguments the desktop and the
// timer service start it with, the timer service's three calls, the theme fallback, and the exit path
// with a run in progress or a call coming in. The device's start-up hook (core_fixture) drives it and
// logs one line per check; the device runs once and each test reads its lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "device_session.h"

namespace {

std::string g_console;

class NoltCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DeviceSession device({.program = NOLT_CORE_DEVICE});
        ASSERT_TRUE(device.connected());
        // Every wait of the fixture is bounded, so a fault shows as a missing or wrong line below.
        EXPECT_TRUE(device.send("run-until 120 [NoltCoreFixture] Done").ok);
        // Without the colour codes: "[I][Tag] text".
        std::string console = device.quit().console;
        for (size_t i = 0; i < console.size(); i++) {
            if (console[i] != '\x1b') {
                g_console += console[i];
                continue;
            }
            while (i < console.size() && console[i] != 'm') i++;
        }
    }

    // The fixture's line that starts with the text; "" when there is none.
    static std::string line(const std::string& start) {
        for (const std::string& l : device_lines(g_console)) {
            size_t at = l.find("[NoltCoreFixture] " + start);
            if (at != std::string::npos) return l.substr(at + 18);
        }
        return "";
    }

    // The number after "key " in the fixture's line.
    static long value(const std::string& start, const std::string& key) {
        std::string text = line(start);
        size_t at = text.find(key + " ");
        if (at == std::string::npos) return -999;
        return std::strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
    }
};

TEST_F(NoltCore, TheFixtureRanToTheEnd) {
    EXPECT_NE(g_console.find("[NoltCoreFixture] Done"), std::string::npos)
        << g_console.substr(g_console.size() > 6000 ? g_console.size() - 6000 : 0);
}

TEST_F(NoltCore, ArgumentsGiveRunModeAndPreset) {
    struct Case {
        const char* args;
        long run_mode;
        long preset;
        long scene;  // -1: none
    };
    // clang-format off
    const Case cases[] = {
        {"",             0, 0,  0},  // main mode: Start
        {"custom",       0, 1,  0},
        {"timer",        1, 0, -1},  // no scene until the timer service asks for the timer
        {"timer custom", 1, 1, -1},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string start = std::string("Args '") + c.args + "'";
        SCOPED_TRACE(start);
        EXPECT_EQ(value(start, "run mode"), c.run_mode) << line(start);
        EXPECT_EQ(value(start, "preset"), c.preset);
        EXPECT_EQ(value(start, "profile"), c.preset);  // the preset's timer profile
        EXPECT_EQ(value(start, "scene"), c.scene);
    }
}

TEST_F(NoltCore, OnlyAShortBackReachesTheScenes) {
    std::string back = line("Back:");
    EXPECT_NE(value("Back:", "scene"), 0) << back;  // the timer shown
    EXPECT_EQ(value("Back:", "after other keys"), value("Back:", "scene"));
    EXPECT_EQ(value("Back:", "after a short Back"), 0);
    // The Timer scene pauses automatic updates while it shows; Start does not.
    EXPECT_EQ(value("Back:", "updates paused"), 1) << back;
    EXPECT_EQ(value("Back:", "then"), 0) << back;
}

TEST_F(NoltCore, AnExitRequestEndsOnlyARunModeTimerApplication) {
    EXPECT_EQ(value("Exit request in run mode Timer", "answered"), 1) << line("Exit request in run mode Timer");
    EXPECT_GE(value("Exit request in run mode Timer", "ended"), 0);

    // Run mode Normal: the application stays.
    EXPECT_EQ(value("Exit request in run mode Normal", "answered"), 1) << line("Exit request in run mode Normal");
    EXPECT_EQ(value("Exit request in run mode Normal", "running"), 1);
}

TEST_F(NoltCore, AnAdoptedRunShowsTheTimerWithItsConfigAndAnUnknownThemeFallsBack) {
    std::string adopted = line("Adopted run: run mode");
    EXPECT_EQ(value("Adopted run: run mode", "run mode"), 1) << adopted;
    EXPECT_NE(value("Adopted run: run mode", "scene"), -1);          // the service's ShowTimer
    EXPECT_NE(adopted.find("theme 'keep_out'"), std::string::npos);  // SetConfig copied it
    EXPECT_NE(line("Adopted run: timer").find("Work"), std::string::npos);
    EXPECT_NE(g_console.find("[Nolt] Setting default theme"), std::string::npos);

    // The run ended outside: the timer service's exit request closes the application.
    EXPECT_GE(value("Run ended outside", "application ended"), 0) << line("Run ended outside");
    EXPECT_NE(line("Run ended outside").find("timer Idle"), std::string::npos);
}

TEST_F(NoltCore, ClosingTheApplicationEndsTheRunItShows) {
    EXPECT_NE(line("Closed without showing the run").find("timer Work"), std::string::npos)
        << line("Closed without showing the run");
    std::string closed = line("Closed during a run");
    EXPECT_NE(closed.find("timer Work then Idle"), std::string::npos) << closed;
    EXPECT_GE(value("Closed during a run", "snapshots"), 1);
    EXPECT_EQ(value("Closed during a run", "last type"), 0);  // NotStarted
}

TEST_F(NoltCore, ACallIntoAStoppedApplicationIsAnsweredAtOnce) {
    // The exit path answers it while it waits to give up the record, long before the caller's 2 s.
    std::string call = line("Call into a stopped application");
    EXPECT_EQ(value("Call into a stopped application", "answered"), 1) << call;
    EXPECT_LT(value("Call into a stopped application", "in"), 100);
    EXPECT_GE(value("Call into a stopped application", "ended"), 0);
    EXPECT_LT(value("Call into a stopped application", "ended"), 100);
    EXPECT_EQ(g_console.find("Timer application did not answer"), std::string::npos);

    // The timer thread putting an event for a loop that no longer runs gives up after 2 s.
    EXPECT_EQ(value("Events into a stopped application", "queued"), 8) << line("Events into a stopped application");
    EXPECT_GE(value("Events into a stopped application", "after"), 2000);
    EXPECT_LT(value("Events into a stopped application", "after"), 2100);
    EXPECT_NE(g_console.find("[E][Nolt] Event queue full, custom event 129 dropped"), std::string::npos);
}

}  // namespace
