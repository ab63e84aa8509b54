// Brightness settings on the whole virtual device in stepped time: from automatic brightness, choosing
// Manual without touching the level sets 50 % (the brightness control's file read back with mtools, and
// the front's driver chips as in a run kept at manual 50 %), the Level row shows only in manual mode,
// the status lights shine white while the settings show, and the menu row tells the mode or the level.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

constexpr const char* kConfig = "/apps_data/brightness_control/config.json";

const ScreenFont& back_row() {
    return screen_font_cached("nolt_regular_9");
}
const ScreenFont& front_row() {
    return screen_font_cached("nolt_regular_5");
}
// Focused rows are dark on light: the threshold goes between the two, lower once the OLED's contrast
// follows the manual 50 %.
constexpr TextOptions kFocused{.threshold = 122, .inverted = true};
constexpr TextOptions kFocusedDim{.threshold = 60, .inverted = true};

std::string config(const std::string& mode, int brightness) {
    return R"({"version": 1, "values": {"mode": ")" + mode + R"(", "brightness": )" + std::to_string(brightness) + "}}";
}

struct BrightnessDevice {
    std::string state_dir = device_booted_state_dir();
    std::unique_ptr<DeviceSession> device;

    explicit BrightnessDevice(const std::string& config_json) {
        EXPECT_TRUE(card_write_file(state_dir, kConfig, config_json));
        device = std::make_unique<DeviceSession>(DeviceSessionOptions{.state_dir = state_dir});
        EXPECT_TRUE(device->connected());
        send("lux 10000");
        send("run-until 60 Startup complete");
        send("run 10");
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
    void turn(int steps) {
        send("encoder " + std::to_string(steps));
        send("run 0.5");
    }
    Screen snap(const std::string& display) { return screen_read(device_snap_file(*device, display)); }
    // The settings menu on the Brightness row (the sixth, after Bluetooth, Wi-Fi, Smart home, Account and
    // Sound), then the
    // application.
    void open_settings_menu() {
        send("switch settings");
        send("run-until 5 Starting Settings menu");
        send("run 1");
        click("ok");
        // One row per encoder record, whatever its count.
        for (int row = 0; row < 5; row++) turn(1);
    }
    void open_brightness() {
        open_settings_menu();
        send("click ok");
        send("run-until 5 Starting Brightness settings");
        send("run 1");
    }
    std::vector<std::string> status_lights() { return send("coproc status-lights").lines; }
    std::vector<uint16_t> front_words(const std::string& name) {
        const std::string path = device_temp_path(name);
        send("snap front raw " + path);
        const std::string bytes = device_read_file(path);
        std::vector<uint16_t> words(bytes.size() / 2);
        for(size_t i = 0; i < words.size(); i++) {
            words[i] =
                static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
        }
        return words;
    }
};

bool shows(const Screen& screen, const ScreenFont& f, const std::string& text, const TextOptions& options = {}) {
    return !screen_find_text(screen, f, text, options).empty();
}

constexpr const char* kWhite = "00 01 FF FF FF FF";
constexpr const char* kOff = "00 00 00 00 00 00";

TEST(BrightnessSettings, ManualFromAutoSetsFiftyAndTheLevelRowFollowsTheMode) {
    std::vector<uint16_t> reference;
    {
        // A device kept at manual 50 %, showing the same rows.
        BrightnessDevice kept(config("manual", 50));
        kept.open_brightness();
        EXPECT_TRUE(screen_shows(kept.snap("back"), back_row(), "Level"));
        reference = kept.front_words("kept_manual_50.raw");
        DeviceRun end = kept.device->quit();
        EXPECT_EQ(end.exit_status, 0) << end.closing;
    }

    BrightnessDevice f(config("auto", 80));
    f.open_settings_menu();
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "Brightness", kFocused));
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "Auto", kFocused));
    const size_t lights_before = f.status_lights().size();
    f.send("click ok");
    f.send("run-until 5 Starting Brightness settings");
    f.send("run 1");
    std::vector<std::string> lights = f.status_lights();
    ASSERT_GT(lights.size(), lights_before);
    EXPECT_EQ(lights.back(), kWhite) << "static white while the settings show";

    // Auto: no Level row on either display.
    Screen back = f.snap("back"), front = f.snap("front");
    EXPECT_TRUE(screen_shows(back, back_row(), "Auto", kFocused));
    EXPECT_FALSE(shows(back, back_row(), "Level"));
    EXPECT_FALSE(shows(front, front_row(), "Level"));

    // Mode to Manual without touching the level.
    f.click("ok");
    f.turn(-1);
    f.click("ok");
    back = f.snap("back");
    EXPECT_TRUE(screen_shows(back, back_row(), "Manual", kFocusedDim));
    EXPECT_TRUE(screen_shows(back, back_row(), "Level"));
    EXPECT_TRUE(screen_shows(back, back_row(), "50"));
    const std::string saved = device_card_file(f.state_dir, kConfig);
    EXPECT_NE(saved.find("\"manual\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"brightness\":\t50"), std::string::npos) << saved;
    EXPECT_EQ(f.front_words("chosen_manual.raw"), reference) << "the front as at manual 50 %";

    f.send("click back");
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    EXPECT_EQ(f.status_lights().back(), kOff) << "the lights go off with the settings";
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "50%", kFocusedDim)) << "the row tells the level";

    // Back to Auto: the row says so.
    f.send("click ok");
    f.send("run-until 5 Starting Brightness settings");
    f.send("run 1");
    f.click("ok");
    f.turn(1);
    f.click("ok");
    EXPECT_FALSE(shows(f.snap("back"), back_row(), "Level"));
    f.send("click back");
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "Auto", kFocused));
    EXPECT_NE(device_card_file(f.state_dir, kConfig).find("\"auto\""), std::string::npos);
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

} // namespace
