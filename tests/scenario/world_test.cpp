// The world outside the chip keeps its state through a reset of the chip, as on a desk, and through a
// new device's first restart whenever it was given: the switch, the light, the battery, what is
// plugged into USB, the computer gone from the cable, the access points, the names the Wi-Fi network
// resolves, the co-processor's faults and the card's armed faults. And keys given at one instant all
// reach the firmware, in order and at a hand's pace.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string joined(const DeviceAnswer& answer) {
    std::string text;
    for (const std::string& line : answer.lines) text += line + "\n";
    return text + answer.text;
}

void send_ok(DeviceSession& device, const std::string& line) {
    const DeviceAnswer answer = device.send(line);
    ASSERT_TRUE(answer.ok) << line << ": " << joined(answer);
}

// The battery's charge in the power row ("battery 35.0 %, ...").
double battery_charge(DeviceSession& device) {
    const DeviceAnswer power = device.send("power");
    EXPECT_FALSE(power.lines.empty());
    double percent = -1;
    if (!power.lines.empty()) std::sscanf(power.lines[0].c_str(), "battery %lf %%", &percent);
    return percent;
}

struct ResetWay {
    const char* name;
    const char* row;
};

class WorldThroughReset : public ::testing::TestWithParam<ResetWay> {};

TEST_P(WorldThroughReset, KeepsSwitchLightBatteryUsbAndNetworks) {
    DeviceSession device;
    ASSERT_TRUE(device.connected());
    send_ok(device, "run-until 60 Data ready");
    for (const char* line : {"switch apps", "lux 300", "battery 35", "battery temp 31", "usb pd 5,9",
                             "wifi ap add Home wpa2 secretpass -60 11", "wifi ap add Cafe open", "wifi ap lost Cafe",
                             "wifi dns add updates.example"}) {
        send_ok(device, line);
    }
    send_ok(device, "run 3");
    const double before = battery_charge(device);
    device.send(GetParam().row);  // a reboot from the shell ends its command with the reset
    send_ok(device, "run-until 60 Starting AppsMenu");  // the switch's application, not the timer
    EXPECT_EQ(device.send("lux").text, "300");
    const DeviceAnswer power = device.send("power");
    ASSERT_GE(power.lines.size(), 2u) << joined(power);
    EXPECT_TRUE(contains(power.lines[0], " mA, 31.0 C")) << power.lines[0];
    EXPECT_EQ(power.lines[1].rfind("usb pd 5000 mV 3000 mA, 9000 mV 3000 mA;", 0), 0u) << power.lines[1];
    const double after = battery_charge(device);
    // Charging under the PD source meanwhile, at most a little.
    EXPECT_GE(after, before - 0.05);
    EXPECT_LE(after, before + 2.0);
    const std::string aps = joined(device.send("wifi ap list"));
    EXPECT_TRUE(contains(aps, "Home wpa2 -60 11\n")) << aps;
    EXPECT_TRUE(contains(aps, "Cafe open -50 6 lost\n")) << aps;
    EXPECT_TRUE(contains(joined(device.send("wifi dns list")), "updates.example"));
    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_TRUE(contains(end.closing, "reset: restarting the firmware")) << end.closing;
}

INSTANTIATE_TEST_SUITE_P(Ways, WorldThroughReset,
                         ::testing::Values(ResetWay{"ResetRow", "reset"},
                                           ResetWay{"FirmwareReboot", "shell power reboot"}),
                         [](const ::testing::TestParamInfo<ResetWay>& info) { return std::string(info.param.name); });

struct UsbSource {
    const char* name;
    const char* row;
    const char* shown;  // the start of power's USB line
};

class WorldThroughFirstRestart : public ::testing::TestWithParam<UsbSource> {};

// A factory-new device restarts once at its first boot: what the world rows said at time 0, before it
// ran at all, comes through that restart. The charger, given at time 0, was lost in its replug second.
TEST_P(WorldThroughFirstRestart, TakesTheRowsGivenAtTimeZero) {
    DeviceSession device({.booted_before = false});
    ASSERT_TRUE(device.connected());
    for (const std::string line : {"switch apps", "lux 300", "battery 37", "battery temp 31", GetParam().row,
                                   "usb data off", "wifi ap add Home wpa2 secretpass -60 11", "wifi ap add Cafe open",
                                   "wifi ap lost Cafe", "wifi ap add Lab wpa2 labpass", "wifi ap nodhcp Lab",
                                   "wifi dns add updates.example", "coproc fault bl-nak", "coproc fault bl-silent:menu"}) {
        send_ok(device, line);
    }
    send_ok(device, "run-until 60 Starting Power On");  // the second boot's
    send_ok(device, "run 5");
    EXPECT_EQ(device.send("lux").text, "300");
    const DeviceAnswer power = device.send("power");
    ASSERT_GE(power.lines.size(), 2u) << joined(power);
    EXPECT_TRUE(contains(power.lines[0], " mA, 31.0 C")) << power.lines[0];
    EXPECT_EQ(power.lines[1].rfind(GetParam().shown, 0), 0u) << power.lines[1];
    EXPECT_NEAR(battery_charge(device), 37.0, 1.0);
    EXPECT_EQ(device.send("usb lease").text, "the computer has no lease");  // it went away and stays away
    const std::string aps = joined(device.send("wifi ap list"));
    EXPECT_TRUE(contains(aps, "Home wpa2 -60 11\n")) << aps;
    EXPECT_TRUE(contains(aps, "Cafe open -50 6 lost\n")) << aps;
    EXPECT_TRUE(contains(aps, "Lab wpa2 -50 6 nodhcp\n")) << aps;
    EXPECT_TRUE(contains(joined(device.send("wifi dns list")), "updates.example"));
    EXPECT_TRUE(contains(joined(device.send("coproc bootloader")), "faults bl-silent:menu bl-nak\n"));
    send_ok(device, "click ok");  // the welcome ends: the switch's application, not the timer
    send_ok(device, "run-until 10 Starting AppsMenu");
    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_TRUE(contains(end.closing, "reset: restarting the firmware")) << end.closing;
}

INSTANTIATE_TEST_SUITE_P(
    UsbSources, WorldThroughFirstRestart,
    ::testing::Values(UsbSource{"Pd", "usb pd 5,9,15", "usb pd 5000 mV 3000 mA, 9000 mV 3000 mA, 15000 mV 3000 mA;"},
                      UsbSource{"Pps", "usb pps", "usb pd 5000 mV 3000 mA, PPS 3300-11000 mV 3000 mA;"},
                      UsbSource{"TypeC", "usb typec 1500", "usb typec 1500 mA;"},
                      UsbSource{"Silent", "usb silent", "usb silent (never answers Power Delivery);"},
                      UsbSource{"None", "usb none", "usb none;"}),
    [](const ::testing::TestParamInfo<UsbSource>& info) { return std::string(info.param.name); });

// A start-up fault set while the link is up acts at the next start; none clears every fault, one of
// the command line too, for the starts after it.
TEST(World, CoprocStartUpFaultsActAtTheResetAndNoneClearsThemAll) {
    {
        DeviceSession device;
        send_ok(device, "run-until 60 Data ready");
        send_ok(device, "coproc fault no-presence");
        send_ok(device, "reset");
        send_ok(device, "run-until 60 No presence signal from the other side");
        send_ok(device, "coproc fault none");
        send_ok(device, "reset");
        send_ok(device, "run-until 60 Data ready");
        EXPECT_EQ(device.quit().exit_status, 0);
    }
    DeviceSession device({.arguments = {"--coproc-fault", "no-presence"}});
    send_ok(device, "run-until 60 No presence signal from the other side");
    send_ok(device, "coproc fault none");
    send_ok(device, "reset");
    send_ok(device, "run-until 60 Data ready");
    EXPECT_EQ(device.quit().exit_status, 0);
}

// A power cut armed before a reset strikes at the first write after it: nothing of that write lands.
TEST(World, ACardFaultArmedBeforeAResetActsAfterIt) {
    DeviceSession device;
    send_ok(device, "run-until 60 Startup complete");
    send_ok(device, "card fault power-cut 0");
    send_ok(device, "reset");
    send_ok(device, "run-until 60 Startup complete");
    const DeviceAnswer made = device.send("shell storage mkdir /ext/after_reset");
    EXPECT_TRUE(contains(joined(made), "Storage error")) << joined(made);
    const DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_TRUE(contains(end.console, "sdmmc_write_blocks_dma") || contains(end.console, "DMA operation"))
        << end.console;
    const std::string listed = card_partition_read_file(device.state_dir(), 1, "/after_reset");
    EXPECT_EQ(listed, "");
    EXPECT_NE(std::system(("MTOOLS_SKIP_CHECK=1 mdir -b -i " + card_drive(device.state_dir()) +
                           " ::/after_reset >/dev/null 2>&1")
                              .c_str()),
              0)
        << "the folder landed on the card";
}

// The input records the co-processor put on the link at or after from_s, each with its time in
// microseconds after the one before (the intercom trace: "S.UUUUUU cp>fw chan=0 size=4 ... data=D").
struct Record {
    std::string data;
    long gap_us;
};

std::vector<Record> input_records(const std::string& trace, double from_s) {
    std::vector<Record> records;
    std::istringstream lines(trace);
    std::string line;
    long last_us = -1;
    while (std::getline(lines, line)) {
        if (!contains(line, " cp>fw chan=0 size=4 ")) continue;
        long seconds = 0, micros = 0;
        char data[9] = {};
        if (std::sscanf(line.c_str(), "%ld.%ld", &seconds, &micros) != 2) continue;
        if (std::sscanf(line.c_str() + line.find(" data=") + 6, "%8[0-9A-F]", data) != 1) continue;
        const long us = seconds * 1000000 + micros;
        if (us < static_cast<long>(from_s * 1e6)) continue;
        records.push_back({data, last_us < 0 ? 0 : us - last_us});
        last_us = us;
    }
    return records;
}

// Rows given at one simulated instant (a script's lines at one time): every encoder step and click
// reaches the firmware's input events, in order, at a hand's pace: each record 50 ms after the one
// before, a click's release when its hold ends, and a click held for less than that pace released only
// at the pace.
TEST(Keys, AllGivenAtOneInstantArriveInOrderAtAHandsPace) {
    const std::string script = device_temp_path("keys_at_once.txt");
    const std::string trace = device_temp_path("keys_at_once_trace.txt");
    {
        std::ofstream out(script);
        for (int i = 0; i < 5; i++) out << "20 encoder 1\n";
        out << "20 encoder 5\n";
        out << "20 click back 20\n";
        out << "20 encoder -1\n";
        for (int i = 0; i < 3; i++) out << "20 click ok\n";
    }
    DeviceSession device({.arguments = {"--script", script, "--intercom-trace", trace}});
    send_ok(device, "run-until 15 Startup complete");
    const DeviceAnswer dump = device.send("shell-for 25 input dump");
    std::vector<std::string> shorts;
    for (const std::string& line : dump.lines) {
        // The switch's first report may come while the dump runs: only the encoder's and the buttons' keys.
        if (contains(line, "type: InputTypeShort") && !contains(line, "InputKeyNolt")) {
            shorts.push_back(line.substr(0, line.find(" type:")));
        }
    }
    std::vector<std::string> expected(10, "key: InputKeyUp");
    expected.push_back("key: InputKeyBack");
    expected.push_back("key: InputKeyDown");
    expected.insert(expected.end(), 3, "key: InputKeyOk");
    EXPECT_EQ(shorts, expected) << joined(dump);
    EXPECT_EQ(device.quit().exit_status, 0);

    // Records: button (0) press 0000 and release 0001, encoder (2) one step up 0100 or down FFFF, each
    // with the time in ms since the one before on the wire: the pace, or a longer hold. A record may
    // wait for a frame already on the wire (under 1 ms: 1,099 frames a second), and the hand's alarm
    // comes a little late, so each gap lies within 1 ms below and 2 ms above.
    std::vector<std::pair<std::string, long>> expected_records(10, {"02000100", 50});
    expected_records.front().second = 0;
    expected_records.push_back({"00000100", 50});  // back, held 20 ms
    expected_records.push_back({"00000101", 50});  // its release at the pace
    expected_records.push_back({"0200FFFF", 50});
    for (int i = 0; i < 3; i++) {
        expected_records.push_back({"00000000", 50});   // a press of ok also waits for its last release
        expected_records.push_back({"00000001", 100});  // held 100 ms
    }
    const std::vector<Record> records = input_records(device_read_file(trace), 20.0);
    ASSERT_EQ(records.size(), expected_records.size());
    for (size_t i = 0; i < records.size(); i++) {
        EXPECT_EQ(records[i].data, expected_records[i].first) << "record " << i;
        EXPECT_GE(records[i].gap_us, expected_records[i].second * 1000 - 1000) << "record " << i;
        EXPECT_LE(records[i].gap_us, expected_records[i].second * 1000 + 2000) << "record " << i;
    }
}

}  // namespace
