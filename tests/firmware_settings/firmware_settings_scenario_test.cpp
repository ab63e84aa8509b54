// The firmware settings on the whole virtual device in stepped time: checks against the fixture's HTTP
// peer on the device's loopback (nothing newer, no peer, a newer version), the install with its
// low-battery detour, and the updater's settings file read back from the card.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

// In any of the theme's regular fonts, plain or as a focused row.
bool shows_text(const Screen& screen, const std::string& text) {
    // Three fonts, two letter spacings and two styles make up to 12 searches. The first hit ends
    // them, while a false answer means that all 12 missed.
    for (const char* name : {"nolt_regular_5", "nolt_regular_7", "nolt_regular_9"}) {
        for (int space : {0, 1}) {
            for (TextOptions options : {TextOptions{}, TextOptions{.threshold = 48, .inverted = true}}) {
                options.letter_space = space;
                if (!screen_find_text(screen, screen_font_cached(name), text, options).empty()) return true;
            }
        }
    }
    return false;
}

std::string served(const std::string& name) {
    return device_read_file(std::string(UPDATER_BUNDLES_DIR) + "/served/" + name);
}

// The search resumes after the inserted text, so a replacement that contains the searched text,
// such as "a" by "aa", still ends. from must not be empty, because an empty string is found at
// every position and the loop would not finish.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// more goes inside the values object right after the last member, so it must bring its own leading
// comma. Neither argument is escaped for JSON.
std::string updater_settings(const std::string& check_url, const std::string& more = "") {
    return R"({"version": 1, "values": {"check_url": ")" + check_url + R"(", "check_startup_interval": 1200000)" +
           more + "}}";
}

const std::string kDirectory = "http://127.0.0.1:8170/directory.json";

struct FirmwareDevice {
    // dir must stay declared before device: members are initialized in this order, and the card
    // has to be filled before the session opens on it.
    std::string dir;
    DeviceSession device;

    explicit FirmwareDevice(const std::string& settings, const std::string& directory = served("directory.json"),
                            const std::vector<std::string>& before_boot = {})
        : dir(prepared(settings, directory)),
          device(DeviceSessionOptions{.state_dir = dir, .program = UPDATE_FIXTURE_DEVICE}) {
        // These lines reach the device before it is run to the end of startup, so a supply or
        // battery state set here already holds while it boots. EXPECT is used because gtest's
        // ASSERT macros cannot return from a constructor.
        for (const std::string& line : before_boot) EXPECT_TRUE(device.send(line).ok) << line;
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(device.send("run 3").ok);
    }
    // Static because it runs in the initializer list, before any member exists. The settings, the
    // directory and the bundle are all on the card by the time the path is returned.
    static std::string prepared(const std::string& settings, const std::string& directory) {
        std::string d = device_booted_state_dir();
        EXPECT_TRUE(card_write_file(d, "/apps_data/updater/settings.json", settings));
        EXPECT_TRUE(card_write_file(d, "/served/directory.json", directory));
        EXPECT_TRUE(card_write_file(d, "/served/bundle.tar.gz", served("bundle.tar.gz")));
        return d;
    }

    // A rejected line fails the test but leaves only this function, so the caller's next steps
    // still run.
    void send(const std::string& line) { ASSERT_TRUE(device.send(line).ok) << line; }
    void run(double seconds) { send("run " + std::to_string(seconds)); }
    void open() {
        send("shell loader open \"Firmware Settings\"");
        send("run-until 5 Starting Firmware Settings");
        run(1.5);
    }
    Screen snap(const std::string& display) { return screen_read(device_snap_file(device, display)); }
    bool shows(const std::string& display, const std::string& text) { return shows_text(snap(display), text); }
    ::testing::AssertionResult showing(const std::string& display, const std::string& text) {
        // One snapshot serves both the search and the failure message, so the printed screen is
        // the one that was searched.
        Screen screen = snap(display);
        if (shows_text(screen, text)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "\"" << text << "\" not on the " << display << ":\n"
                                             << screen_ascii(screen);
    }
    // Polls every 0.1 s of simulated time.
    ::testing::AssertionResult wait_for(const std::string& display, const std::string& text, double max_s) {
        // The screen is checked before time moves, so a text already there costs no simulated
        // time. When time is up, showing takes a last look and supplies the screen for the failure
        // message.
        for (double waited = 0; waited < max_s; waited += 0.1) {
            if (shows(display, text)) return ::testing::AssertionSuccess();
            run(0.1);
        }
        return showing(display, text);
    }
    ::testing::AssertionResult golden(const std::string& display, const std::string& name) {
        return snap_matches_golden(device_snap_file(device, display), std::string(FIRMWARE_GOLDEN_DIR) + "/" + name,
                                   "FIRMWARE_UPDATE_GOLDENS");
    }
};

TEST(FirmwareSettings, NothingNewerShowsUpToDateForThreeSeconds) {
    std::string directory = served("directory.json");
    // This first device is booted only to learn the build's version from its console; the check
    // itself runs on a second one.
    FirmwareDevice probe(updater_settings(kDirectory));
    DeviceRun first = probe.device.quit();
    // "Git Commit:\t\tHASH ..." is what a development build reports as its version.
    size_t at = first.console.find("Git Commit:");
    ASSERT_NE(at, std::string::npos);
    // "Git Commit:" is 11 characters long. The tabs after it are skipped, and the version runs up
    // to the next space.
    size_t start = first.console.find_first_not_of("\t ", at + 11);
    std::string version = first.console.substr(start, first.console.find(' ', start) - start);

    // With 99.0.0 replaced by the running version, the peer offers exactly what is installed.
    FirmwareDevice d(updater_settings(kDirectory), replaced(directory, "99.0.0", version));
    d.open();
    EXPECT_TRUE(d.showing("back", "Check for update"));
    d.send("click ok");
    d.run(0.2);
    EXPECT_TRUE(d.showing("front", "Checking..."));
    ASSERT_TRUE(d.wait_for("front", "Up to date", 5));
    EXPECT_TRUE(d.showing("back", "Firmware is up to date"));
    EXPECT_TRUE(d.showing("back", "Current version " + version));
    EXPECT_TRUE(d.golden("front", "up_to_date_front.png"));
    // The back's version text is the build's own: no golden of it.
    d.run(2.5);
    EXPECT_TRUE(d.shows("front", "Up to date"));
    d.run(0.6);
    EXPECT_TRUE(d.showing("back", "Check for update")) << "Main returns after 3 s";
}

TEST(FirmwareSettings, AFailingCheckIsRepeatedForTenSeconds) {
    FirmwareDevice d(updater_settings("http://127.0.0.1:8171/directory.json"));
    d.open();
    d.send("click ok");
    d.run(1);
    EXPECT_TRUE(d.showing("front", "Checking..."));
    // This makes 9 s since the click, and the next run 10.5 s, on either side of the ten seconds
    // for which failures are retried.
    d.run(8);
    EXPECT_FALSE(d.shows("front", "Unable to check")) << "not at 9 s";
    d.run(1.5);
    EXPECT_TRUE(d.showing("front", "Unable to check"));
    EXPECT_TRUE(d.showing("back", "Unable to check"));
    std::string console = d.device.quit().console;
    size_t checks = 0;
    for (size_t at = console.find("check: result 2 event 1"); at != std::string::npos;
         at = console.find("check: result 2 event 1", at + 1)) {
        checks++;
    }
    // The error screen alone would also fit a single slow attempt; more than one logged result
    // shows real repeats.
    EXPECT_GT(checks, 1u) << "the check was repeated";
}

TEST(FirmwareSettings, ANewerVersionInstallsOrAsksForCharge) {
    // On battery at 30 % from the start.
    FirmwareDevice d(updater_settings(kDirectory), served("directory.json"), {"usb none", "battery 30"});
    d.run(3);
    d.open();
    d.send("click ok");
    ASSERT_TRUE(d.wait_for("back", "Update available", 5));
    EXPECT_TRUE(d.showing("back", "99.0.0"));
    EXPECT_TRUE(d.golden("front", "dialog_front.png"));
    EXPECT_TRUE(d.golden("back", "dialog_back.png"));
    // Install asks for charge; the texts follow the USB supply, and the dialog returns at 45 %.
    d.send("click ok");
    d.run(0.5);
    EXPECT_TRUE(d.showing("front", "Charge device up"));
    EXPECT_TRUE(d.showing("back", "Charge your DAVO Dav"));
    EXPECT_TRUE(d.showing("back", "40% needed to"));
    EXPECT_TRUE(d.golden("front", "low_battery_front.png"));
    EXPECT_TRUE(d.golden("back", "low_battery_back.png"));
    d.send("usb typec");
    EXPECT_TRUE(d.wait_for("front", "Charging to 40%", 6));
    EXPECT_TRUE(d.showing("back", "Battery is charging..."));
    // 45 is above the 40 % that the screen asks for, so the dialog is expected back without
    // another click.
    d.send("battery 45");
    EXPECT_TRUE(d.wait_for("back", "Update available", 60));
    // Cancel, the second option, shows Main.
    d.send("encoder 1");
    d.send("click ok");
    d.run(0.5);
    EXPECT_TRUE(d.showing("back", "Check for update"));
    // Back leaves to the settings menu, whose row tells of the update; the row opens in the dialog.
    d.send("click back");
    d.send("run-until 5 Starting Settings menu");
    d.run(1);
    EXPECT_TRUE(d.showing("back", "Firmware"));
    EXPECT_TRUE(d.showing("back", "New"));
    // No new check is started here: the row leads straight to the dialog for the update already
    // found.
    d.send("click ok");
    d.send("run-until 5 Starting Firmware Settings");
    d.run(0.5);
    EXPECT_TRUE(d.showing("back", "Update available"));
    d.send("click back");
    d.send("run-until 5 Starting Settings menu");
    d.run(1);
    EXPECT_TRUE(d.showing("back", "New"));
    d.send("click ok");
    d.send("run-until 5 Starting Firmware Settings");
    d.run(0.5);
    // Charged enough, Install hands over to the updater: the update screens take the displays.
    d.send("battery 80");
    d.run(6);
    d.send("click ok");
    d.send("run-until 5 UI thread is running...");
    // quit returns the console of the whole run, so the download line is found even if it was
    // printed before the last wait ended.
    std::string console = d.device.quit().console;
    EXPECT_NE(console.find("Downloading update bundle from http://127.0.0.1:8170/bundle.tar.gz"), std::string::npos);
}

std::string settings_file(const std::string& dir) { return device_card_file(dir, "/apps_data/updater/settings.json"); }

// Finds the key, then the colon after it, then the text between the next two quotes, so spaces or
// tabs around the colon do not matter: a value written as :\t"nightly" gives nightly. A missing
// key gives an empty string. The value must be a string without escaped quotes.
std::string channel_of(const std::string& file) {
    size_t at = file.find("\"check_channel_id\"");
    if (at == std::string::npos) return "";
    size_t open = file.find('"', file.find(':', at) + 1);
    return file.substr(open + 1, file.find('"', open + 1) - open - 1);
}

// One encoder step moves from the update row, selected when the app opens, to the settings row,
// and the click enters it.
void open_settings(FirmwareDevice& d) {
    d.open();
    d.send("encoder 1");
    d.send("click ok");
    d.run(0.5);
}

TEST(FirmwareSettings, AutoUpdateIsWrittenAtOnceAndTheChannelOnlyWhenChosen) {
    FirmwareDevice plain(updater_settings(kDirectory));
    open_settings(plain);
    EXPECT_TRUE(plain.showing("front", "Auto-update"));
    EXPECT_FALSE(plain.shows("front", "Channel")) << "developer mode only";
    EXPECT_FALSE(plain.shows("back", "Channel"));
    plain.send("click ok");
    plain.run(0.5);
    std::string dir = plain.dir;
    plain.device.quit();
    // The file is read from the card after the device has quit. The tab after the colon is how the
    // device writes its JSON, unlike the text prepared for it.
    EXPECT_NE(settings_file(dir).find("\"autoupdate_enabled\":\ttrue"), std::string::npos) << settings_file(dir);

    // nightly is none of the channels on offer, so the row falls back to showing Dev. The stored
    // value must survive an edit that ends without a choice; writing back what is shown would lose
    // it.
    FirmwareDevice debug(updater_settings(kDirectory, R"(, "check_channel_id": "nightly")"));
    debug.send("shell sysctl debug 1");
    open_settings(debug);
    EXPECT_TRUE(debug.showing("front", "Channel"));
    EXPECT_TRUE(debug.showing("front", "Dev")) << "a channel of none of the three";
    debug.send("encoder 1");  // the Channel row
    debug.run(0.2);
    debug.send("click ok");  // edit
    debug.run(0.2);
    debug.send("click back");  // end the edit without a change
    debug.run(0.5);
    // The device is still running and is needed for the next edit, so the file is read through its
    // own shell and the answer's lines are joined again.
    DeviceAnswer file = debug.device.send("shell storage read /ext/apps_data/updater/settings.json");
    std::string text;
    for (const std::string& line : file.lines) text += line + "\n";
    EXPECT_EQ(channel_of(text), "nightly") << text;
    debug.send("click ok");
    debug.run(0.2);
    debug.send("encoder 1");  // Dev -> RC
    debug.run(0.2);
    debug.send("click ok");
    debug.run(0.5);
    dir = debug.dir;
    debug.device.quit();
    // The screen shows a short name, but the file holds the channel's full identifier. Only the
    // confirming click after the encoder step replaces nightly.
    EXPECT_EQ(channel_of(settings_file(dir)), "release-candidate") << settings_file(dir);
}

}  // namespace
