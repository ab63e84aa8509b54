#include "system_apps_scenario.h"

#include "host_command.h"
#include "png_file.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

void system_apps_boot(DeviceSession& device) {
    ASSERT_TRUE(device.connected());
    const DeviceAnswer started = device.send("run-until 60 Starting Power On");
    ASSERT_TRUE(started.ok) << started.text;
    // Before the light sensor's first sample, which then sets the brightest level at once.
    ASSERT_TRUE(device.send("lux 10000").ok);
}

std::string system_apps_snap_file(DeviceSession& device, const std::string& display) {
    static int count = 0;
    const std::string path = device_temp_path("snap-" + std::to_string(++count) + "-" + display + ".png");
    const DeviceAnswer answer = device.send("snap " + display + " " + path);
    EXPECT_TRUE(answer.ok) << "snap " << display << ": " << answer.text;
    return answer.ok ? path : "";
}

Screen system_apps_snap(DeviceSession& device, const std::string& display) {
    return screen_read(system_apps_snap_file(device, display));
}

::testing::AssertionResult system_apps_golden(DeviceSession& device, const std::string& display,
                                              const std::string& name) {
    const std::string snap = system_apps_snap_file(device, display);
    if (snap.empty()) return ::testing::AssertionFailure() << "no snapshot of " << display;
    const std::string golden = std::string(SYSTEM_APPS_GOLDEN_DIR) + "/" + name;
    if (const char* update = getenv("SYSTEM_APPS_UPDATE_GOLDENS"); update != nullptr && std::string(update) == "1") {
        std::ofstream out(golden, std::ios::binary);
        out << device_read_file(snap);
        out.close();
        if (!out) return ::testing::AssertionFailure() << "cannot write " << golden;
        return ::testing::AssertionSuccess();
    }
    uint32_t gw = 0, gh = 0, ww = 0, wh = 0;
    const std::vector<uint8_t> got = png_file_read(snap, PNG_FORMAT_RGB, &gw, &gh);
    if (got.empty()) return ::testing::AssertionFailure() << "cannot read " << snap;
    const std::vector<uint8_t> want = png_file_read(golden, PNG_FORMAT_RGB, &ww, &wh);
    if (want.empty()) return ::testing::AssertionFailure() << "cannot read " << golden;
    if (gw != ww || gh != wh) {
        return ::testing::AssertionFailure()
               << snap << " is " << gw << " x " << gh << ", " << golden << " " << ww << " x " << wh;
    }
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < got.size(); i += 3) {
        if (memcmp(&got[i], &want[i], 3) == 0) continue;
        if (differ++ == 0) first = i / 3;
    }
    if (differ == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << snap << " differs from " << golden << " in " << differ
                                         << " pixels, the first at (" << first % gw << ", " << first / gw << ")";
}

bool system_apps_dark(const Screen& screen) {
    if (screen.level.empty()) return false;
    for (uint8_t level : screen.level) {
        if (level != 0) return false;
    }
    return true;
}

bool system_apps_card_has(const std::string& state_dir, const std::string& path, std::string* content) {
    const std::string image = state_dir + "/card.img";
    const std::string at = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    const HostCommand listed = host_command("MTOOLS_SKIP_CHECK=1 mdir -b -i " + at + " ::" + path);
    if (listed.status != 0) return false;
    if (content) *content = device_card_file(state_dir, path);
    return true;
}
