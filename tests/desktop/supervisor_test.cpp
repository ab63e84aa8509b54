// The supervisor on the whole virtual device in stepped time: the battery warnings at their charges,
// the critical-battery countdown and power-off, a card without partitions made again by OK, and the
// link-error rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

std::string snap(DeviceSession& device, const char* display) {
    std::string path = device_temp_path(std::string(display) + ".png");
    EXPECT_TRUE(device.send(std::string("snap ") + display + " " + path).ok);
    std::string picture = device_read_file(path);
    std::remove(path.c_str());
    return picture;
}

// The charge the firmware holds ("BAT.level : 11%" of the "power info" command), -1 when not shown.
int firmware_charge(DeviceSession& device) {
    for (const std::string& line : device.send("shell power info").lines) {
        if (line.find("BAT.level") == std::string::npos) continue;
        int percent = -1;
        std::sscanf(line.c_str() + line.find(':') + 1, "%d", &percent);
        return percent;
    }
    return -1;
}

double uptime(DeviceSession& device) { return std::stod(device.send("time").text); } // "S s, tick N"

// A discharge on the battery alone: the low warning comes when the firmware's charge reads 11 % and
// shows on the back for 5 s, the critical warning when it reads 1 %, and a charger takes that away.
TEST(Supervisor, BatteryWarningsComeAtTheLowAndCriticalCharges) {
    DeviceSession device({.arguments = {"--usb", "none", "--battery", "15"}});
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 2").ok); // the power service's first ticks
    EXPECT_EQ(firmware_charge(device), 15);
    ASSERT_TRUE(device.send("run-until 3600 Battery low warning received").ok);
    const double low_at = uptime(device);
    EXPECT_EQ(firmware_charge(device), 11);
    ASSERT_TRUE(device.send("run 0.1").ok);
    EXPECT_TRUE(screen_shows_any(screen_read(device_snap_file(device, "back")), "Battery low"));
    ASSERT_TRUE(device.send("run-until 10 Clearing battery low warning").ok);
    EXPECT_NEAR(uptime(device) - low_at, 5.0, 0.1);
    ASSERT_TRUE(device.send("run 0.1").ok);
    EXPECT_FALSE(screen_shows_any(screen_read(device_snap_file(device, "back")), "Battery low"));
    ASSERT_TRUE(device.send("run-until 7200 Battery critical warning received").ok);
    EXPECT_EQ(firmware_charge(device), 1);
    ASSERT_TRUE(device.send("run 0.1").ok);
    EXPECT_TRUE(screen_shows_any(screen_read(device_snap_file(device, "back")), "Battery critical"));
    ASSERT_TRUE(device.send("usb typec 3000").ok);
    ASSERT_TRUE(device.send("run-until 5 Clearing battery critical warning").ok);
    ASSERT_TRUE(device.send("run 0.1").ok);
    EXPECT_FALSE(screen_shows_any(screen_read(device_snap_file(device, "back")), "Battery critical"));
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_EQ(end.console.find("Battery critical timeout reached"), std::string::npos);
}

TEST(Supervisor, CriticalBatteryCountsDownOnBothDisplaysAndPowersOff) {
    DeviceSession device({.arguments = {"--usb", "none", "--battery", "1"}, .program = VANTREL_FIXTURE_DEVICE});
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Battery critical warning received").ok);
    std::string warning_back = snap(device, "back");
    ASSERT_TRUE(device.send("run 1.1").ok); // first tick: 29
    std::string back_29 = snap(device, "back"), front_29 = snap(device, "front");
    ASSERT_TRUE(device.send("run 1").ok); // 28
    std::string back_28 = snap(device, "back");
    ASSERT_TRUE(device.send("run 27").ok); // 1
    std::string back_1 = snap(device, "back");
    EXPECT_NE(back_29, warning_back) << "30 becomes 29";
    EXPECT_NE(back_28, back_29);
    EXPECT_NE(back_1, back_28);
    EXPECT_NE(front_29, snap(device, "front")) << "the front counts down too";
    device.send("run 5"); // the 30th tick shows 0 and powers off: the device ends in this run
    DeviceRun end = device.wait();
    EXPECT_EQ(end.exit_status, 14) << end.closing;
    EXPECT_NE(end.console.find("Battery critical timeout reached"), std::string::npos) << end.console;
}

// Clears the partition table of the card image in a booted state folder.
void wipe_partition_table(const std::string& dir) {
    std::fstream image(dir + "/card.img", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(image.good());
    image.seekp(446);
    std::string zeros(64, '\0');
    image.write(zeros.data(), zeros.size());
}

TEST(Supervisor, OkMakesTheFileSystemOfACardWithoutPartitions) {
    std::string dir = device_booted_state_dir();
    wipe_partition_table(dir);
    DeviceSession device({.state_dir = dir, .program = VANTREL_FIXTURE_DEVICE});
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 No partitions found").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    std::string warning = snap(device, "back");
    ASSERT_TRUE(device.send("press start").ok); // input is locked: nothing reaches the application
    ASSERT_TRUE(device.send("release start").ok);
    ASSERT_TRUE(device.send("run 0.5").ok);
    EXPECT_EQ(snap(device, "back"), warning);
    ASSERT_TRUE(device.send("press ok").ok);
    ASSERT_TRUE(device.send("release ok").ok);
    ASSERT_TRUE(device.send("run-until 120 All partitions are OK").ok) << "the device rebooted with partitions";
    ASSERT_TRUE(device.send("run 1").ok);
    std::string after = snap(device, "back");
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_NE(end.console.find("Filesystem was successfully created"), std::string::npos) << end.console;
    EXPECT_NE(after, warning) << "the warning is gone";
}

// Moves the device's clock on to the given uptime.
void run_to(DeviceSession& device, double seconds) {
    double now = std::stod(device.send("time").text); // "S s, tick N"
    ASSERT_LT(now, seconds);
    ASSERT_TRUE(device.send("run " + std::to_string(seconds - now)).ok);
}

struct LinkCase {
    const char* fault;
    double at_s; // uptime at the fault
    bool reboots;
};

class SupervisorLink : public testing::TestWithParam<LinkCase> {};

TEST_P(SupervisorLink, ErrorShowsItsWarningAndRebootsOnlyAfter30sOutsideDebugMode) {
    const LinkCase& c = GetParam();
    DeviceSession device({.program = VANTREL_FIXTURE_DEVICE});
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until " + std::to_string(c.at_s) + " Startup complete").ok);
    run_to(device, c.at_s);
    ASSERT_TRUE(device.send(std::string("coproc fault ") + c.fault).ok);
    ASSERT_TRUE(device.send("encoder 1").ok); // the co-processor's next frame carries the fault
    DeviceAnswer error = device.send("run-until 5 Intercom error received");
    ASSERT_TRUE(error.ok) << error.text;
    ASSERT_TRUE(device.send("run 1").ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.console.find("Rebooting...") != std::string::npos, c.reboots) << end.console;
    EXPECT_EQ(end.closing.find("reset: restarting") != std::string::npos, c.reboots) << end.closing;
}

TEST(Supervisor, ASyncErrorNeverReboots) {
    DeviceSession device({.arguments = {"--coproc-fault", "no-presence"}, .program = VANTREL_FIXTURE_DEVICE});
    ASSERT_TRUE(device.connected());
    DeviceAnswer error = device.send("run-until 60 Intercom error received: 0x2");
    ASSERT_TRUE(error.ok) << error.text;
    run_to(device, 45);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.console.find("Rebooting..."), std::string::npos) << end.console;
}

INSTANTIATE_TEST_SUITE_P(Faults, SupervisorLink,
                         testing::Values(LinkCase{"crc-error:1", 10, false}, LinkCase{"crc-error:1", 40, true}));

} // namespace
