/*
 * Takes pictures of a device's display and checks them against stored golden files. The path
 * returned by the first function is the input of the second, and an empty path carries a refused
 * snapshot through to a failed comparison. Pictures are compared as RGB, sizes first and then
 * pixels.
 */
#include "snap_golden.h"

#include "png_file.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

std::string device_snap_file(DeviceSession& device, const std::string& display) {
    // Counts across the whole program, so repeated snapshots of one display get separate files.
    static int count = 0;
    const std::string path = device_temp_path("snap-" + std::to_string(++count) + "-" + display + ".png");
    const DeviceAnswer answer = device.send("snap " + display + " " + path);
    EXPECT_TRUE(answer.ok) << "snap " << display << ": " << answer.text;
    return answer.ok ? path : "";
}

::testing::AssertionResult snap_matches_golden(const std::string& snap, const std::string& golden,
                                               const char* update_variable) {
    if (snap.empty()) return ::testing::AssertionFailure() << "no snapshot for " << golden;
    // Handled before the golden is read, so a golden that does not exist yet can be created.
    if (const char* update = getenv(update_variable); update != nullptr && std::string(update) == "1") {
        std::ofstream out(golden, std::ios::binary);
        out << device_read_file(snap);
        // Closing before the check lets a failed final flush count as a write error.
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
        // Index 200 on a picture 72 wide is reported as (56, 2).
        if (differ++ == 0) first = i / 3;
    }
    if (differ == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << snap << " differs from " << golden << " in " << differ
                                         << " pixels, the first at (" << first % gw << ", " << first / gw << ")";
}
