// Factory reset on a device as it left the factory: its card's own recovery bundle is installed, "/ext"
// comes back with a new card's files and none of the user's, and the first power-on's welcome shows.
#include "system_apps_scenario.h"

#include "card_image.h"
#include "host_command.h"

#include <functional>
#include <vector>

namespace {

void send_ok(DeviceSession& device, const std::string& line) {
    const DeviceAnswer answer = device.send(line);
    ASSERT_TRUE(answer.ok) << line << ": " << answer.text;
}

// From the settings position with the keys: OK into the settings menu, its ninth row (System), its
// third row (Factory reset), then the question's Reset.
void reset_from_the_settings_menu(DeviceSession& device) {
    send_ok(device, "switch settings");
    send_ok(device, "run-until 10 Starting Settings menu");
    send_ok(device, "run 1");
    send_ok(device, "click ok");
    send_ok(device, "run 1");
    for (int step = 0; step < 8; step++) {
        send_ok(device, "encoder 1");
        send_ok(device, "run 0.2");
    }
    send_ok(device, "click ok");
    send_ok(device, "run-until 10 Starting System Settings");
    send_ok(device, "run 1");
    for (int step = 0; step < 2; step++) {
        send_ok(device, "encoder 1");
        send_ok(device, "run 0.2");
    }
    send_ok(device, "click ok");  // Factory reset: the question
    send_ok(device, "run 0.5");
    send_ok(device, "click ok");  // Reset
    send_ok(device, "run-until 120 Preparation for the installation is complete");
}

void reset_with_the_command(DeviceSession& device) {
    const DeviceAnswer debug = device.send("shell sysctl debug 1");
    ASSERT_TRUE(debug.ok) << debug.text;
    const DeviceAnswer reset = device.send("shell-answer y factory_reset");
    ASSERT_FALSE(reset.lines.empty()) << reset.text;
    EXPECT_EQ(reset.lines.back(), "Preparation for the installation is complete, device will reboot...")
        << reset.text;
}

struct ResetCase {
    const char* name;
    std::function<void(DeviceSession&)> reset;
};

class FactoryReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(FactoryReset, InstallsTheCardsRecoveryBundleAndShowsTheWelcomeAgain) {
    // A device out of its box, past the welcome, with files of its user's.
    const std::string dir = device_booted_state_dir();
    ASSERT_TRUE(card_write_file(dir, kPowerOnMarker, ""));
    ASSERT_TRUE(card_write_file(dir, "/user/notes.txt", "mine"));
    ASSERT_TRUE(card_write_file(dir, "/shared/fonts/nolt_regular_5.font", "a font the user replaced"));
    DeviceSession device({.state_dir = dir});
    send_ok(device, "run-until 60 Starting Nolt");
    GetParam().reset(device);
    system_apps_boot(device);
    ASSERT_TRUE(device.send("run 3.5").ok);
    EXPECT_TRUE(system_apps_golden(device, "front", "welcome_front.png"));
    EXPECT_TRUE(system_apps_golden(device, "back", "welcome_back.png"));
    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_NE(end.console.find("Update stage: resources: "), std::string::npos) << end.console;
    EXPECT_EQ(end.console.find("Factory reset failed"), std::string::npos) << end.console;

    EXPECT_FALSE(system_apps_card_has(dir, "/user/notes.txt"));
    EXPECT_FALSE(system_apps_card_has(dir, kPowerOnMarker));
    EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "") << "the install finished";
    // Every file of a new card's "/ext", byte for byte (the device adds files of its own beside them).
    const std::string copy = device_temp_path("factory_reset_ext");
    ASSERT_EQ(host_command("rm -rf " + copy + " && mkdir -p " + copy + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                           card_drive(dir) + " ::/ " + copy)
                  .status,
              0);
    const std::string assets = std::string(VANTREL_ASSET_BUNDLE_DIR) + "/ext";
    const HostCommand diff = host_command("diff -rq " + assets + " " + copy + "/ | grep -v '^Only in " + copy + "'");
    EXPECT_EQ(diff.output, "") << "files of a new card missing or changed";
}

INSTANTIATE_TEST_SUITE_P(Ways, FactoryReset,
                         ::testing::Values(ResetCase{"SettingsMenuKeys", reset_from_the_settings_menu},
                                           ResetCase{"Command", reset_with_the_command}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

}  // namespace
