#include "nolt_scenario.h"

#include "png_file.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

void nolt_boot(DeviceSession& device, double max_s) {
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("lux 10000").ok);
    const DeviceAnswer started = device.send("run-until " + std::to_string(max_s) + " Startup complete");
    ASSERT_TRUE(started.ok) << started.text;
}

std::string nolt_snap_file(DeviceSession& device, const std::string& display) {
    static int count = 0;
    const std::string path = device_temp_path("snap-" + std::to_string(++count) + "-" + display + ".png");
    const DeviceAnswer answer = device.send("snap " + display + " " + path);
    EXPECT_TRUE(answer.ok) << "snap " << display << ": " << answer.text;
    return answer.ok ? path : "";
}

Screen nolt_snap(DeviceSession& device, const std::string& display) {
    return screen_read(nolt_snap_file(device, display));
}

::testing::AssertionResult nolt_golden(DeviceSession& device, const std::string& display, const std::string& name) {
    const std::string snap = nolt_snap_file(device, display);
    if (snap.empty()) return ::testing::AssertionFailure() << "no snapshot of " << display;
    const std::string golden = std::string(NOLT_GOLDEN_DIR) + "/" + name;
    if (const char* update = getenv("NOLT_UPDATE_GOLDENS"); update != nullptr && std::string(update) == "1") {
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

const ScreenFont& nolt_font(const std::string& name) {
    static std::map<std::string, ScreenFont> fonts;
    auto it = fonts.find(name);
    if (it == fonts.end()) it = fonts.emplace(name, screen_font(name)).first;
    return it->second;
}

bool nolt_shows(DeviceSession& device, const std::string& display, const ScreenFont& font, const std::string& text,
                const TextOptions& options) {
    return !screen_find_text(nolt_snap(device, display), font, text, options).empty();
}

bool nolt_wait_until(DeviceSession& device, double max_s, const std::function<bool()>& done) {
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
    return ::testing::AssertionFailure() << "\"" << text << "\" in " << font.name << " did not show on the " << display
                                         << " within " << max_s << " s:\n"
                                         << screen_ascii(nolt_snap(device, display));
}

::testing::AssertionResult nolt_wait_for_start(DeviceSession& device, double max_s) {
    const ScreenFont& menu = nolt_font("nolt_regular_9");
    TextOptions focused;
    focused.inverted = true;
    if (nolt_wait_until(device, max_s, [&] {
            return nolt_shows(device, "back", menu, "Start", focused) || nolt_shows(device, "back", menu, "Setup");
        })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no Start menu on the back:\n" << screen_ascii(nolt_snap(device, "back"));
}
