// The power models driven through the control socket: the USB-C source, the battery and the power row,
// with the firmware's power service negotiating in stepped time.
#include "device_session.h"

#include <gtest/gtest.h>

namespace {

// Matches a part of a line, so a test can leave out digits that vary: "battery 40." accepts any
// decimals.
bool has_line(const DeviceAnswer& answer, const std::string& text) {
    for (const std::string& line : answer.lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Joins the result lines and the final text, so that a failed check prints the whole answer.
std::string lines_of(const DeviceAnswer& answer) {
    std::string out;
    for (const std::string& line : answer.lines) out += line + "\n";
    return out + answer.text;
}

// Follows one device through a 9 V contract, three hard resets, a plain Type-C source, a new Power
// Delivery plug and a removed battery. The fallback itself is checked in the console text after
// the device has quit.
TEST(PowerControl, APdChargerNegotiatesNineVoltsAndHardResetsEndInPassiveMode) {
    DeviceSession device({.arguments = {"--usb", "pd 5,9,15", "--battery", "40"}});
    ASSERT_TRUE(device.connected());
    DeviceAnswer nine = device.send("run-until 30 USB PD Mode: 9.000V 3.000A");
    ASSERT_TRUE(nine.ok) << nine.text;
    DeviceAnswer power = device.send("power");
    // The source offers 15 V too, yet the contract is for 9 V. Objects count from 1 in the order
    // of the offer 5, 9, 15, so 9 V is object 2.
    EXPECT_TRUE(has_line(power, "pd contract 9000 mV 3000 mA, object 2")) << lines_of(power);
    EXPECT_TRUE(has_line(power, "input limit 3000 mA")) << lines_of(power);
    EXPECT_TRUE(has_line(power, "VBUS 9000 mV")) << lines_of(power);
    EXPECT_TRUE(has_line(power, "battery 40.")) << lines_of(power);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(device.send("usb hard-reset").ok);
        // Time is stepped, so the firmware handles each reset only while a run command advances
        // it; one second passes before the next reset.
        EXPECT_TRUE(device.send("run 1").ok);
    }
    EXPECT_TRUE(device.send("usb typec 1500").ok);
    DeviceAnswer typec = device.send("run-until 5 USB PD Mode: 5.000V 1.500A");
    EXPECT_TRUE(typec.ok) << typec.text;
    EXPECT_TRUE(device.send("usb pd 5,9").ok);  // a new plug: Power Delivery again
    DeviceAnswer again = device.send("run-until 5 USB PD Mode: 9.000V 3.000A");
    EXPECT_TRUE(again.ok) << again.text;
    EXPECT_TRUE(device.send("battery temp 40").ok);
    EXPECT_TRUE(device.send("battery absent").ok);
    EXPECT_TRUE(device.send("run-until 5 Battery is not present").ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    // The console file is complete once the device has ended, so the order of its messages is
    // checked here.
    size_t fallback = end.console.find("Fallback to passive mode");
    EXPECT_NE(fallback, std::string::npos) << end.console;
    size_t replug = end.console.find("USB PD Mode: 5.000V 1.500A", fallback);
    // Looks just at the text between the fallback and the 5 V 1.5 A line of the Type-C source. The
    // 9 V contracts before and after that stretch are expected and must stay out of the search.
    EXPECT_EQ(end.console.substr(fallback, replug - fallback).find("USB PD Mode: 9.000V"), std::string::npos)
        << "nobody listens until the next plug";
}

// Sends each bad command to one running device and looks for the reason, or the refused word, in
// the error text.
TEST(PowerControl, BadValuesAreRefusedWithTheirReason) {
    DeviceSession device;
    ASSERT_TRUE(device.connected());
    struct Case {
        const char* command;
        const char* error;
    };
    // The hard-reset case relies on the source not being Power Delivery, which holds because no
    // command before it is accepted.
    const Case cases[] = {
        {"usb pd 4,9", "usb pd takes up to 7 voltages from 5 to 20, 5 first"},
        {"usb typec 900", "usb typec takes 500, 1500 or 3000"},
        {"usb hard-reset", "usb hard-reset needs a Power Delivery source"},
        {"battery 101", "101"},
        {"battery temp hot", "hot"},
        {"usb sometimes", "sometimes"},
    };
    for (const Case& c : cases) {
        DeviceAnswer answer = device.send(c.command);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_NE(answer.text.find(c.error), std::string::npos) << c.command << ": " << answer.text;
    }
    // The source still reads Type-C 500 mA without a contract, so the refused 900 mA and 4 V
    // requests changed nothing.
    DeviceAnswer power = device.send("power");
    EXPECT_TRUE(has_line(power, "usb typec 500 mA")) << lines_of(power);
    EXPECT_TRUE(has_line(power, "pd no contract")) << lines_of(power);
    device.quit();
}

TEST(PowerControl, BootWithTheOptionsLogsTheChargerAndTheBattery) {
    // Runs three seconds of virtual time to the end without a session; the checks need just the
    // exit status and the console.
    DeviceRun run = device_run({"--time", "virtual", "--run-for", "3", "--state", device_booted_state_dir(), "--usb",
                                "silent", "--battery", "60"});
    ASSERT_EQ(run.exit_status, 0) << run.closing;
    for (const char* text :
         {"Charger is ready", "Battery is present", "Initializing USB PD", "USB PD Mode: 5.000V 3.000A"}) {
        EXPECT_NE(run.console.find(text), std::string::npos) << text << "\n" << run.console;
    }
    // A bad option value ends the program with status 2 and its reason on standard error.
    DeviceRun bad = device_run({"--usb", "pd 3"});
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_NE(bad.closing.find("--usb pd takes"), std::string::npos) << bad.closing;
}

}  // namespace
