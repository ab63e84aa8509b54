// Wi-Fi settings end to end, in real time: the application opened through the command line shows the
// not-connected screens; a client on the USB cable then connects the device with POST /api/wifi/connect
// (curl through the forward of port 80), and the state screens take over at once, with no key pressed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "device_session.h"
#include "host_command.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

// A text of the back display in the theme's regular fonts, light on dark or dark on light.
bool back_shows(DeviceSession& device, const std::string& text) {
    static const ScreenFont fonts[] = {screen_font("nolt_regular_5"), screen_font("nolt_regular_7"),
                                       screen_font("nolt_regular_9")};
    const Screen screen = screen_read(device_snap_file(device, "back"));
    for (const ScreenFont& font : fonts) {
        for (bool inverted : {false, true}) {
            const TextOptions options{.threshold = inverted ? 122 : 60, .inverted = inverted};
            if (!screen_find_text(screen, font, text, options).empty()) return true;
        }
    }
    return false;
}

uint16_t usb_port(DeviceSession& device) {
    for (int i = 0; i < 300; i++) {
        for (const std::string& line : device.send("forwards").lines) {
            if (line.find(" -> usb:80 listening") == std::string::npos) continue;
            return static_cast<uint16_t>(std::atoi(line.c_str() + line.find(':') + 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

TEST(WifiSettingsEndToEnd, ConnectThroughTheApiWhileTheNotConnectedScreensShow) {
    DeviceSessionOptions options;
    options.state_dir = device_booted_state_dir();
    options.arguments = {"--time", "real", "--wifi-ap", "TestNet,wpa2,secret123", "--forward", "usb:80"};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("lux 10000").ok);  // the displays at the bright light's level, as text reads best
    const uint16_t port = usb_port(device);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(device.send("shell loader open \"Wifi settings\"").ok);
    bool opened = false;
    for (int i = 0; i < 50 && !opened; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const std::string& line : device.send("console 200").lines) {
            opened = opened || line.find("Starting Wifi settings") != std::string::npos;
        }
    }
    ASSERT_TRUE(opened);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(back_shows(device, "Connected"));
    EXPECT_FALSE(back_shows(device, "SETTINGS")) << "the not-connected hint covers the navigation bar";

    HostCommand posted = host_command(
        "timeout 30 curl -s -X POST --data-binary "
        "'{\"ssid\":\"TestNet\",\"password\":\"secret123\",\"security\":\"WPA2\",\"ip_config\":{\"ip_method\":\"dhcp\"}}' "
        "http://127.0.0.1:" + std::to_string(port) + "/api/wifi/connect");
    EXPECT_EQ(posted.output, "{\"result\":\"OK\"}\n");
    bool connected = false;
    for (int i = 0; i < 50 && !connected; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        connected = back_shows(device, "Connected") && back_shows(device, "TestNet");
    }
    EXPECT_TRUE(connected) << screen_ascii(screen_read(device_snap_file(device, "back")));
    EXPECT_EQ(device.quit().exit_status, 0);
}

}  // namespace
