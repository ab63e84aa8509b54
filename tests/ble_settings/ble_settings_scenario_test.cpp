// The Bluetooth settings on the product's device in stepped time: BLE enabled on the card, the phone
// and the status lights of the co-processor model, texts read off `snap front` / `snap back`.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

::testing::AssertionResult shows(const Screen& screen, const std::string& text, const TextOptions& options = {}) {
    return screen_shows_any(screen, text, {.looks = screen_spacings(options)});
}

constexpr TextOptions kFocused{.threshold = 48, .inverted = true};
// `coproc status-lights`: the command id, then preset and colour (blue, green, red, alpha).
constexpr const char* kBlinkBlue = "00 04 FF 00 00 FF";
constexpr const char* kOff = "00 00 00 00 00 00";
constexpr const char* kPhone = "AA:BB:CC:DD:EE:FF";

struct BleDevice {
    std::string state_dir = device_booted_state_dir();
    std::unique_ptr<DeviceSession> device;

    explicit BleDevice(const std::vector<std::string>& before = {}, const std::string& name = "", bool enabled = true) {
        EXPECT_TRUE(card_write_file(state_dir, "/apps_data/ble/settings.json",
                                    std::string(R"({"version": 1, "values": {"enabled": )") +
                                        (enabled ? "true" : "false") + "}}"));
        if (!name.empty()) {
            EXPECT_TRUE(card_write_file(state_dir, "/apps_data/device_name/settings.json",
                                        R"({"version": 1, "values": {"name": ")" + name + R"("}})"));
        }
        device = std::make_unique<DeviceSession>(DeviceSessionOptions{.state_dir = state_dir});
        EXPECT_TRUE(device->connected());
        send("run-until 60 Startup complete");
        send("run 2");
        for (const std::string& line : before) send(line);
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
    Screen snap(const std::string& display) { return screen_read(device_snap_file(*device, display)); }
    // The settings menu past its card, on its first row (Bluetooth).
    void open_menu() {
        send("switch settings");
        send("run-until 5 Starting Settings menu");
        send("run 1");
        click("ok");
    }
    void open_ble() {
        open_menu();
        send("click ok");
        send("run-until 5 Starting Ble settings");
        send("run 1");
    }
    std::vector<std::string> phone_log() { return send("phone log").lines; }
    size_t phone_count(const std::string& line) {
        const std::vector<std::string> log = phone_log();
        return static_cast<size_t>(std::count(log.begin(), log.end(), line));
    }
    bool phone_logged(const std::string& line) { return phone_count(line) > 0; }
    // The last effect the lights were told to run (brightness records start with 01).
    std::string lights() {
        const std::vector<std::string> lines = send("coproc status-lights").lines;
        auto preset = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& line) { return line.rfind("00 ", 0) == 0; });
        return preset == lines.rend() ? "" : *preset;
    }
    // Pairing mode ended: BLE asked off once more, the lights off, the menu back.
    void expect_left_pairing(size_t disables_before) {
        EXPECT_EQ(phone_count("System Disable"), disables_before + 1);
        EXPECT_EQ(lights(), kOff);
        EXPECT_TRUE(shows(snap("back"), "Bluetooth", kFocused));
    }
};

TEST(BleSettings, PairingShowsTheNameBlinksBlueAndAPhoneEndsItWithConnected) {
    BleDevice f;
    f.open_ble();
    Screen back = f.snap("back");
    EXPECT_TRUE(shows(back, "Pairing mode..."));
    EXPECT_TRUE(shows(back, "Device name: "));
    EXPECT_TRUE(shows(back, "DAVO Dav"));
    EXPECT_TRUE(shows(f.snap("front"), "Pairing mode..."));
    EXPECT_EQ(f.lights(), kBlinkBlue);

    f.send(std::string("phone connect ") + kPhone);
    f.send("run 0.5");
    EXPECT_TRUE(shows(f.snap("front"), "Connected"));
    EXPECT_TRUE(shows(f.snap("back"), "Connected"));
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    EXPECT_TRUE(shows(f.snap("back"), "Bluetooth", kFocused));
    EXPECT_FALSE(f.phone_logged("System Disable")) << "a paired phone keeps BLE on";
    EXPECT_EQ(f.lights(), kOff);
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(BleSettings, PairingEndsAfterFiveMinutesAndOnBack) {
    BleDevice f;
    f.open_ble();
    EXPECT_EQ(f.phone_count("System Disable"), 0u);
    f.send("run 295");
    EXPECT_TRUE(shows(f.snap("back"), "Pairing mode...")) << "the Advertising publication does not end the limit";
    f.send("run 6");
    f.send("run 1");
    f.expect_left_pairing(0);

    f.send("click ok");
    f.send("run-until 5 Starting Ble settings");
    f.send("run 1");
    EXPECT_EQ(f.lights(), kBlinkBlue);
    f.click("ok");  // other keys do nothing
    EXPECT_TRUE(shows(f.snap("back"), "Pairing mode..."));
    f.send("click back");
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    f.expect_left_pairing(1);
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(BleSettings, APairedPhoneIsForgottenAfterTheQuestionAndCancelKeepsIt) {
    BleDevice f({std::string("phone connect ") + kPhone, "run 1"});
    f.open_ble();
    EXPECT_TRUE(shows(f.snap("back"), "Forget device", kFocused));
    f.click("ok");
    EXPECT_TRUE(shows(f.snap("back"), "Forget device?"));
    f.send("encoder 1");
    f.send("run 0.3");
    f.click("ok");  // Cancel
    EXPECT_TRUE(shows(f.snap("back"), "Forget device", kFocused));
    EXPECT_FALSE(f.phone_logged("System ForgetPairing"));

    f.click("ok");
    f.click("ok");  // Forget: the menu comes within the click's half second
    f.send("run 1");
    EXPECT_TRUE(f.phone_logged("System ForgetPairing"));
    EXPECT_TRUE(f.phone_logged("System Disable"));
    EXPECT_TRUE(shows(f.snap("back"), "Bluetooth", kFocused));
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// BLE off at the start: pairing mode enables it, and the limit still ends it, whether the Advertising
// publication comes with the Enable answer or from the stack's own report after `ble_start` returned
// (the timer already running).
TEST(BleSettings, PairingFromBleOffEnablesItAndTheLimitStillEndsIt) {
    for (const char* late : {"off", "on"}) {
        SCOPED_TRACE(std::string("late advertising ") + late);
        BleDevice f({std::string("phone late-advertising ") + late}, "", false);
        f.open_ble();
        EXPECT_TRUE(f.phone_logged("System Enable"));
        f.send("run 301");
        f.send("run 1");
        f.expect_left_pairing(0);
        DeviceRun end = f.device->quit();
        EXPECT_EQ(end.exit_status, 0) << end.closing;
    }
}

// The longest name the device-name service takes does not fit beside the title: it is cut to the
// space left and scrolls.
TEST(BleSettings, TheLongestNameIsCutBesideTheTitleAndScrolls) {
    const std::string name = "Desk bar in room 204";  // 20 characters
    BleDevice f({}, name);
    f.open_ble();
    const std::string first = device_snap_file(*f.device, "back");
    Screen back = screen_read(first);
    EXPECT_TRUE(shows(back, "Device name: "));
    EXPECT_FALSE(shows(back, name)) << "cut";
    EXPECT_TRUE(snap_matches_golden(first, std::string(BLE_SETTINGS_GOLDEN_DIR) + "/long_name_back.png",
                                    "BLE_SETTINGS_UPDATE_GOLDENS"));
    f.send("run 1.5");
    const std::string later = device_read_file(device_snap_file(*f.device, "back"));
    EXPECT_NE(later, device_read_file(first)) << "the name scrolls";
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
