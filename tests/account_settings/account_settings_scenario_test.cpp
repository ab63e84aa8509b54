// The account settings' start on the product's device in stepped time: no saved network opens the
// Wi-Fi settings at once; a network but no broker shows "Connecting..." on both displays.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "card_image.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

::testing::AssertionResult shows(const Screen& screen, const std::string& text, bool focused = false) {
    return screen_shows_any(screen, text,
                            {.looks = screen_spacings({.threshold = focused ? 48 : 12, .inverted = focused})});
}

const char kSavedNetwork[] =
    R"({"version": 1, "values": {"credentials": {"ssid": "TestNet", "passphrase": "secret123", "security": "wpa2"},)"
    R"( "ip_config": {"management": "static", "type": "v4", "ipv4": {"address": "10.0.2.15", "mask": )"
    R"("255.255.255.0", "gateway": "10.0.2.2"}}}})";
// Nothing answers on the port: the MQTT service keeps trying.
const char kDeadBroker[] =
    R"({"version": 1, "values": {"profile": "custom", "custom_url": "mqtt://broker.test:1883"}})";

struct AccountDevice {
    std::string state_dir = device_booted_state_dir();
    std::unique_ptr<DeviceSession> device;

    explicit AccountDevice(bool network) {
        std::vector<std::string> arguments;
        if (network) {
            EXPECT_TRUE(card_write_file(state_dir, "/apps_data/wifi/settings.json", kSavedNetwork));
            EXPECT_TRUE(card_write_file(state_dir, "/apps_data/mqtt/settings.json", kDeadBroker));
            arguments = {"--wifi-ap", "TestNet,wpa2,secret123", "--dns", "broker.test"};
        }
        device = std::make_unique<DeviceSession>(DeviceSessionOptions{.state_dir = state_dir, .arguments = arguments});
        EXPECT_TRUE(device->connected());
        send("run-until 60 Startup complete");
        if (network) send("run-until 60 Connection success");
        send("run 2");
    }
    DeviceAnswer send(const std::string& line) {
        const DeviceAnswer answer = device->send(line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
        return answer;
    }
    Screen snap(const std::string& display) { return screen_read(device_snap_file(*device, display)); }
};

TEST(AccountSettingsStart, WithoutASavedNetworkTheWifiSettingsOpenAtOnce) {
    AccountDevice f(false);
    f.send("shell loader open \"Account settings\"");
    EXPECT_TRUE(f.send("run-until 3 Starting Wifi settings").ok);
    f.send("run 1");
    EXPECT_FALSE(shows(f.snap("back"), "ACCOUNT"));
    EXPECT_EQ(f.device->quit().exit_status, 0);
}

TEST(AccountSettingsStart, ANetworkWithoutTheCloudShowsConnectingOnBothDisplays) {
    AccountDevice f(true);
    f.send("shell loader open \"Account settings\"");
    EXPECT_TRUE(f.send("run-until 3 Starting Account settings").ok);
    f.send("run 1");
    // The status view sets the first word against the icon, where the glyph finder loses it.
    EXPECT_TRUE(shows(f.snap("front"), "onnecting..."));
    const Screen back = f.snap("back");
    EXPECT_TRUE(shows(back, "Connecting..."));
    EXPECT_TRUE(shows(back, "ACCOUNT"));
    // Back on the root scene: the settings menu, on the Account row.
    f.send("click back");
    EXPECT_TRUE(f.send("run-until 3 Starting Settings menu").ok);
    f.send("run 1");
    EXPECT_TRUE(shows(f.snap("back"), "Account", true));
    EXPECT_EQ(f.device->quit().exit_status, 0);
}

}  // namespace
