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
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void card_write(const std::string& state_dir, const std::string& folder, const std::string& path,
                const std::string& content) {
    std::string host = state_dir + "/card_write.tmp";
    std::ofstream(host, std::ios::binary) << content;
    std::string drive = card_drive(state_dir);
    std::string mkdirs = "MTOOLS_SKIP_CHECK=1 mmd -i " + drive;
    std::string so_far;
    std::istringstream parts(folder);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        so_far += "/" + part;
        std::system((mkdirs + " ::" + so_far + " 2>/dev/null").c_str());
    }
    int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    ASSERT_EQ(status, 0);
}

void write_access(const std::string& state_dir, const std::string& json) {
    card_write(state_dir, "/apps_data/web_server", "/apps_data/web_server/access.json", json);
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
    card_write(dir, "/apps_data/wifi", "/apps_data/wifi/settings.json",
               R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
               R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})");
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

}  // namespace
