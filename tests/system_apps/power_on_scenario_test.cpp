// The power-on application on the product's device: the first power-on's welcome and its marker, the
// way back to transport mode, and "Starting..." while a slow start-up lasts.
#include "system_apps_scenario.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A factory-new device up to its welcome, which follows the desktop's Exit at the switch's first report;
// both animations then stand at their brightest frame.
void boot_to_welcome(DeviceSession& device) {
    system_apps_boot(device);
    ASSERT_TRUE(device.send("run 3.5").ok);
}

// The switch's application has not started within the next seconds: something holds the desktop.
::testing::AssertionResult nolt_stays_off(DeviceSession& device, double seconds) {
    const DeviceAnswer answer = device.send("run-until " + std::to_string(seconds) + " Starting Nolt");
    if (!answer.ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the timer application started: " << answer.text;
}

::testing::AssertionResult nolt_starts(DeviceSession& device, double seconds) {
    const DeviceAnswer answer = device.send("run-until " + std::to_string(seconds) + " Starting Nolt");
    if (answer.ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the timer application did not start: " << answer.text;
}

TEST(PowerOn, TheWelcomeHoldsUntilOkWritesTheMarkerAndDoesNotShowAgain) {
    DeviceSession device({.booted_before = false});
    boot_to_welcome(device);
    EXPECT_TRUE(system_apps_golden(device, "front", "welcome_front.png"));
    EXPECT_TRUE(system_apps_golden(device, "back", "welcome_back.png"));
    EXPECT_TRUE(nolt_stays_off(device, 5));

    ASSERT_TRUE(device.send("click ok").ok);
    EXPECT_TRUE(nolt_starts(device, 3));
    ASSERT_TRUE(device.send("reset").ok);
    system_apps_boot(device);
    EXPECT_TRUE(nolt_starts(device, 3)) << "the welcome showed again";
    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_FALSE(contains(end.console, "Failed to run startup app")) << end.console;

    std::string marker = "unread";
    EXPECT_TRUE(system_apps_card_has(device.state_dir(), kPowerOnMarker, &marker));
    EXPECT_EQ(marker, "");
}

TEST(PowerOn, ASwitchMoveOnTheWelcomeCountsAsAKey) {
    DeviceSession device({.booted_before = false});
    boot_to_welcome(device);
    ASSERT_TRUE(device.send("switch apps").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    const DeviceRun end = device.quit();
    EXPECT_TRUE(system_apps_card_has(device.state_dir(), kPowerOnMarker));
    // The welcome's end lets the desktop go on to the Apps position's application.
    const size_t returned = end.console.find("App returned: 0");
    ASSERT_NE(returned, std::string::npos) << end.console;
    EXPECT_NE(end.console.find("[Loader] \x1b[0mStarting AppsMenu", returned), std::string::npos) << end.console;
}

// A long Back and 15 minutes untouched both send the device back to transport mode: off on battery,
// with the marker unwritten; under USB power the device stays on, says why, and the switch's
// application starts, but the next power-on shows the welcome again.
void check_transport_mode(const std::string& trigger) {
    for (bool on_battery : {true, false}) {
        SCOPED_TRACE(on_battery ? "on battery" : "under USB power");
        // An option, not the control row: the first boot's reset would give the row's source up.
        DeviceSession device({.booted_before = false, .arguments = {"--usb", on_battery ? "none" : "typec 500"}});
        boot_to_welcome(device);
        if (on_battery) {
            device.send(trigger);
            device.send("run 5");  // the device ends in the trigger or here
            const DeviceRun end = device.wait();
            EXPECT_EQ(end.exit_status, 14) << end.closing;
            EXPECT_TRUE(contains(end.closing, "powered off (exit 14)")) << end.closing;
            EXPECT_FALSE(system_apps_card_has(device.state_dir(), kPowerOnMarker));
            continue;
        }
        ASSERT_TRUE(device.send(trigger).ok);
        ASSERT_TRUE(device.send("run 5").ok);
        const DeviceAnswer console = device.send("console 200");
        size_t refused = console.lines.size(), started = console.lines.size();
        for (size_t i = 0; i < console.lines.size(); i++) {
            if (contains(console.lines[i], "[W][PowerON] Power off refused: USB power is connected")) refused = i;
            if (refused < i && contains(console.lines[i], "Starting Nolt")) started = i;
        }
        EXPECT_LT(refused, console.lines.size()) << "no refusal logged";
        EXPECT_LT(started, console.lines.size()) << "the switch's application did not start after the refusal";
        ASSERT_TRUE(device.send("reset").ok);
        system_apps_boot(device);
        EXPECT_TRUE(nolt_stays_off(device, 5)) << "no welcome after the refused power-off";
        const DeviceRun end = device.quit();
        EXPECT_EQ(end.exit_status, 0) << end.closing;
        EXPECT_FALSE(system_apps_card_has(device.state_dir(), kPowerOnMarker));
    }
}

TEST(PowerOn, ALongBackOnTheWelcomeSwitchesOffUnlessUsbPowersTheDevice) { check_transport_mode("hold back 1000"); }

// 900 simulated seconds of both animations: about a minute of wall time each.
TEST(PowerOn, FifteenMinutesUntouchedSwitchOffUnlessUsbPowersTheDevice) { check_transport_mode("run 900"); }

// The co-processor holds the switch's first report back 3 s, so the desktop's Exit comes late:
// "Starting..." shows on both displays 500 ms after the application started (the back display is lit
// only from the brightness control's first sample at 1 s). Then a factory-new device shows the welcome,
// and one whose first power-on is done starts the switch's application.
TEST(PowerOn, ASlowStartShowsStartingOnBothDisplays) {
    const ScreenFont front_font = screen_font("nolt_regular_5");
    const ScreenFont back_font = screen_font("nolt_regular_9");
    for (bool first_power_on : {true, false}) {
        SCOPED_TRACE(first_power_on ? "first power-on" : "marker on the card");
        DeviceSession device({.booted_before = !first_power_on, .arguments = {"--switch-delay", "3000"}});
        system_apps_boot(device);
        ASSERT_TRUE(device.send("run 0.4").ok);
        EXPECT_TRUE(screen_find_text(system_apps_snap(device, "front"), front_font, "Starting...").empty());
        ASSERT_TRUE(device.send("run 0.2").ok);
        EXPECT_TRUE(screen_shows(system_apps_snap(device, "front"), front_font, "Starting..."));
        ASSERT_TRUE(device.send("run 1.5").ok);
        EXPECT_TRUE(screen_shows(system_apps_snap(device, "back"), back_font, "Starting..."));
        EXPECT_TRUE(screen_shows(system_apps_snap(device, "front"), front_font, "Starting..."));
        if (first_power_on) {
            EXPECT_TRUE(nolt_stays_off(device, 5));
            EXPECT_TRUE(screen_find_text(system_apps_snap(device, "back"), back_font, "Starting...").empty())
                << "the welcome takes the place of the text";
        } else {
            EXPECT_TRUE(nolt_starts(device, 5));
        }
        const DeviceRun end = device.quit();
        EXPECT_EQ(end.exit_status, 0) << end.closing;
    }
}

}  // namespace
