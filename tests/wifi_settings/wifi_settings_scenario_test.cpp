// Wi-Fi settings on the product's virtual device in stepped time: a saved network for the access point
// around the co-processor put on the card with mtools, texts read off `snap front` / `snap back`, the
// screens following the Wi-Fi service down to the not-connected hint, and forgetting the network.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "qr_read.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

const char kWifiSettingsFile[] = "/apps_data/wifi/settings.json";

// A text in any of the theme's regular fonts, light on dark or (the back's white boxes) dark on light.
const ScreenTextSearch kAnyLook{.looks = {{.threshold = 60}, {.threshold = 122, .inverted = true}}};

::testing::AssertionResult shows(const Screen& screen, const std::string& text) {
    return screen_shows_any(screen, text, kAnyLook);
}

::testing::AssertionResult golden(const std::string& snap, const std::string& name) {
    return snap_matches_golden(snap, std::string(WIFI_SETTINGS_GOLDEN_DIR) + "/" + name,
                               "WIFI_SETTINGS_UPDATE_GOLDENS");
}

const std::string kSavedNetwork =
    R"({"version": 1, "values": {"credentials": {"ssid": "TestNet", "passphrase": "secret123", "security": "wpa2"},)"
    R"( "ip_config": {"management": "static", "type": "v4", "ipv4": {"address": "10.0.2.15", "mask": )"
    R"("255.255.255.0", "gateway": "10.0.2.2"}}}})";

struct WifiDevice {
    std::string state_dir = device_booted_state_dir();
    std::unique_ptr<DeviceSession> device;

    WifiDevice() {
        EXPECT_TRUE(card_write_file(state_dir, kWifiSettingsFile, kSavedNetwork));
        device = std::make_unique<DeviceSession>(
            DeviceSessionOptions{.state_dir = state_dir, .arguments = {"--wifi-ap", "TestNet,wpa2,secret123"}});
        EXPECT_TRUE(device->connected());
        send("lux 10000");
        send("run-until 60 Startup complete");
        const DeviceAnswer joined = send("run-until 60 Connection success");
        EXPECT_TRUE(joined.ok) << joined.text;
        send("run 10");  // the brightness control steps up to the bright light's level
    }
    DeviceAnswer send(const std::string& line) {
        const DeviceAnswer answer = device->send(line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
        return answer;
    }
    void click(const char* key) {
        send(std::string("click ") + key);
        send("run 0.5");
    }
    std::string snap_file(const std::string& display) { return device_snap_file(*device, display); }
    Screen snap(const std::string& display) { return screen_read(snap_file(display)); }
    // The settings menu by the switch, past its card, on its second row: Wi-Fi, below Bluetooth.
    void open_menu() {
        send("switch settings");
        send("run-until 5 Starting Settings menu");
        send("run 1");
        click("ok");
        send("encoder 1");
        send("run 0.5");
    }
    void open_app() {
        open_menu();
        ASSERT_TRUE(shows(snap("back"), "Wi-Fi"));
        send("click ok");
        send("run-until 5 Starting Wifi settings");
        send("run 1");
    }
    void expect_back_in_menu() {
        send("run-until 5 Starting Settings menu");
        send("run 1");
        EXPECT_TRUE(shows(snap("back"), "Wi-Fi")) << "the menu opens on the Wi-Fi row";
        // OK on the selected row opens Wi-Fi settings again.
        send("click ok");
        EXPECT_TRUE(send("run-until 5 Starting Wifi settings").ok);
        send("run 1");
    }
};

TEST(WifiSettingsScenario, TheScreensFollowTheServiceUntilTheNetworkIsGone) {
    WifiDevice f;
    f.open_app();
    for(const char* display : {"front", "back"}) {
        const Screen screen = f.snap(display);
        EXPECT_TRUE(shows(screen, "Connected")) << display;
        EXPECT_TRUE(shows(screen, "TestNet")) << display;
    }
    f.click("ok");
    EXPECT_TRUE(shows(f.snap("back"), "View IP address"));
    f.click("ok");
    // The front's 72 columns hold only the start of the address column.
    EXPECT_TRUE(shows(f.snap("front"), "IP address"));
    EXPECT_TRUE(shows(f.snap("back"), "IP address"));
    EXPECT_TRUE(shows(f.snap("back"), "10.0.2.15"));

    // Out of range: the service tries again (the address goes), then gives up after 10 s.
    f.send("wifi ap remove TestNet");
    f.send("run-until 5 trying to reconnect");
    f.send("run 0.5");
    EXPECT_TRUE(shows(f.snap("back"), "none"));
    EXPECT_TRUE(f.send("run 15").ok);
    const std::string back = f.snap_file("back");
    EXPECT_TRUE(golden(back, "not_connected_back.png"));
    EXPECT_EQ(qr_read_png(back), "https://support.vantrel.invalid/wifi");
    EXPECT_FALSE(shows(screen_read(back), "SETTINGS")) << "the hint covers the navigation bar";

    f.send("click back");
    f.expect_back_in_menu();
    EXPECT_TRUE(golden(f.snap_file("back"), "not_connected_back.png")) << "still no network";
    EXPECT_EQ(f.device->quit().exit_status, 0);
}

TEST(WifiSettingsScenario, ForgetClearsTheSavedNetworkAndCancelOrBackKeepIt) {
    WifiDevice f;
    f.open_app();
    f.click("ok");
    auto open_forget_dialog = [&f] {
        f.send("encoder 1");  // the second row, "Forget network"
        f.send("run 0.5");
        f.click("ok");
        EXPECT_TRUE(shows(f.snap("front"), "Forget"));  // the front's 72 columns hold the question's start
        EXPECT_TRUE(shows(f.snap("back"), "Forget network?"));
    };
    auto expect_menu_scene = [&f](const char* after) {
        const Screen back = f.snap("back");
        EXPECT_TRUE(shows(back, "Forget network")) << after;
        EXPECT_FALSE(shows(back, "Forget network?")) << after;
    };
    open_forget_dialog();
    f.send("encoder 1");  // "Cancel"
    f.send("run 0.5");
    f.click("ok");
    expect_menu_scene("Cancel");
    open_forget_dialog();
    f.click("back");
    expect_menu_scene("Back");

    open_forget_dialog();
    f.send("click ok");  // "Forget", focused first
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    EXPECT_TRUE(golden(f.snap_file("back"), "menu_after_forget_back.png")) << "the Wi-Fi row, its icon gray";
    f.send("click ok");
    f.send("run-until 5 Starting Wifi settings");
    f.send("run 1");
    EXPECT_TRUE(golden(f.snap_file("back"), "not_connected_back.png")) << "the network is gone";

    f.send("reset");
    f.send("run-until 60 Startup complete");
    f.send("run 15");
    const DeviceAnswer requests = f.send("wifi requests");
    EXPECT_EQ(requests.lines, (std::vector<std::string>{"0 init"})) << "no connect after the reset";
    EXPECT_EQ(f.device->quit().exit_status, 0);
    const std::string saved = device_card_file(f.state_dir, kWifiSettingsFile);
    EXPECT_EQ(saved.find("TestNet"), std::string::npos) << saved;
}

}  // namespace
