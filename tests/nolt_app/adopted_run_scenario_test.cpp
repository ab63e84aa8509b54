// A run handed to the timer service from outside, as the cloud hands one over (the device programs'
// start-up hook gives the service a running Simple snapshot with 12:00 left, taken at that instant):
// - with the application closed, the service opens it in run mode Timer straight in the Timer scene;
//   Back there stops the run and closes the application, which ends while the service is calling in
//   (its request to exit) without the service waiting out its 2 s;
// - with the application on its Start menu, OK on "Start" (a scene entry that asks the service for
//   the profile) comes in the same instant as the run: both sides settle within a bounded virtual
//   time on the adopted run, neither waits out the other, and the keys still work.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nolt_scenario.h"

namespace {

constexpr double kAdoptAt = NOLT_ADOPT_AT_MS / 1000.0;
// The service's log line when a call into the application waited out its bound.
const char* const kTimedOut = "Timer application did not answer";

// The front's countdown and the back's card footer (dark on the card), the back's menu texts.
const char* const kFrontTime = "nolt_regular_7";
const char* const kCardFooter = "nolt_regular_7";
const char* const kCardHeader = "nolt_regular_5";
const char* const kMenu = "nolt_regular_9";

bool shows(const Screen& screen, const char* font, const std::string& text, bool inverted = false) {
    // The front's white texts stand on dim, coloured pictures; the back's on black or the card's grey.
    const int threshold = screen.width == 72 ? 100 : TextOptions{}.threshold;
    return !screen_find_text(screen, nolt_font(font), text, {.threshold = threshold, .inverted = inverted}).empty();
}

bool console_has(DeviceSession& device, const std::string& text) {
    for (const std::string& line : device.send("console 200").lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The first of the times from..down to that the card's footer shows ("" for none).
std::string footer_time(const Screen& back, int from_s, int count) {
    for (int s = from_s; s > from_s - count; s--) {
        char text[16];
        snprintf(text, sizeof(text), "%d:%02d", s / 60, s % 60);
        if (shows(back, kCardFooter, text, true)) return text;
    }
    return "";
}

TEST(AdoptedRun, OpensTheTimerSceneAndBackStopsTheRunAndClosesTheApplication) {
    // The switch on the apps position: no application of ours runs when the run comes in.
    DeviceSession device({.arguments = {"--switch", "apps"}, .program = NOLT_ADOPT_DEVICE});
    ASSERT_NO_FATAL_FAILURE(nolt_boot(device));
    ASSERT_TRUE(device.send("run-until " + std::to_string(kAdoptAt + 1) + " Cloud run adopted").ok);
    ASSERT_TRUE(device.send("run-until 1 Starting Nolt").ok) << "the service opens the application";
    ASSERT_TRUE(device.send("run 1.5").ok);  // 1.6 s into the run

    const Screen front = nolt_snap(device, "front");
    EXPECT_TRUE(shows(front, kFrontTime, "11:59")) << screen_ascii(front);
    const Screen back = nolt_snap(device, "back");
    EXPECT_TRUE(shows(back, kCardHeader, "ACTIVE", true)) << "the timer card with its header\n" << screen_ascii(back);
    EXPECT_TRUE(shows(back, kCardFooter, "11:59", true));
    EXPECT_FALSE(shows(back, kMenu, "Setup")) << "no Start menu below the Timer scene";

    ASSERT_TRUE(device.send("run 2").ok);
    EXPECT_TRUE(shows(nolt_snap(device, "front"), kFrontTime, "11:57")) << "the run goes on";

    // Back: the run stops and the application ends at once, although the service calls in to close it.
    ASSERT_TRUE(device.send("click back").ok);
    const DeviceAnswer stopped = device.send("run-until 0.5 Application stopped");
    EXPECT_TRUE(stopped.ok) << "the application did not end within 0.5 s: " << stopped.text;
    EXPECT_TRUE(console_has(device, "[NoltTimer] Stopped")) << "Back stopped the run";
    ASSERT_TRUE(device.send("run 1").ok);
    EXPECT_FALSE(shows(nolt_snap(device, "front"), kFrontTime, "11:5")) << "nothing counts down any more";

    // The service is free again: on the main position the application opens on its Start menu, and the
    // stopped run is not shown again.
    ASSERT_TRUE(device.send("switch nolt").ok);
    ASSERT_TRUE(device.send("run-until 2 Starting Nolt").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    const Screen start = nolt_snap(device, "back");
    EXPECT_TRUE(shows(start, kMenu, "Setup")) << screen_ascii(start);
    EXPECT_FALSE(shows(start, kCardHeader, "ACTIVE", true));
    EXPECT_FALSE(shows(nolt_snap(device, "front"), kFrontTime, "11:5"));

    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_EQ(end.console.find(kTimedOut), std::string::npos) << "the service waited out its bound";
}

TEST(AdoptedRun, SceneEntryRacingTheAdoptionSettlesOnTheAdoptedRun) {
    DeviceSession device({.program = NOLT_ADOPT_ON_OK_DEVICE});
    ASSERT_NO_FATAL_FAILURE(nolt_boot(device));
    ASSERT_TRUE(device.send("run 3").ok);
    ASSERT_TRUE(shows(nolt_snap(device, "back"), kMenu, "Setup")) << "the Start menu";

    // OK on "Start": the Start scene reads the profile and enters the next scene in the instant the run
    // comes in. Within 5 s (the service's bound of 2 s, the plan's 2.25 s and the transitions) the
    // adopted run counts down in the Timer scene, and no run of the profile (19:59 and on) started.
    ASSERT_TRUE(device.send("click ok").ok);
    ASSERT_TRUE(device.send("run-until 1 Cloud run adopted").ok);
    ASSERT_TRUE(device.send("run 5").ok);
    const Screen front = nolt_snap(device, "front");
    EXPECT_TRUE(shows(front, kFrontTime, "11:5")) << "the adopted run's countdown\n" << screen_ascii(front);
    EXPECT_FALSE(shows(front, kFrontTime, "19:5"));
    const Screen back = nolt_snap(device, "back");
    EXPECT_TRUE(shows(back, kCardHeader, "ACTIVE", true)) << screen_ascii(back);

    // Still answering: Start pauses (the time stands still), Back resumes a paused run.
    ASSERT_TRUE(device.send("click start").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    const Screen paused = nolt_snap(device, "front");
    EXPECT_TRUE(shows(paused, "nolt_regular_5", "PAUSED")) << screen_ascii(paused, 100);
    const std::string paused_at = footer_time(nolt_snap(device, "back"), 12 * 60, 60);
    ASSERT_NE(paused_at, "") << "the card's footer keeps the time";
    ASSERT_TRUE(device.send("run 3").ok);
    EXPECT_EQ(footer_time(nolt_snap(device, "back"), 12 * 60, 60), paused_at);
    ASSERT_TRUE(device.send("click back").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    EXPECT_NE(footer_time(nolt_snap(device, "back"), 12 * 60, 60), paused_at) << "running again";
    EXPECT_FALSE(shows(nolt_snap(device, "front"), "nolt_regular_5", "PAUSED"));

    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    // Neither side may only be freed by the other's time-out: the service's calls (the run's config,
    // showing the timer) are lost then.
    const size_t timed_out = end.console.find(kTimedOut);
    EXPECT_EQ(timed_out, std::string::npos)
        << "the scene entry and the service waited on each other until the service gave up: "
        << end.console.substr(timed_out == std::string::npos ? 0 : timed_out, 60);
}

}  // namespace
