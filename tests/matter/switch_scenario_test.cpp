// The Matter switch on the whole device, through the control socket in stepped time: the smart-home
// controller of the co-processor model turns the switch, the timer follows it and turns it back, and
// the "matter" command's own shell runs in the shell rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_session.h"

namespace {

size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::vector<std::string> controller_log(DeviceSession& device) { return device.send("controller log").lines; }

// A booted device whose Matter stack is up and whose desktop has left the power-on application.
void boot(DeviceSession& device, const std::string& desktop_app = "Starting Nolt") {
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run-until 10 Switch state: OFF").ok);
    ASSERT_TRUE(device.send("run-until 30 " + desktop_app).ok);
    ASSERT_TRUE(device.send("run 1").ok);
}

TEST(MatterSwitch, TheControllerStartsAndStopsTheTimerAndWorkPeriodsTurnTheSwitch) {
    // The switch on the apps position: the applications menu, not the timer, runs when the controller turns
    // it on.
    DeviceSession device({.arguments = {"--switch", "apps"}});
    boot(device, "Starting AppsMenu");
    ASSERT_TRUE(device.send("controller on").ok);
    EXPECT_TRUE(device.send("run-until 10 Starting Nolt").ok);
    EXPECT_TRUE(device.send("run-until 10 State change: Idle -> Work").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    // The timer's Work state asks for On, which the switch has already: nothing is sent back.
    EXPECT_EQ(count_lines(controller_log(device), "SwitchState ON"), 0u);

    // The Work period ends (20 minutes of profile 0): the timer turns the switch off.
    ASSERT_TRUE(device.send("run-until 1300 State change: Work -> Rest").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    EXPECT_EQ(count_lines(controller_log(device), "SwitchState OFF"), 1u);
    // Switched on in the waiting rest with nothing elapsed: the rest runs, the switch goes back off.
    ASSERT_TRUE(device.send("controller on").ok);
    EXPECT_TRUE(device.send("run-until 2 Resumed").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    EXPECT_EQ(count_lines(controller_log(device), "SwitchState OFF"), 2u);
    // The next Work period waits (profile 0 does not start periods by itself); started on the device,
    // it runs and the timer turns the switch on by itself.
    EXPECT_TRUE(device.send("run-until 400 State change: Rest -> Work").ok);
    ASSERT_TRUE(device.send("run 6").ok);  // the progress page, then the next period's
    ASSERT_TRUE(device.send("click start").ok);
    EXPECT_TRUE(device.send("run-until 2 Resumed").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    EXPECT_EQ(count_lines(controller_log(device), "SwitchState ON"), 1u);

    // Switched off: the run stops and the timer application is asked to leave.
    ASSERT_TRUE(device.send("controller off").ok);
    EXPECT_TRUE(device.send("run-until 10 Stopped").ok);
    EXPECT_TRUE(device.send("run-until 10 Application stopped").ok);
}

TEST(MatterSwitch, StartupModeOnIsReportedAfterAResetAndRecordedWithoutStartingTheTimer) {
    DeviceSession device;
    boot(device);
    EXPECT_TRUE(device.send("shell matter").ok);
    EXPECT_TRUE(device.send("shell startup ON").ok);
    EXPECT_TRUE(device.send("shell exit").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    EXPECT_TRUE(has_line(controller_log(device), "SwitchStartupMode on"));

    ASSERT_TRUE(device.send("reset").ok);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    EXPECT_TRUE(device.send("run-until 10 Switch state: ON").ok);
    ASSERT_TRUE(device.send("run 5").ok);
    DeviceAnswer idle = device.send("run-until 1 State change: Idle -> Work");
    EXPECT_FALSE(idle.ok) << "the first report after start-up started the timer";
    // A later change to off and back on is obeyed.
    ASSERT_TRUE(device.send("controller off").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    ASSERT_TRUE(device.send("controller on").ok);
    EXPECT_TRUE(device.send("run-until 10 State change: Idle -> Work").ok);
}

TEST(MatterSwitch, AlternatingControllerAndTimerEndWithoutADeadlock) {
    DeviceSession device;
    boot(device);
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(device.send(i % 2 ? "controller off" : "controller on").ok) << i;
        // Less than the link's round trip at times, so reports and the timer's own sets cross.
        ASSERT_TRUE(device.send(i % 3 ? "run 0.001" : "run 0.3").ok) << i;
    }
    ASSERT_TRUE(device.send("run 12").ok);
    // The timer still answers: its shell command reads its state through a blocking request.
    ASSERT_TRUE(device.send("controller on").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    DeviceAnswer shell = device.send("shell matter");
    EXPECT_TRUE(shell.ok) << shell.text;
    EXPECT_TRUE(device.send("shell exit").ok);
    DeviceAnswer uptime = device.send("shell uptime");
    EXPECT_TRUE(uptime.ok) << uptime.text;
    ASSERT_TRUE(device.send("controller off").ok);
    EXPECT_TRUE(device.send("run-until 10 Stopped").ok);
}

// The command's shell in the shell rows; the same flow waits for the command line over TCP.
TEST(MatterCommand, BannerSwitchCommissioningFabricsAndDeclarations) {
    DeviceSession device;
    boot(device);
    DeviceAnswer banner = device.send("shell matter");
    ASSERT_TRUE(banner.ok) << banner.text;
    EXPECT_TRUE(has_line(banner.lines, "Matter"));
    EXPECT_TRUE(has_line(banner.lines, "  Switch: OFF"));

    EXPECT_TRUE(device.send("shell switch on").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    DeviceAnswer comm = device.send("shell comm");
    ASSERT_TRUE(comm.ok);
    EXPECT_TRUE(has_line(comm.lines, "[matter] Switch: ON")) << "the notification of the switch";
    EXPECT_TRUE(has_line(comm.lines, "Manual pairing code : "));
    EXPECT_TRUE(has_line(comm.lines, "QR code payload     : MT:"));
    EXPECT_TRUE(has_line(comm.lines, "Ready to pair for   : 900 seconds"));

    ASSERT_TRUE(device.send("controller commission ok").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    DeviceAnswer fabrics = device.send("shell fabrics");
    EXPECT_TRUE(has_line(fabrics.lines, "[matter] Commissioning status: started"))
        << testing::PrintToString(fabrics.lines);
    EXPECT_TRUE(has_line(fabrics.lines, "[matter] Commissioning status: complete"));
    EXPECT_TRUE(has_line(fabrics.lines, "device is commissioned to 1 fabrics"));
    // The window is closed by the commissioning.
    EXPECT_EQ(device.send("controller commission ok").text, "no commissioning window is open");

    DeviceAnswer cd = device.send("shell cd development");
    EXPECT_TRUE(has_line(cd.lines, "Done. Please do a manual hardware reset of both chips."));
    DeviceAnswer usage = device.send("shell cd dev");
    // The selection is read at the service's next start.
    EXPECT_TRUE(has_line(usage.lines, "configured CD : (not set)"));
    EXPECT_TRUE(has_line(usage.lines, "effective  CD : production"));
    EXPECT_TRUE(has_line(usage.lines, "development:\tfor in-house development and testing"));

    ASSERT_TRUE(device.send("controller silent on").ok);
    DeviceAnswer silent = device.send("shell comm");
    EXPECT_TRUE(has_line(silent.lines, "failed to enable commissioning"));
    EXPECT_TRUE(device.send("shell exit").ok);

    // The declaration the stack was started with, as on the card.
    std::vector<std::string> log = controller_log(device);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().rfind("Initialization hw 4 code 4.F1.B0.C0 cd 312 bytes sha256 ", 0), 0u) << log.front();
    DeviceRun end = device.quit();
    EXPECT_EQ(device_card_file(device.state_dir(), "/apps_data/matter/cd_selection.txt"), "dev");
    std::string production = device_card_file(device.state_dir(), "/apps_assets/matter/cd-production.der");
    EXPECT_EQ(production.size(), 312u);
}

TEST(MatterCommand, ArgumentsOfSwitchStartupAndCd) {
    DeviceSession device;
    boot(device);
    ASSERT_TRUE(device.send("shell matter").ok);
    struct Case {
        std::string line;
        std::string shows;  // "" when the line prints nothing
    };
    const Case cases[] = {
        {"switch ON", ""},
        {"switch on", ""},
        {"switch", "Usage: switch <state>"},
        {"switch maybe", "  state: on|off"},
        {"startup Toggle", ""},
        {"startup", "Usage: startup <mode>"},
        {"startup sometimes", "  mode: off|on|toggle|last"},
        {"cd  development", "configured CD : (not set)"},
        {"cd Development", "configured CD : (not set)"},
        {"cd", "available CDs:"},
    };
    for (const Case& c : cases) {
        DeviceAnswer answer = device.send("shell " + c.line);
        ASSERT_TRUE(answer.ok) << c.line;
        if (c.shows.empty()) {
            EXPECT_FALSE(has_line(answer.lines, "Usage")) << c.line;
        } else {
            EXPECT_TRUE(has_line(answer.lines, c.shows)) << c.line;
        }
    }
    EXPECT_TRUE(device.send("shell exit").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    std::vector<std::string> log = controller_log(device);
    EXPECT_GE(count_lines(log, "SwitchState ON"), 1u) << "switch ON sets it";
    EXPECT_TRUE(has_line(log, "SwitchStartupMode toggle"));
}

}  // namespace
