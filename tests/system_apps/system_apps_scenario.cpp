/*
 * Drives a running device through its text commands and judges the result from outside, by the
 * snapshot files it produces and the card image in its state directory.
 */
#include "system_apps_scenario.h"

#include "host_command.h"
#include "snap_golden.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

void system_apps_boot(DeviceSession& device) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(device.connected());
    const DeviceAnswer started = device.send("run-until 60 Starting Power On");
    ASSERT_TRUE(started.ok) << started.text;
    // Before the light sensor's first sample, which then sets the brightest level at once.
    ASSERT_TRUE(device.send("lux 10000").ok);
}

Screen system_apps_snap(DeviceSession& device, const std::string& display) {
    return screen_read(device_snap_file(device, display));
}

::testing::AssertionResult system_apps_golden(DeviceSession& device, const std::string& display,
                                              const std::string& name) {
    return snap_matches_golden(device_snap_file(device, display), std::string(SYSTEM_APPS_GOLDEN_DIR) + "/" + name,
                               "SYSTEM_APPS_UPDATE_GOLDENS");
}

bool system_apps_dark(const Screen& screen) {
    // Without pixels the loop below would find nothing lit and report dark, so an empty snapshot
    // counts as not dark.
    if (screen.level.empty()) return false;
    for (uint8_t level : screen.level) {
        if (level != 0) return false;
    }
    return true;
}

bool system_apps_card_has(const std::string& state_dir, const std::string& path, std::string* content) {
    const std::string image = state_dir + "/card.img";
    // mtools takes a byte offset after "@@", which selects one partition inside the whole-card
    // image.
    const std::string at = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    // The exit status of mdir decides presence, so an empty file still counts as found; when it
    // fails, content keeps its old value.
    const HostCommand listed = host_command("MTOOLS_SKIP_CHECK=1 mdir -b -i " + at + " ::" + path);
    if (listed.status != 0) return false;
    if (content) *content = device_card_file(state_dir, path);
    return true;
}
