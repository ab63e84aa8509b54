// The soft power-off application on the product's device: the Off position plays the turn-off animation
// on the front and keeps the back display asleep until the switch leaves it.
#include "system_apps_scenario.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SoftOff, TheOffPositionPlaysTheTurnOffAnimationWithTheBackAsleep) {
    DeviceSession device;
    system_apps_boot(device);
    ASSERT_TRUE(device.send("run-until 5 Starting Nolt").ok);  // the marker is on the card: no welcome
    ASSERT_TRUE(device.send("run 2").ok);
    ASSERT_FALSE(system_apps_dark(system_apps_snap(device, "back")));

    ASSERT_TRUE(device.send("switch off").ok);
    ASSERT_TRUE(device.send("run-until 3 Starting Software Power Off").ok);
    // The picture shrinks into a band, then into a line, and goes dark.
    ASSERT_TRUE(device.send("run 0.3").ok);
    EXPECT_TRUE(system_apps_golden(device, "front", "turn_off_front_band.png"));
    EXPECT_TRUE(system_apps_dark(system_apps_snap(device, "back")));
    ASSERT_TRUE(device.send("run 0.45").ok);
    EXPECT_TRUE(system_apps_golden(device, "front", "turn_off_front_line.png"));
    // Played once: the front stays dark (a loop would show the band again), the back asleep.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(device.send("run 0.5").ok);
        EXPECT_TRUE(system_apps_dark(system_apps_snap(device, "front")));
        EXPECT_TRUE(system_apps_dark(system_apps_snap(device, "back")));
    }

    ASSERT_TRUE(device.send("switch nolt").ok);
    ASSERT_TRUE(device.send("run-until 3 Starting Nolt").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    EXPECT_FALSE(system_apps_dark(system_apps_snap(device, "back"))) << "the back display woke up";
    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_FALSE(contains(end.console, "Application \"soft_off\" not found")) << end.console;
    EXPECT_FALSE(contains(end.console, "Wake without a sleep request refused")) << end.console;
}

}  // namespace
