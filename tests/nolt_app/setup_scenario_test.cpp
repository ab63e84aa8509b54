// The timer application's setup pages on the whole device, driven only with the buttons, the encoder
// and time through the control socket: what each page stores in the profile file on the card (read
// with mtools) and what both displays show.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "card_image.h"
#include "nolt_scenario.h"

namespace {

// Developer mode: the debug flag (bit 0 of the flags word, 8 bytes into the non-volatile record) in
// the backup SRAM, which the virtual device keeps in its state folder. The record is found by its
// head (magic 0xB00B0005, version 1) as the firmware wrote it at the first boot.
void set_debug_flag(const std::string& state_dir) {
    std::string path = state_dir + "/backup_domain.bin";
    std::string bytes = device_read_file(path);
    const std::string head("\x05\x00\x0b\xb0\x01\x00\x00\x00", 8);
    size_t at = bytes.find(head);
    ASSERT_NE(at, std::string::npos) << "no record in " << path;
    ASSERT_LT(at + 8, bytes.size());
    bytes[at + 8] = static_cast<char>(bytes[at + 8] | 1);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr const char* kProfileFolder = "/apps_data/nolt_timer";

// The value of a key that occurs once in a JSON document: a string unescaped without its quotes, any
// other value as written; "" when the key is missing.
std::string json_value(const std::string& text, const std::string& key) {
    size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return "";
    at = text.find(':', at);
    if (at == std::string::npos) return "";
    at = text.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos) return "";
    std::string value;
    if (text[at] != '"') {
        size_t end = text.find_first_of(",}\r\n", at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    for (size_t i = at + 1; i < text.size() && text[i] != '"'; i++) {
        if (text[i] == '\\' && i + 1 < text.size()) i++;
        value += text[i];
    }
    return value;
}

struct StoredProfile {
    std::string timer_config;  // the timer config document as stored (a text)
    std::string theme_name;
    bool is_smart_home_enabled = false;
    bool is_show_work_only_enabled = false;
    bool is_demo_mode_enabled = false;
    int64_t timestamp_ms = -1;
};

// Profile 0 ("nolt") as the timer service stored it on the card.
StoredProfile stored_profile(const std::string& state_dir) {
    std::string text = device_card_file(state_dir, std::string(kProfileFolder) + "/settings_nolt.json");
    EXPECT_FALSE(text.empty()) << "no profile file";
    StoredProfile result;
    result.timer_config = json_value(text, "timer_config");
    result.theme_name = json_value(text, "theme_name");
    result.is_smart_home_enabled = json_value(text, "is_smart_home_enabled") == "true";
    result.is_show_work_only_enabled = json_value(text, "is_show_work_only_enabled") == "true";
    result.is_demo_mode_enabled = json_value(text, "is_demo_mode_enabled") == "true";
    std::string timestamp = json_value(text, "timestamp_ms");
    if (!timestamp.empty()) result.timestamp_ms = std::strtoll(timestamp.c_str(), nullptr, 10);
    return result;
}

// Profile 0 as a file of the setting provider, with the given timer config document.
std::string nolt_profile_file(const std::string& timer_config) {
    std::string quoted = "\"";
    for (char c : timer_config) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return std::string(R"({"version":1,"values":{"profile":{"app_config":{"theme_name":"nolt",)"
                       R"("is_smart_home_enabled":true,"is_show_work_only_enabled":false},"timer_config":)") +
           quoted +
           R"(,"metadata":{"sort_order":-1,"title":"NOLT","id":"00000000-0000-0000-0000-000000000000"},)"
           R"("timestamp_ms":"0"},"is_demo_mode_enabled":false}})";
}

// Timer configs as the service writes them (its key order is fixed).
constexpr const char* kSimple45 = R"({"type":"SIMPLE","total_time_ms":2700000})";
constexpr const char* kIntervalDefaults =
    R"({"type":"INTERVAL","interval_work_ms":1200000,"interval_rest_ms":300000,"interval_work_cycles_count":3,)"
    R"("is_autostart_enabled":false})";

// A device on a state folder prepared before its boot, driven to the Start scene's menu.
class SetupDevice {
public:
    explicit SetupDevice(const std::string& state_dir, const std::string& program = "")
        : session_(DeviceSessionOptions{state_dir, true, {}, program}) {
        nolt_boot(session_);
        EXPECT_TRUE(session_.send("run-until 30 Starting Nolt").ok);
        run(5);  // the displays reach the brightness of the bright light
    }

    void run(double seconds) { EXPECT_TRUE(session_.send("run " + std::to_string(seconds)).ok); }
    // One short press, then time for what it starts.
    void click(const std::string& button) {
        EXPECT_TRUE(session_.send("click " + button).ok);
        run(0.6);
    }
    // Encoder steps arrive as Up (positive) and Down presses, one a step.
    void turn(int steps) {
        for (int i = 0; i < std::abs(steps); i++) {
            EXPECT_TRUE(session_.send(steps > 0 ? "encoder 1" : "encoder -1").ok);
            run(0.2);
        }
    }
    // From the Start menu into one page of Setup (0 Timer, 1 Theme, 2 Smart home).
    void open_setup_page(int page) {
        turn(1);  // "Setup"
        click("ok");
        turn(page);
        click("ok");
    }
    Screen snap(const std::string& display) { return nolt_snap(session_, display); }
    DeviceAnswer send(const std::string& command) { return session_.send(command); }
    double uptime_s() { return std::strtod(session_.send("time").text.c_str(), nullptr); }
    DeviceRun quit() { return session_.quit(); }
    const std::string& state_dir() const { return session_.state_dir(); }

private:
    DeviceSession session_;
};

TEST(SetupTimer, SimpleFortyFiveMinutesIsStoredWithANewTimestamp) {
    SetupDevice device(device_booted_state_dir());
    device.open_setup_page(0);
    device.click("ok");  // edit the mode: Interval
    device.turn(-1);     // Simple
    device.click("ok");
    device.turn(1);  // the Time row
    device.click("ok");
    device.turn(5);  // 20 -> 45 minutes
    device.click("ok");
    device.click("back");

    StoredProfile after = stored_profile(device.state_dir());
    EXPECT_EQ(after.timer_config, kSimple45);
    EXPECT_GT(after.timestamp_ms, 0) << "stamped when stored (the built-in profile has 0)";
    EXPECT_EQ(device.quit().exit_status, 0);
}

// Interval 30/10 minutes, 5 cycles, autostart on: every value differs from the defaults.
constexpr const char* kInterval30 =
    R"({"type":"INTERVAL","interval_work_ms":1800000,"interval_rest_ms":600000,"interval_work_cycles_count":5,)"
    R"("is_autostart_enabled":true})";

// A focused row of the back display is white, its texts stay the theme's grey on it (in bright light,
// as `snap back` shows them: white about 143, the grey about 102).
constexpr TextOptions kFocusedRow{.threshold = 112, .inverted = true};

// A row's label and value on one line of the screen (a focused row is drawn inverted).
::testing::AssertionResult row_shows(const Screen& screen, const ScreenFont& font, const std::string& label,
                                     const std::string& value) {
    for (const TextOptions& options : {TextOptions{}, kFocusedRow}) {
        for (const TextSpot& l : screen_find_text(screen, font, label, options)) {
            for (const TextSpot& v : screen_find_text(screen, font, value, options)) {
                if (v.x > l.x && std::abs((v.y + v.height) - (l.y + l.height)) <= 2) {
                    return ::testing::AssertionSuccess();
                }
            }
        }
    }
    return ::testing::AssertionFailure() << "no row \"" << label << "\" with \"" << value << "\" in " << font.name
                                         << ":\n"
                                         << screen_ascii(screen, kFocusedRow.threshold);
}

TEST(SetupTimer, AModeChangeToIntervalResetsBothLists) {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(
        card_write_file(dir, std::string(kProfileFolder) + "/settings_nolt.json", nolt_profile_file(kInterval30)));
    SetupDevice device(dir);
    device.open_setup_page(0);
    device.click("ok");  // edit the mode: Interval
    device.turn(-1);     // Simple
    device.turn(1);      // Interval again
    device.click("ok");

    const ScreenFont& front_font = nolt_font("nolt_regular_5");
    const ScreenFont& back_font = nolt_font("nolt_regular_9");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Mode", "Interval"}, {"Work", "20 m"}, {"Rest", "5 m"}, {"Cycles", "3"}, {"Autostart", "Off"}};
    for (size_t i = 0; i < rows.size(); i++) {
        if (i > 0) device.turn(1);  // the focused row is always in view
        EXPECT_TRUE(row_shows(device.snap("front"), front_font, rows[i].first, rows[i].second));
        EXPECT_TRUE(row_shows(device.snap("back"), back_font, rows[i].first, rows[i].second));
    }
    device.click("back");
    EXPECT_EQ(stored_profile(device.state_dir()).timer_config, kIntervalDefaults);
    EXPECT_EQ(device.quit().exit_status, 0);
}

// The list also reports a Back that only ends the edit of the mode: the values stay as they were.
TEST(SetupTimer, BackOnTheUnchangedModeKeepsTheValues) {
    SetupDevice device(device_booted_state_dir());  // the built-in profile: Interval 20/5, 3 cycles
    device.open_setup_page(0);
    device.turn(1);  // the Work row
    device.click("ok");
    device.turn(2);  // 20 -> 30 minutes
    device.click("ok");
    device.turn(-1);  // the Mode row
    device.click("ok");
    device.click("back");  // ends the edit, the mode still Interval
    device.click("back");

    EXPECT_EQ(stored_profile(device.state_dir()).timer_config,
              R"({"type":"INTERVAL","interval_work_ms":1800000,"interval_rest_ms":300000,)"
              R"("interval_work_cycles_count":3,"is_autostart_enabled":false})");
    EXPECT_EQ(device.quit().exit_status, 0);
}

// Up to the last row of the Interval page, then the switch there turned on: with the debug flag that
// row is Demo mode, without it the list ends at "Show work phase only".
TEST(SetupTimer, DemoModeIsOfferedOnlyWithTheDebugFlag) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug flag set" : "debug flag clear");
        std::string dir = device_booted_state_dir();
        if (debug) set_debug_flag(dir);
        SetupDevice device(dir);
        device.open_setup_page(0);
        device.turn(6);
        bool demo_shown =
            !screen_find_text(device.snap("back"), nolt_font("nolt_regular_9"), "Demo mode", kFocusedRow).empty();
        EXPECT_EQ(demo_shown, debug);
        device.click("ok");
        device.turn(1);
        device.click("ok");
        device.click("back");

        StoredProfile stored = stored_profile(device.state_dir());
        EXPECT_EQ(stored.is_demo_mode_enabled, debug);
        EXPECT_EQ(stored.is_show_work_only_enabled, !debug);
        EXPECT_EQ(device.quit().exit_status, 0);
    }
}

// Theme folders put on the card before the boot: four broken ones ahead of a good one in directory
// order. The picker then holds exactly the default theme and the good one.
TEST(SetupTheme, TheListStartsWithTheDefaultAndLeavesOutBrokenFolders) {
    const std::string themes = "/apps_assets/nolt/themes";
    const std::vector<std::pair<std::string, std::string>> folders = {
        {"broken", R"({"bg_path": "/ext/apps_assets/nolt/animations/overview_72x16.anim")"},
        {"nokey", R"({"background": "/ext/apps_assets/nolt/animations/overview_72x16.anim"})"},
        {"lottie", R"({"bg_path": "/ext/apps_assets/nolt/lottie/progress_nolt_41x16.json"})"},
        {"nofile", R"({"bg_path": "/ext/apps_assets/nolt/themes/nofile/bg.anim"})"},
        {"ocean", R"({"bg_path": "/ext/apps_assets/nolt/animations/overview_72x16.anim"})"},
    };
    std::string dir = device_booted_state_dir();
    for (const auto& [name, json] : folders)
        EXPECT_TRUE(card_write_file(dir, themes + "/" + name + "/theme.json", json));

    SetupDevice device(dir);
    device.open_setup_page(1);
    device.turn(1);      // from the current theme "nolt" to the next one
    device.click("ok");  // accepted: back on the Setup menu
    EXPECT_EQ(stored_profile(device.state_dir()).theme_name, "ocean");

    device.click("ok");    // the theme page again, at "ocean"
    device.turn(1);        // wraps to the first theme
    device.click("back");  // Back accepts as well
    EXPECT_EQ(stored_profile(device.state_dir()).theme_name, "nolt");
    EXPECT_EQ(device.quit().exit_status, 0);
}

TEST(SetupSmartHome, LeavingThePageAlwaysStoresThePreset) {
    for (bool toggle : {false, true}) {
        SCOPED_TRACE(toggle ? "switch turned off" : "switch untouched");
        SetupDevice device(device_booted_state_dir());  // the built-in profile: smart home on, timestamp 0
        device.open_setup_page(2);
        if (toggle) {
            device.click("ok");
            device.turn(-1);
            device.click("ok");
        }
        device.click("back");

        StoredProfile after = stored_profile(device.state_dir());
        EXPECT_EQ(after.is_smart_home_enabled, !toggle);
        EXPECT_GT(after.timestamp_ms, 0) << "stored, with a new timestamp";
        EXPECT_EQ(device.quit().exit_status, 0);
    }
}

// A run adopted while the Setup menu shows also applies its config there, which sends the menu an
// event that is no menu index: the menu still opens at its first item after the run.
TEST(Setup, TheMenuOpensAgainAfterARunAdoptedOnIt) {
    SetupDevice device(device_booted_state_dir(), NOLT_ADOPT_DEVICE);
    device.turn(1);
    device.click("ok");
    EXPECT_TRUE(device.send("run-until 30 Cloud run adopted").ok);
    device.run(2);
    device.click("back");  // the running timer: stopped, back to Start
    device.run(1);
    device.turn(1);
    device.click("ok");
    EXPECT_TRUE(screen_shows(device.snap("back"), nolt_font("nolt_regular_9"), "Smart home"));
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.console;
}

// A run adopted from outside while the smart-home page shows: the page's exit must not wait for the
// timer service, which is itself waiting until the timer shows (it gives up after 2 s with an Error).
TEST(SetupSmartHome, ATimerShownOnThePageDoesNotWaitForTheService) {
    SetupDevice device(device_booted_state_dir(), NOLT_ADOPT_DEVICE);
    device.open_setup_page(2);
    ASSERT_LT(device.uptime_s(), NOLT_ADOPT_AT_MS / 1000.0) << "on the page before the run comes";
    EXPECT_TRUE(device.send("run-until 30 Cloud run adopted").ok);
    device.run(1.5);  // less than the service's 2 s: a page that waited would still be up
    EXPECT_TRUE(screen_shows(device.snap("front"), nolt_font("nolt_regular_7"), "11:5")) << "the adopted run's 12:00";
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(end.console.find("Timer application did not answer"), std::string::npos) << end.console;
}

}  // namespace
