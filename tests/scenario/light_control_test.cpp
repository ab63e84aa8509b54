// The light level set through the control socket reaches the brightness control through the light
// sensor; the status lights' brightness reaches the co-processor model and the front display's
// brightness the LED driver chips. The device program is the product's with a small scene that lights
// the front (the GUI's fixture scene), so the chips hold words the brightness scales.
#include "device_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The grey words the front's driver chips hold now (what the driver wrote), one per channel.
std::vector<uint16_t> front_words(DeviceSession& device, const std::string& name) {
    const std::string path = device_temp_path(name);
    DeviceAnswer answer = device.send("snap front raw " + path);
    EXPECT_TRUE(answer.ok) << answer.text;
    const std::string bytes = device_read_file(path);
    std::vector<uint16_t> words(bytes.size() / 2);
    for (size_t i = 0; i < words.size(); i++) {
        words[i] =
            static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return words;
}

TEST(LightControl, LuxGivesTheLevelAndTheBrightnessOfTheOutputs) {
    // The switch at "apps": no application covers the fixture scene.
    DeviceSession device(DeviceSessionOptions{.arguments = {"--switch", "apps"}, .program = LIGHT_FIXTURE_DEVICE});
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("lux 316").ok);
    DeviceAnswer level = device.send("run-until 10 Light sensor brightness: 5");
    EXPECT_TRUE(level.ok) << level.text;
    ASSERT_TRUE(device.send("run 1").ok);
    DeviceAnswer lights = device.send("coproc status-lights");
    ASSERT_TRUE(lights.ok) << lights.text;
    ASSERT_FALSE(lights.lines.empty());
    // The level before was 0 (the dark default): status lights at 5, then 50 for level 5.
    EXPECT_EQ(lights.lines.front(), "01 05 00 00 00 00");
    EXPECT_EQ(lights.lines.back(), "01 32 00 00 00 00");
    const std::vector<uint16_t> dimmed = front_words(device, "front_level5.raw");

    // Level 10 for the reference: the front at 100 %.
    ASSERT_TRUE(device.send("lux 10000").ok);
    level = device.send("run-until 10 Light sensor brightness: 10");
    EXPECT_TRUE(level.ok) << level.text;
    ASSERT_TRUE(device.send("run 1").ok);
    const std::vector<uint16_t> full = front_words(device, "front_level10.raw");

    // Level 5 is 43 % on the front (37 % and 52 % are the table's neighbours): every lit channel holds
    // 43 % of its word at full brightness, within the gamma table's truncation.
    ASSERT_EQ(dimmed.size(), full.size());
    size_t lit = 0;
    for (size_t i = 0; i < full.size(); i++) {
        if (full[i] < 1000) {
            EXPECT_LT(dimmed[i], 1000) << "channel " << i;
            continue;
        }
        lit++;
        EXPECT_NEAR(static_cast<double>(dimmed[i]) / full[i], 0.43, 0.002) << "channel " << i;
    }
    EXPECT_GT(lit, 0u) << "the fixture scene lights the front";
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
