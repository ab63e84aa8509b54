// What the timer application's scenario tests share: snapshots of the two displays, read as texts
// (screen_text.h) or compared with the reviewed goldens of tests/nolt_app/golden.
//
//     DeviceSession device;
//     nolt_boot(device);                                   // bright light, up to "Startup complete"
//     EXPECT_TRUE(screen_shows(nolt_snap(device, "front"), screen_font("nolt_bold_10"), "19:59"));
//     EXPECT_TRUE(nolt_golden(device, "back", "start_back.png"));
//
// NOLT_UPDATE_GOLDENS=1 in the environment writes the snapshots as the new goldens instead (look at
// each one before committing it).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "device_session.h"
#include "screen_text.h"

// Bright light (both displays at their brightest, as the goldens show), then the boot up to the end of
// the start-up; the test fails when the device does not get there within max_s seconds.
void nolt_boot(DeviceSession& device, double max_s = 60);

// The snapshot as a screen to read texts on (a fault throws, see screen_text.h).
Screen nolt_snap(DeviceSession& device, const std::string& display);

// The snapshot compared pixel by pixel with golden/NAME; the failure says how many pixels differ and
// keeps the snapshot's path.
::testing::AssertionResult nolt_golden(DeviceSession& device, const std::string& display, const std::string& name);

// A font of the build, read once.
const ScreenFont& nolt_font(const std::string& name);
// Whether the display shows the text now.
bool nolt_shows(DeviceSession& device, const std::string& display, const ScreenFont& font, const std::string& text,
                const TextOptions& options = {});
// Steps time by 100 ms until done() holds (checked first, before any step); false after max_s seconds.
bool nolt_wait_until(DeviceSession& device, double max_s, const std::function<bool()>& done);
// Steps time by 100 ms until the text shows (animations and overlays may cover it for a while); the
// failure names what was awaited and draws the last screen.
::testing::AssertionResult nolt_wait_for(DeviceSession& device, const std::string& display, const ScreenFont& font,
                                         const std::string& text, double max_s, const TextOptions& options = {});
// The Start scene: its back menu, "Start" focused (dark on light) or "Setup" below it.
::testing::AssertionResult nolt_wait_for_start(DeviceSession& device, double max_s = 3);
