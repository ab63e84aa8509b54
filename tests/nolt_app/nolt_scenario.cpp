/*
 * Drives the device through text commands and judges it by snapshots of its displays. A snapshot
 * is either compared with a golden picture or searched for a text in a given font. The waiting
 * helpers build on that search: they alternate a check with a short "run" command, so the device's
 * time moves on between checks.
 */
#include "nolt_scenario.h"

#include "snap_golden.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

// A failed ASSERT leaves only this function; the calling test goes on with the failure recorded.
void nolt_boot(DeviceSession& device, double max_s) {
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("lux 10000").ok);
    const DeviceAnswer started = device.send("run-until " + std::to_string(max_s) + " Startup complete");
    ASSERT_TRUE(started.ok) << started.text;
}

Screen nolt_snap(DeviceSession& device, const std::string& display) {
    return screen_read(device_snap_file(device, display));
}

::testing::AssertionResult nolt_golden(DeviceSession& device, const std::string& display, const std::string& name) {
    return snap_matches_golden(device_snap_file(device, display), std::string(NOLT_GOLDEN_DIR) + "/" + name,
                               "NOLT_UPDATE_GOLDENS");
}

const ScreenFont& nolt_font(const std::string& name) { return screen_font_cached(name); }

// Takes a new snapshot per call; to check several texts on the same picture, search one nolt_snap
// result instead.
bool nolt_shows(DeviceSession& device, const std::string& display, const ScreenFont& font, const std::string& text,
                const TextOptions& options) {
    return !screen_find_text(nolt_snap(device, display), font, text, options).empty();
}

bool nolt_wait_until(DeviceSession& device, double max_s, const std::function<bool()>& done) {
    // Counts the time requested, not what the checks take. With max_s 0 done() is checked once,
    // yet a failed check still runs the device 0.1 s before false is returned.
    for (double waited = 0; waited <= max_s; waited += 0.1) {
        if (done()) return true;
        if (!device.send("run 0.1").ok) break;
    }
    return false;
}

::testing::AssertionResult nolt_wait_for(DeviceSession& device, const std::string& display, const ScreenFont& font,
                                         const std::string& text, double max_s, const TextOptions& options) {
    if (nolt_wait_until(device, max_s, [&] { return nolt_shows(device, display, font, text, options); })) {
        return ::testing::AssertionSuccess();
    }
    // Draws a fresh snapshot, taken after the last step and so slightly later than the last one
    // searched.
    return ::testing::AssertionFailure() << "\"" << text << "\" in " << font.name << " did not show on the " << display
                                         << " within " << max_s << " s:\n"
                                         << screen_ascii(nolt_snap(device, display));
}

::testing::AssertionResult nolt_wait_for_start(DeviceSession& device, double max_s) {
    const ScreenFont& menu = nolt_font("nolt_regular_9");
    TextOptions focused;
    focused.inverted = true;
    if (nolt_wait_until(device, max_s, [&] {
            // Either text is enough: "Setup" is searched, on a snapshot of its own, only when the
            // focused "Start" was not found.
            return nolt_shows(device, "back", menu, "Start", focused) || nolt_shows(device, "back", menu, "Setup");
        })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no Start menu on the back:\n" << screen_ascii(nolt_snap(device, "back"));
}
