// The command line over TCP end to end, in real time: the whole device with the USB cable's and the
// Wi-Fi network's forwards of port 23, a client on the host's loopback typing as a person would, and
// the access file written onto the card with mtools between two runs.
#include <card_image.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <loopback.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

void write_access(const std::string& state_dir, const std::string& json) {
    ASSERT_TRUE(card_write_file(state_dir, "/apps_data/web_server/access.json", json));
}

struct Ports {
    uint16_t usb = free_port();
    uint16_t wifi = free_port();
};

// The device with both forwards of port 23, joined to the Wi-Fi network, the USB one listening.
std::unique_ptr<DeviceSession> start(const std::string& dir, const Ports& ports) {
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time",    "real",
                         "--wifi-ap", "testnet,wpa2,s3cret-pass",
                         "--forward", "usb:23=" + std::to_string(ports.usb),
                         "--forward", "wifi:23=" + std::to_string(ports.wifi)};
    auto device = std::make_unique<DeviceSession>(options);
    if (!device->connected()) return nullptr;
    if (!device->send("run-until 90 IPv4 address:").ok) return nullptr;
    for (int i = 0; i < 150 && !contains(device->send("forwards").lines[0], "listening"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return device;
}

std::string booted_with_wifi() {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(card_write_file(dir, "/apps_data/wifi/settings.json",
               R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
               R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})"));
    return dir;
}

TEST(CliSocketEndToEnd, UsbSessionAndWifiShellInModeOne) {
    std::string dir = booted_with_wifi();
    write_access(dir, R"({"access_mode": 1})");
    Ports ports;
    auto device = start(dir, ports);
    ASSERT_TRUE(device);

    LoopbackClient usb(ports.usb);
    ASSERT_TRUE(usb.connected());
    std::string banner = usb.read_until("\r\n>: ");
    EXPECT_TRUE(contains(banner, "Command Line Interface!\r\n")) << banner;
    EXPECT_TRUE(contains(banner, "Firmware version: ")) << banner;
    EXPECT_FALSE(contains(banner, "Access key")) << banner;

    std::string help = usb.command("help");
    for (const char* name : {"netstat", "date", "timezone", "fetch", "storage"})
        EXPECT_TRUE(contains(help, name)) << name << "\n" << help;

    // This very connection, seen from the device, and the listener.
    std::string netstat = usb.command("netstat");
    EXPECT_TRUE(std::regex_search(netstat, std::regex(R"(10\.0\.4\.20:23 +10\.0\.4\.\d+:\d+ +ESTABLISHED)")))
        << netstat;
    EXPECT_TRUE(std::regex_search(netstat, std::regex(R"(\*:23 +\*:\* +LISTEN)"))) << netstat;

    EXPECT_TRUE(std::regex_search(usb.command("date"), std::regex(R"(\d{4}-\d\d-\d\d)")));
    EXPECT_TRUE(contains(usb.command("timezone Europe/Berlin"), "Timezone set OK, new timezone: Europe/Berlin"));
    EXPECT_TRUE(contains(usb.command("timezone"), "Europe/Berlin"));

    // 20 KiB pasted at once: 400 short lines, every answer whole and in order.
    std::string paste;
    for (int i = 0; i < 400; i++) {
        char line[64];
        std::snprintf(line, sizeof(line), "echo line%03d-abcdefghijklmnopqrstuvwxyz0123456789\r\n", i);
        paste += line;
    }
    ASSERT_GE(paste.size(), 20000u);
    usb.send(paste);
    std::string echoed = usb.read_until("\r\nline399-abcdefghijklmnopqrstuvwxyz0123456789\r\n", 30);
    echoed += usb.read_until(">: ");
    size_t at = 0;
    for (int i = 0; i < 400; i++) {
        char answer[64];
        std::snprintf(answer, sizeof(answer), "\r\nline%03d-abcdefghijklmnopqrstuvwxyz0123456789\r\n", i);
        size_t found = echoed.find(answer, at);
        ASSERT_NE(found, std::string::npos) << "answer " << i << " missing or out of order";
        at = found + 1;
    }

    // Through the Wi-Fi forward, mode 1 gives the shell too.
    LoopbackClient wifi(ports.wifi);
    std::string wifi_banner = wifi.read_until("\r\n>: ");
    EXPECT_TRUE(contains(wifi_banner, "Firmware version: ")) << wifi_banner;
    EXPECT_FALSE(contains(wifi_banner, "Access key")) << wifi_banner;
    wifi.send("exit\r\n");
    wifi.read_until("never", 10);
    EXPECT_TRUE(wifi.closed());

    // "exit" closes from the device's side.
    usb.send("exit\r\n");
    usb.read_until("never", 10);
    EXPECT_TRUE(usb.closed());
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(CliSocketEndToEnd, WifiKeyPromptInModeTwoUsbWithout) {
    std::string dir = booted_with_wifi();
    write_access(dir, R"({"access_mode": 2, "access_key": "482913"})");
    Ports ports;
    auto device = start(dir, ports);
    ASSERT_TRUE(device);

    LoopbackClient usb(ports.usb);
    std::string banner = usb.read_until("\r\n>: ");
    EXPECT_TRUE(contains(banner, "Firmware version: ")) << banner;
    EXPECT_FALSE(contains(banner, "Access key")) << banner;

    LoopbackClient right(ports.wifi);
    EXPECT_EQ(right.read_until("Access key: "), "Access key: ");
    right.send("482913\r\n");
    EXPECT_TRUE(contains(right.read_until("\r\n>: "), "Firmware version: "));

    LoopbackClient wrong(ports.wifi);
    EXPECT_EQ(wrong.read_until("Access key: "), "Access key: ");
    wrong.send("4829130\r\n");
    EXPECT_EQ(wrong.read_until("never", 10), "Access denied\r\n");
    EXPECT_TRUE(wrong.closed());
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// The "Free heap size: N" of a `free`, or 0.
size_t free_heap(LoopbackClient& client) {
    std::smatch m;
    std::string out = client.command("free");
    return std::regex_search(out, m, std::regex(R"(Free heap size: (\d+))")) ? std::stoul(m[1]) : 0;
}

// 200 connect/disconnect cycles leave no less `free` than before; then a session whose reader stops during
// `log debug` holds nothing up: more cycles go on and their debug lines reach the console, and closing
// the stalled session ends `log`.
TEST(CliSocketEndToEnd, AStalledLogReaderAndTwoHundredCyclesThroughTheForward) {
    std::string dir = booted_with_wifi();
    Ports ports;
    auto device = start(dir, ports);
    ASSERT_TRUE(device);

    LoopbackClient watch(ports.usb);
    watch.read_until("\r\n>: ");
    auto cycle = [&] {
        LoopbackClient peer(ports.usb);
        peer.read_until("\r\n>: ");
    };
    cycle();  // the stack's and the shell's lazily made parts
    // In real time the device's own start-up work settles first (the Wi-Fi join, the time request).
    size_t before = 0;
    for (int i = 0; i < 50; i++) {
        size_t now = free_heap(watch);
        if (now == before) break;
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 200; i++) cycle();
    // A leak leaves less free; more is start-up work that ended late on a loaded host.
    size_t after = 0;
    for (int i = 0; i < 50 && (after = free_heap(watch)) < before; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GE(after, before) << "the cycles left less heap free";

    // The stalled reader: what it leaves unread stays queued on its connection (so the heap is not
    // compared meanwhile), while more cycles log at debug level.
    LoopbackClient stalled(ports.usb, 2048);
    stalled.read_until("\r\n>: ");
    stalled.send("log debug\r\n");
    EXPECT_TRUE(contains(stalled.read_until("Press CTRL+C to stop...\r\n"), "Current log level: debug"));
    for (int i = 0; i < 60; i++) cycle();
    EXPECT_GE(count_of(join(device->send("console 200").lines), "Stopped for"), 20u)
        << "the console log stopped with the stalled reader";

    // Closing the stalled session ends its `log`, and the level goes back with it.
    stalled.close();
    std::string level;
    for (int i = 0; i < 50 && !contains(level, "Current log level: info"); i++) {
        watch.send("log\r\n");
        level = watch.read_until("Press CTRL+C to stop...\r\n");
        watch.send("\x03");
        watch.read_until("\r\n>: ");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(contains(level, "Current log level: info")) << level;
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// Two sessions ask for the co-processor's shell: one reaches it, the other is told it runs once.
TEST(CliSocketEndToEnd, TwoSessionsStartTheCoprocessorShellOnlyOnce) {
    std::string dir = booted_with_wifi();
    Ports ports;
    auto device = start(dir, ports);
    ASSERT_TRUE(device);
    LoopbackClient first(ports.usb), second(ports.usb);
    first.read_until("\r\n>: ");
    second.read_until("\r\n>: ");
    first.send("sl_cli\r\n");
    EXPECT_TRUE(contains(first.read_until("Type help for the commands.\r\n"), "Network co-processor shell"));
    EXPECT_TRUE(contains(second.command("sl_cli"), "can only be run once"));
    first.send("exit\r\n");
    EXPECT_TRUE(contains(first.read_until("\r\n>: "), "bye\r\n"));
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace

// A packet-error-rate test started while a session holds the co-processor's shell (sl_cli) fails its
// init instead of halting the device; once the session has left the shell, the next start reaches the
// co-processor.
TEST(CliSocketEndToEnd, APerTestStartedWhileSlCliHoldsTheShellFailsItsInit) {
    std::string dir = booted_with_wifi();
    Ports ports;
    auto device = start(dir, ports);
    ASSERT_TRUE(device);
    LoopbackClient holder(ports.usb);
    holder.read_until("\r\n>: ");
    holder.send("sl_cli\r\n");
    ASSERT_TRUE(contains(holder.read_until("Type help for the commands.\r\n"), "Network co-processor shell"));

    ASSERT_TRUE(device->send("shell loader open \"Ble PER Test\"").ok);
    ASSERT_TRUE(device->send("run-until 10 Starting Ble PER Test").ok);
    ASSERT_TRUE(device->send("hold start 1000").ok);
    EXPECT_TRUE(device->send("run-until 15 Init test failed").ok);
    ASSERT_TRUE(device->send("run 1").ok);  // the init fails within the hold: the key is let go first
    holder.send("exit\r\n");
    EXPECT_TRUE(contains(holder.read_until("\r\n>: "), "bye\r\n"));
    EXPECT_TRUE(contains(holder.command("free"), "Free heap size: "));

    ASSERT_TRUE(device->send("hold start 1000").ok);
    EXPECT_TRUE(device->send("run-until 10 Init test").ok);
    EXPECT_EQ(device->send("coproc per log").lines.front(), "ble_per_test");
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_TRUE(contains(end.console, "No shell on the co-processor: in use")) << end.console;
}
