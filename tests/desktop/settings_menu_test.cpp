// The settings menu, the settings frame and the debug application list on the whole virtual device in
// stepped time, over the fixture settings and debug applications of settings_fixture_apps.json.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "device_session.h"
#include "png_file.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

// The card's title: the front's animated title card and the back's title card.
const ScreenFont& front_title() {
    return screen_font_cached("nolt_regular_7");
}
const ScreenFont& back_title() {
    return screen_font_cached("nolt_regular_14");
}
// Rows of the back menu; the focused one is dark on light.
const ScreenFont& back_row() {
    return screen_font_cached("nolt_regular_9");
}
// Between the focused row's light background and its grey text, as `snap back` shows them.
constexpr TextOptions kFocused{.threshold = 122, .inverted = true};

// Developer mode: the debug flag (bit 0 of the flags word, 8 bytes into the non-volatile record) in
// the backup SRAM the virtual device keeps in its state folder, found by the record's head.
void set_debug_flag(const std::string& state_dir) {
    const std::string path = state_dir + "/backup_domain.bin";
    std::string bytes = device_read_file(path);
    const std::string head("\x05\x00\x0b\xb0\x01\x00\x00\x00", 8);
    size_t at = bytes.find(head);
    ASSERT_NE(at, std::string::npos) << "no record in " << path;
    ASSERT_LT(at + 8, bytes.size());
    bytes[at + 8] = static_cast<char>(bytes[at + 8] | 1);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct SettingsDevice {
    DeviceSession device;

    explicit SettingsDevice(const std::string& state_dir)
        : device({.state_dir = state_dir, .program = VANTREL_SETTINGS_DEVICE}) {
        EXPECT_TRUE(device.connected());
        EXPECT_TRUE(device.send("lux 10000").ok);
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        // The brightness control steps up to the bright light's level once a second.
        EXPECT_TRUE(device.send("run 10").ok);
    }
    SettingsDevice() : SettingsDevice(device_booted_state_dir()) {}

    void send(const std::string& line) {
        const DeviceAnswer answer = device.send(line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
    }
    // The settings menu by the switch, with its card shown.
    void open_settings() {
        send("switch settings");
        send("run-until 5 Starting Settings menu");
        send("run 1");
    }
    std::string snap_file(const std::string& display) { return device_snap_file(device, display); }
    Screen snap(const std::string& display) { return screen_read(snap_file(display)); }
    // The encoder turned up by steps, one at a time.
    void turn(int steps) {
        for(int step = 0; step < steps; step++) {
            send("encoder 1");
            send("run 0.1");
        }
        send("run 0.3");
    }
    void click(const char* key) {
        send(std::string("click ") + key);
        send("run 0.5");
    }
};

bool shows(const Screen& screen, const ScreenFont& f, const std::string& text, const TextOptions& options = {}) {
    return !screen_find_text(screen, f, text, options).empty();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Compares a snapshot with tests/desktop/golden/NAME pixel by pixel; SETTINGS_UPDATE_GOLDENS=1 writes it.
::testing::AssertionResult golden(const std::string& snap, const std::string& name) {
    return snap_matches_golden(snap, std::string(SETTINGS_GOLDEN_DIR) + "/" + name, "SETTINGS_UPDATE_GOLDENS");
}

// Pixels of the front where blue clearly leads: the card's background wave (the title is white, the
// icon green).
size_t blue_pixels(const std::string& snap) {
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> rgb = png_file_read(snap, PNG_FORMAT_RGB, &w, &h);
    size_t n = 0;
    for(size_t i = 0; i + 2 < rgb.size(); i += 3)
        n += rgb[i + 2] > 60 && rgb[i + 2] > rgb[i] + 60 && rgb[i + 2] > rgb[i + 1] + 40;
    return n;
}

TEST(SettingsMenu, TheCardShowsSettingsOkOpensTheMenuAndBackReturns) {
    SettingsDevice f;
    f.open_settings();
    const std::string front = f.snap_file("front"), back = f.snap_file("back");
    EXPECT_TRUE(screen_shows(screen_read(front), front_title(), "SETTINGS"));
    EXPECT_TRUE(screen_shows(screen_read(back), back_title(), "SETTINGS"));
    EXPECT_TRUE(golden(front, "settings_card_front.png"));
    EXPECT_TRUE(golden(back, "settings_card_back.png"));

    f.click("back"); // nothing on the card
    EXPECT_TRUE(screen_shows(f.snap("back"), back_title(), "SETTINGS"));

    f.click("ok");
    Screen menu = f.snap("back");
    EXPECT_TRUE(screen_shows(menu, back_row(), "ONE", kFocused));
    EXPECT_TRUE(screen_shows(menu, back_row(), "TWO"));
    EXPECT_FALSE(shows(menu, back_title(), "SETTINGS"));

    f.click("back");
    EXPECT_TRUE(screen_shows(f.snap("back"), back_title(), "SETTINGS"));
    EXPECT_TRUE(screen_shows(f.snap("front"), front_title(), "SETTINGS"));
    DeviceRun end = f.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(SettingsMenu, TheCardsBackgroundPlaysAfterOneSecondThenEveryFive) {
    SettingsDevice f;
    f.send("switch settings");
    f.send("run-until 5 Starting Settings menu");
    // Moments after the start: before the first wave, during it (1 s, 1.6 s long), between, during the
    // second (6 s).
    struct Moment {
        double at;
        bool wave;
    };
    const Moment moments[] = {{0.6, false}, {1.3, true}, {3.0, false}, {5.6, false}, {6.3, true}, {7.9, false}};
    double now = 0;
    for(const Moment& m : moments) {
        f.send("run " + std::to_string(m.at - now));
        now = m.at;
        const size_t blue = blue_pixels(f.snap_file("front"));
        if(m.wave) {
            EXPECT_GT(blue, 20u) << "at " << m.at << " s";
        } else {
            EXPECT_EQ(blue, 0u) << "at " << m.at << " s";
        }
    }
}

TEST(SettingsMenu, LeavingASettingsApplicationSelectsItsRowAndTheNextEntrySelectsTheFirst) {
    SettingsDevice f;
    f.open_settings();
    f.click("ok");
    f.turn(1);
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "TWO", kFocused));
    f.send("click ok");
    f.send("run-until 5 Starting Fixture two");
    f.send("run 1");
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "Alpha", kFocused)) << "the fixture's own menu";
    f.send("click back"); // the fixture returns to the settings menu with its row selected
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "TWO", kFocused));
    f.click("back");
    EXPECT_TRUE(screen_shows(f.snap("back"), back_title(), "SETTINGS"));
    f.click("ok");
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "ONE", kFocused)) << "the argument is forgotten";
    DeviceRun end = f.device.quit();
    EXPECT_NE(end.console.find("Starting Settings menu"), std::string::npos);
}

// The menu started with an argument opens on its menu with the row of that application selected, by
// its position among the rows shown.
TEST(SettingsMenu, TheArgumentSelectsItsRowAndAnyOtherTheFirst) {
    struct Case {
        const char* argument;
        const char* focused;
    };
    const Case cases[] = {
        {"fixture_two", "TWO"},
        {"fixture_one", "ONE"},
        {"nope", "ONE"},
        {"debug_app_list", "ONE"}, // hidden without the Debug flag
    };
    SettingsDevice f;
    for(const Case& c : cases) {
        f.send(std::string("shell loader open \"Settings menu\" ") + c.argument);
        f.send("run-until 5 Starting Settings menu");
        f.send("run 1");
        Screen menu = f.snap("back");
        EXPECT_TRUE(screen_shows(menu, back_row(), c.focused, kFocused)) << c.argument;
        EXPECT_FALSE(shows(menu, back_title(), "SETTINGS")) << c.argument << ": the menu, not the card";
    }
    f.click("back"); // the card, then the menu again: the first row
    EXPECT_TRUE(screen_shows(f.snap("back"), back_title(), "SETTINGS"));
    f.click("ok");
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "ONE", kFocused));
    const DeviceAnswer alive = f.device.send("run 1");
    EXPECT_TRUE(alive.ok) << "the device keeps running";
    DeviceRun end = f.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_EQ(count(end.console, "[Loader] \x1b[0mStarting Settings menu"), 4u) << end.console;
}

// Without the Debug flag the list's row is hidden, and an argument text given to a settings application
// itself is not taken for a menu row's descriptor.
TEST(SettingsFrame, AnArgumentTextToASettingsApplicationIsIgnored) {
    SettingsDevice f;
    f.send("shell loader open \"Fixture one\" x");
    f.send("run-until 5 Starting Fixture one");
    f.send("run 1");
    Screen back = f.snap("back");
    EXPECT_TRUE(screen_shows(back, screen_font_cached("nolt_regular_5"), "ONE")) << "the fixture's own location";
    DeviceRun end = f.device.quit();
    EXPECT_NE(end.console.find("fixture_one takes no argument, \"x\" ignored"), std::string::npos) << end.console;
}

// The holders line of a probe's start: "desktop N gui N front_display N back_display N".
std::vector<std::string> holder_lines(const std::string& console) {
    std::vector<std::string> lines;
    const std::string mark = "Holders: ";
    for(size_t at = console.find(mark); at != std::string::npos; at = console.find(mark, at + 1)) {
        lines.push_back(console.substr(at + mark.size(), console.find('\r', at) - at - mark.size()));
    }
    return lines;
}

TEST(DebugAppList, HiddenWithoutTheDebugFlag) {
    SettingsDevice f;
    f.open_settings();
    f.click("ok");
    f.turn(4); // past the last row
    Screen menu = f.snap("back");
    EXPECT_TRUE(screen_shows(menu, back_row(), "ONE"));
    EXPECT_TRUE(screen_shows(menu, back_row(), "TWO", kFocused)) << "the last row";
    EXPECT_FALSE(shows(menu, back_row(), "Debug apps"));
    EXPECT_FALSE(shows(menu, back_row(), "Debug apps", kFocused));
}

TEST(DebugAppList, WithTheDebugFlagItListsTheDebugApplicationsAndClosesWhatItOpened) {
    std::string dir = device_booted_state_dir();
    set_debug_flag(dir);
    SettingsDevice f(dir);
    // What the frame's records count with no settings application running: a probe started from the
    // timer.
    f.send("shell loader open \"Probe A\"");
    f.send("run-until 5 Starting Probe A");
    f.send("run 1");
    f.send("switch settings");
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    f.click("ok");
    f.turn(2);
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "Debug apps", kFocused)) << "the row after the fixtures";
    f.send("click ok");
    f.send("run-until 5 Starting Debug app list");
    f.send("run 1");
    Screen list = f.snap("back");
    std::vector<TextSpot> a = screen_find_text(list, back_row(), "Probe A", kFocused);
    std::vector<TextSpot> b = screen_find_text(list, back_row(), "Probe B");
    ASSERT_EQ(a.size(), 1u) << screen_ascii(list);
    ASSERT_EQ(b.size(), 1u) << screen_ascii(list);
    EXPECT_LT(a[0].y, b[0].y) << "table order";
    EXPECT_TRUE(screen_shows(list, screen_font_cached("nolt_regular_5"), "DEBUG APPS"));

    f.send("click back"); // back to the menu, the list's row selected
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    EXPECT_TRUE(screen_shows(f.snap("back"), back_row(), "Debug apps", kFocused));

    f.send("click ok");
    f.send("run-until 5 Starting Debug app list");
    f.send("run 1");
    f.turn(1);
    f.send("click ok"); // Probe B replaces the list
    f.send("run-until 5 Starting Probe B");
    f.send("run 1");
    // Once more by another path: the switch, the card, the menu, the list.
    f.send("switch nolt");
    f.send("run-until 5 Starting Nolt");
    f.send("run 2");
    f.send("switch settings");
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    f.click("ok");
    f.turn(2);
    f.send("click ok");
    f.send("run-until 5 Starting Debug app list");
    f.send("run 1");
    f.send("click ok"); // Probe A
    f.send("run-until 5 Starting Probe A");
    f.send("run 1");
    DeviceRun end = f.device.quit();
    const std::vector<std::string> holders = holder_lines(end.console);
    ASSERT_EQ(holders.size(), 3u) << end.console;
    EXPECT_EQ(holders[1], holders[0]) << "the menu and the list closed every record they opened";
    EXPECT_EQ(holders[2], holders[0]) << "the menu and the list closed every record they opened";
    EXPECT_NE(end.console.find("[Loader] \x1b[0mStarting Probe B"), std::string::npos);
}

TEST(SettingsFrame, KeysWhileTheApplicationIsBlockedAreDroppedAndTheDisplaysGoOn) {
    SettingsDevice f;
    f.open_settings();
    f.click("ok");
    f.turn(1);
    f.send("click ok"); // Fixture two
    f.send("run-until 5 Starting Fixture two");
    f.send("run 1");
    const Screen before = f.snap("back");
    ASSERT_TRUE(screen_shows(before, back_row(), "Alpha", kFocused));
    f.send("click ok"); // the choice blocks the application 2 s
    f.send("run 0.2");
    for(int step = 0; step < 8; step++) {
        f.send("encoder 1");
        f.send("run 0.02");
    }
    for(int key = 0; key < 6; key++) {
        f.send("click back");
        f.send("run 0.15");
    }
    // Still inside the 2 s: the GUI took every step.
    const Screen during = f.snap("back");
    EXPECT_TRUE(screen_shows(during, back_row(), "Epsilon", kFocused)) << screen_ascii(during);
    f.send("run 3");
    DeviceRun end = f.device.quit();
    EXPECT_NE(end.console.find("Two: went on (1)"), std::string::npos) << end.console;
    EXPECT_EQ(count(end.console, "Input queue full, dropped"), 2u) << end.console;
    // The queued Backs end the application: it returns to the settings menu.
    EXPECT_EQ(count(end.console, "[Loader] \x1b[0mStarting Settings menu"), 2u) << end.console;
}

} // namespace
