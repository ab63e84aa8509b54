// The back OLED in pictures: `snap back` as the eye sees the lit panel (each pixel's light, its grey
// level times the contrast, through a gamma of 2.2), `snap back raw` the exact 4-bit levels and the
// contrast, in one moment of the same Start menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "device_session.h"
#include "png_file.h"

namespace {

struct RawBack {
    int contrast = -1;
    std::vector<uint8_t> levels;  // 160 x 80, 0..15
};

// "P5\n# contrast N\n160 80\n15\n" and 12,800 bytes.
RawBack read_raw(const std::string& path) {
    RawBack raw;
    std::string bytes = device_read_file(path);
    const std::string head = "P5\n# contrast ";
    if (bytes.compare(0, head.size(), head) != 0) return raw;
    size_t end = bytes.find('\n', head.size());
    const std::string size = "\n160 80\n15\n";
    if (end == std::string::npos || bytes.compare(end, size.size(), size) != 0) return raw;
    if (bytes.size() != end + size.size() + 160 * 80) return raw;
    raw.contrast = std::stoi(bytes.substr(head.size(), end - head.size()));
    raw.levels.assign(bytes.begin() + static_cast<long>(end + size.size()), bytes.end());
    return raw;
}

struct Pictures {
    RawBack raw;
    std::vector<uint8_t> seen;
};

Pictures snap(DeviceSession& device, const std::string& name) {
    std::string png = device_temp_path(name + ".png"), pgm = device_temp_path(name + ".pgm");
    EXPECT_TRUE(device.send("snap back " + png).ok);
    EXPECT_TRUE(device.send("snap back raw " + pgm).ok);
    uint32_t w = 0, h = 0;
    Pictures p{read_raw(pgm), png_file_read(png, PNG_FORMAT_GRAY, &w, &h)};
    EXPECT_EQ(w * h, 160u * 80u);
    return p;
}

// Level 15 is the grey-scale table's full 63 of 63: its light is the contrast alone.
uint8_t seen_at_full_level(int contrast) {
    return static_cast<uint8_t>(std::lround(255.0 * std::pow(contrast / 255.0, 1 / 2.2)));
}

TEST(OledPicture, TheStartMenuIsReadableAtRoomLightAndTheRawPictureHoldsTheLevels) {
    DeviceSession device;
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("lux 300").ok);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 5").ok);  // the brightness has settled on the room's level
    Pictures room = snap(device, "room");
    ASSERT_GT(room.raw.contrast, 0) << "no raw picture of the back display";
    ASSERT_EQ(room.seen.size(), room.raw.levels.size());

    uint8_t top_level = 0, brightest = 0;
    for (size_t i = 0; i < room.seen.size(); i++) {
        uint8_t level = room.raw.levels[i];
        ASSERT_LE(level, 15u) << "pixel " << i;
        EXPECT_EQ(room.seen[i] == 0, level == 0) << "pixel " << i << " level " << int(level);
        top_level = std::max(top_level, level);
        brightest = std::max(brightest, room.seen[i]);
    }
    EXPECT_EQ(top_level, 15u) << "the menu's white";
    EXPECT_EQ(brightest, seen_at_full_level(room.raw.contrast)) << "contrast " << room.raw.contrast;
    // The plain scale of light (contrast / 255) left the text at 13 of 255: now a person reads it.
    EXPECT_GT(brightest, 3 * room.raw.contrast) << "contrast " << room.raw.contrast;

    // In the dark the brightness control uses its lowest contrast: the same levels, still readable.
    ASSERT_TRUE(device.send("lux 0").ok);
    ASSERT_TRUE(device.send("run 10").ok);
    Pictures dark = snap(device, "dark");
    EXPECT_LT(dark.raw.contrast, room.raw.contrast);
    EXPECT_EQ(dark.raw.levels, room.raw.levels) << "only the contrast changed";
    uint8_t dark_brightest = 0;
    for (uint8_t v : dark.seen) dark_brightest = std::max(dark_brightest, v);
    EXPECT_EQ(dark_brightest, seen_at_full_level(dark.raw.contrast));
    EXPECT_GE(dark_brightest, 30) << "contrast " << dark.raw.contrast;

    // Full contrast at full level is white.
    EXPECT_EQ(seen_at_full_level(255), 255);
    EXPECT_EQ(device.quit().exit_status, 0);
}

}  // namespace
