// The light level set through the control socket reaches the brightness control through the light
// sensor, and the status lights' brightness reaches the co-processor model.
#include "device_session.h"

#include <gtest/gtest.h>

namespace {

TEST(LightControl, LuxGivesTheLevelAndTheStatusLightsBrightness) {
    DeviceSession device;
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
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
