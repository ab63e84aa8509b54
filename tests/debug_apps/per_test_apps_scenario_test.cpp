// The radio packet-error-rate tests on the whole device in stepped time, through the control socket:
// the keys as a person gives them, the lines the co-processor's shell received (`coproc per log`), the
// counters it reports (`coproc per set`) and how it answers (`coproc per mode`), the back display read
// as texts and the console.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "device_session.h"
#include "png_file.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

using Lines = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

const Lines kBleStart = {"ble_per_test", "channel 0",    "phy_rate 1", "payload_len 32", "payload_type 0", "mode 0",
                         "hopping 0",    "tx_power 127", "tx"};
const Lines kWifiStart = {"wifi_rf_test", "set_power 127", "set_rate 6", "set_channel 1", "set_mode burst", "tx_start"};

Lines join(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The device started at the timer ("nolt"), the test opened through the loader.
struct PerDevice {
    DeviceSession device{DeviceSessionOptions{.arguments = {"--switch", "nolt"}}};
    ScreenFont font = screen_font("nolt_regular_9");

    explicit PerDevice(const std::string& name) {
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(device.send("run-until 10 Starting Nolt").ok);
        EXPECT_TRUE(device.send("run 2").ok);
        EXPECT_TRUE(device.send("shell loader open \"" + name + "\"").ok);
        EXPECT_TRUE(device.send("run-until 5 Starting " + name).ok);
        EXPECT_TRUE(device.send("run 1").ok);
    }

    void send(const std::string& command, double seconds = 0.3) {
        EXPECT_TRUE(device.send(command).ok) << command;
        EXPECT_TRUE(device.send("run " + std::to_string(seconds)).ok);
    }
    void run(double seconds) { EXPECT_TRUE(device.send("run " + std::to_string(seconds)).ok); }
    void until(double seconds, const std::string& text) {
        EXPECT_TRUE(device.send("run-until " + std::to_string(seconds) + " " + text).ok) << text;
    }
    Lines log() { return device.send("coproc per log").lines; }
    // The lab test image on the front: its colour bars, nine columns each, read clear of its ring.
    void expect_front_test_image() {
        uint32_t w = 0, h = 0;
        const std::vector<uint8_t> rgb = png_file_read(device_snap_file(device, "front"), PNG_FORMAT_RGB, &w, &h);
        ASSERT_EQ(w, 72u);
        ASSERT_EQ(h, 16u);
        auto lit = [&](uint32_t bar) {
            const uint8_t* p = &rgb[(8 * w + 9 * bar + 4) * 3];
            return std::array<bool, 3>{p[0] > 0, p[1] > 0, p[2] > 0};
        };
        EXPECT_EQ(lit(0), (std::array<bool, 3>{true, true, true})) << "white";
        EXPECT_EQ(lit(5), (std::array<bool, 3>{true, false, false})) << "red";
        EXPECT_EQ(lit(6), (std::array<bool, 3>{false, false, true})) << "blue";
        EXPECT_EQ(lit(7), (std::array<bool, 3>{false, false, false})) << "black";
    }
    Screen back() { return screen_read(device_snap_file(device, "back")); }
};

// A Long Start with the defaults while the co-processor reports RSSI and TX_DONES: the lines it
// received, then the back after two reports a second apart (the counters shown).
Screen ble_start_with_the_defaults(PerDevice& d, int rssi, int tx_dones) {
    d.send("coproc per set rssi " + std::to_string(rssi), 0);
    d.send("coproc per set tx_dones " + std::to_string(tx_dones), 0);
    d.send("coproc per set crc_fail_cnt 0", 0);
    d.send("hold start 1000", 0);
    d.until(3, "Init test");
    d.run(0.5);
    EXPECT_EQ(d.log(), kBleStart);
    d.run(2.2);
    Screen back = d.back();
    EXPECT_TRUE(screen_shows(back, d.font, "Rssi " + std::to_string(rssi)));
    EXPECT_TRUE(screen_shows(back, d.font, "TxDones " + std::to_string(2 * tx_dones)) ||
                screen_shows(back, d.font, "TxDones " + std::to_string(3 * tx_dones)));
    return back;
}

TEST(BlePerTest, SendsTheDefaultsShowsTheCountersStopsAndRebootsAtExit) {
    PerDevice d("Ble PER Test");
    EXPECT_TRUE(screen_shows(d.back(), d.font, "BlePerTest"));
    d.expect_front_test_image();
    EXPECT_TRUE(screen_shows(d.back(), d.font, "Hopping"));
    Screen back = ble_start_with_the_defaults(d, -55, 7);
    EXPECT_TRUE(screen_shows(back, d.font, "CrcFallCnt 0"));
    EXPECT_FALSE(screen_shows(back, d.font, "Hopping")) << "the list is hidden while a run is on";

    d.send("hold start 1000", 2);
    EXPECT_EQ(d.log(), join(kBleStart, {"stop"}));
    EXPECT_TRUE(screen_shows(d.back(), d.font, "Hopping"));

    // The program stays open: the next start sends the settings only.
    d.send("hold start 1000", 0);
    d.until(3, "Start test");
    d.run(0.5);
    const Lines again(kBleStart.begin() + 1, kBleStart.end());
    EXPECT_EQ(d.log(), join(join(kBleStart, {"stop"}), again));

    d.send("click back", 2);  // stops the run
    d.send("click back", 0);  // leaves
    d.until(3, "End APP");    // the reboot follows
    // Leaving stops the program once more before it ends it.
    EXPECT_EQ(d.log(), join(join(join(kBleStart, {"stop"}), again), {"stop", "stop", "exit"}));
    d.run(3);
    const DeviceRun end = d.device.quit();
    EXPECT_EQ(count(end.closing, "reset: restarting the firmware"), 1u) << end.closing;
}

TEST(WifiPerTest, EachStopEndsTheProgramAndLeavingDoesNotReboot) {
    PerDevice d("WiFi PER Test");
    EXPECT_TRUE(screen_shows(d.back(), d.font, "WifiPerTest"));
    d.expect_front_test_image();
    d.send("coproc per set rssi -61", 0);
    d.send("hold start 1000", 0);
    d.until(3, "Init test");
    d.run(1.5);
    EXPECT_EQ(d.log(), kWifiStart);
    EXPECT_TRUE(screen_shows(d.back(), d.font, "Rssi -61"));

    d.send("hold start 1000", 3);
    EXPECT_EQ(d.log(), join(kWifiStart, {"tx_stop", "exit"}));
    d.send("hold start 1000", 0);
    d.until(3, "Init test");
    d.send("click back", 3);
    EXPECT_EQ(d.log(), join(join(kWifiStart, {"tx_stop", "exit"}), join(kWifiStart, {"tx_stop", "exit"})));
    d.send("click back", 2);
    const DeviceRun end = d.device.quit();
    EXPECT_TRUE(has(end.console, "Exit test")) << end.console;
    EXPECT_EQ(count(end.closing, "reset: restarting the firmware"), 0u) << end.closing;
}

// A co-processor that gives no confirmed start within 5 s fails the init; the test is back in Stop and
// the next start, with a co-processor that answers, starts cleanly.
TEST(BlePerTest, AnUnconfirmedStartFailsTheInitAndTheNextStartIsClean) {
    PerDevice d("Ble PER Test");
    Lines expected;
    for (const char* mode : {"silent", "refuse", "late"}) {
        d.send(std::string("coproc per mode ") + mode, 0);
        d.send("hold start 1000", 0);
        d.until(7, "Init test failed");
        d.until(2, "End APP");
        d.run(1);
        EXPECT_TRUE(screen_shows(d.back(), d.font, "Hopping")) << mode;
        expected = join(expected, {"ble_per_test", "stop", "exit"});
        EXPECT_EQ(d.log(), expected) << mode;
    }
    d.send("coproc per mode normal", 0);
    d.send("hold start 1000", 0);
    d.until(3, "Init test");
    d.run(0.5);
    EXPECT_EQ(d.log(), join(expected, kBleStart));
    d.run(1.2);
    EXPECT_TRUE(screen_shows(d.back(), d.font, "Rssi -40"));
}

// A co-processor that wraps every line in colour sequences: each ESC ends a line, so the start is
// confirmed and the counters count as with plain lines.
TEST(BlePerTest, LinesInColourSequencesGiveTheSameStartAndCounters) {
    PerDevice d("Ble PER Test");
    d.send("coproc per mode esc", 0);
    ble_start_with_the_defaults(d, -47, 5);
    const DeviceRun end = d.device.quit();
    EXPECT_FALSE(has(end.console, "Init test failed")) << end.console;
}

// The switch moved while a run is on: the loader ends the test, which still ends its client.
TEST(BlePerTest, TheSwitchEndingARunningTestEndsTheProgram) {
    PerDevice d("Ble PER Test");
    d.send("hold start 1000", 0);
    d.until(3, "Init test");
    d.send("switch status", 0);
    d.until(5, "End APP");
    EXPECT_EQ(d.log(), join(kBleStart, {"stop", "exit"}));
    d.run(3);
    const DeviceRun end = d.device.quit();
    EXPECT_FALSE(has(end.console, "AddressSanitizer")) << end.console;
}

}  // namespace
