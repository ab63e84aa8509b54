// What the scenario tests of the power-on and soft power-off applications share: display snapshots,
// the reviewed goldens of tests/system_apps/golden and the power-on marker on the card.
//
// SYSTEM_APPS_UPDATE_GOLDENS=1 in the environment writes the snapshots as the new goldens instead (look
// at each one before committing it).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "device_session.h"
#include "screen_text.h"

// The power-on application's marker, as the card's main partition names it.
inline constexpr const char* kPowerOnMarker = "/apps_data/power_on/done.txt";

// The boot up to the start of the power-on application, then bright light (both displays at their
// brightest, as the goldens show). A factory-new device resets once at its first boot, and the light
// model with it: the boot that starts the applications is the one after that reset.
void system_apps_boot(DeviceSession& device);

Screen system_apps_snap(DeviceSession& device, const std::string& display);

// The snapshot compared pixel by pixel with golden/NAME.
::testing::AssertionResult system_apps_golden(DeviceSession& device, const std::string& display,
                                              const std::string& name);

// Whether every pixel of the snapshot is black.
bool system_apps_dark(const Screen& screen);

// Whether the file is on the card's main partition (read with mtools); its bytes go to content.
bool system_apps_card_has(const std::string& state_dir, const std::string& path, std::string* content = nullptr);
