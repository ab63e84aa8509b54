// The clock application on the whole virtual device in stepped time, through the control socket only:
// started with the "loader" command (the shell rows), driven with the buttons and the encoder, read on
// the display snapshots (texts in the build's fonts, reviewed goldens in golden/), the console, the
// card image (mtools) and the fixture command "autoupdates". CLOCK_UPDATE_GOLDENS=1 writes the goldens
// instead (look at every picture that changed before committing it).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "host_command.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

const char kSettings[] = "/apps_data/clock/settings.json";

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string joined(const DeviceAnswer& answer) {
    std::string out;
    for (const std::string& line : answer.lines) out += line + "\n";
    return out + answer.text;
}

// A file put on the card of a state folder before its boot.
void card_write(const std::string& state_dir, const std::string& path, const std::string& content) {
    std::string host = device_temp_path("card_file");
    std::ofstream(host, std::ios::binary) << content;
    std::string drive = card_drive(state_dir);
    std::string folder = path.substr(0, path.rfind('/'));
    host_command("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::" + folder);
    HostCommand copy = host_command("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path);
    std::remove(host.c_str());
    ASSERT_EQ(copy.status, 0) << copy.output;
}

std::string card_read(const std::string& state_dir, const std::string& path) {
    HostCommand type = host_command("MTOOLS_SKIP_CHECK=1 mtype -i " + card_drive(state_dir) + " ::" + path);
    return type.status == 0 ? type.output : "";
}

// The JSON text without blanks, for comparisons that do not depend on the file's formatting.
std::string compact(const std::string& json) {
    std::string out;
    for (char c : json)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// The device in bright light (both displays at their brightest, as the goldens show), booted, the
// timer application of the switch position running, the clock set to Monday 2024-01-01 07:03:00 UTC.
class ClockDevice {
public:
    explicit ClockDevice(const std::string& state_dir = "")
        : session_(DeviceSessionOptions{state_dir, true, {}, CLOCK_DEVICE}) {
        EXPECT_TRUE(session_.connected());
        boot();
    }

    void boot() {
        EXPECT_TRUE(send("lux 10000").ok);
        EXPECT_TRUE(send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(send("run-until 30 Starting Nolt").ok);
        EXPECT_TRUE(send("shell date 2024-01-01T07:03:00+00:00").ok);
        run(5);  // the displays reach the brightness of the bright light
    }

    // "loader open Clock ARGS", until the clock's screens have settled.
    void open(const std::string& args = "") {
        DeviceAnswer opened = send("shell loader open Clock" + (args.empty() ? "" : " " + args));
        EXPECT_TRUE(opened.ok && opened.lines.empty()) << joined(opened);
        EXPECT_TRUE(send("run-until 10 Starting Clock").ok);
        run(3);  // the desktop's hand-over and the clock's first screens
    }

    DeviceAnswer send(const std::string& command) { return session_.send(command); }
    void run(double seconds) { EXPECT_TRUE(send("run " + std::to_string(seconds)).ok); }
    // One short press, then time for what it starts (the transitions last up to 1.1 s).
    void click(const std::string& button) {
        EXPECT_TRUE(send("click " + button).ok);
        run(1.5);
    }
    // Encoder steps arrive as Up (positive) and Down presses, one a step.
    void turn(int steps) {
        for (int i = 0; i < std::abs(steps); i++) {
            EXPECT_TRUE(send(steps > 0 ? "encoder 1" : "encoder -1").ok);
            run(0.3);
        }
    }

    Screen snap(const std::string& display) { return screen_read(device_snap_file(session_, display)); }
    bool shows(const std::string& display, const std::string& font_name, const std::string& text,
               const TextOptions& options = {}) {
        return !screen_find_text(snap(display), screen_font_cached(font_name), text, options).empty();
    }
    ::testing::AssertionResult golden(const std::string& display, const std::string& name) {
        return snap_matches_golden(device_snap_file(session_, display), std::string(CLOCK_GOLDEN_DIR) + "/" + name,
                                   "CLOCK_UPDATE_GOLDENS");
    }
    std::string console() { return joined(send("console 200")); }
    // Presses the button, then streams the log at Debug level for the seconds (from before what the
    // press starts: the desktop hands over 100 ms after a request); what it printed.
    std::string click_and_log(const std::string& button, double seconds) {
        EXPECT_TRUE(send("click " + button).ok);
        DeviceAnswer answer = send("shell-for " + std::to_string(seconds) + " log debug");
        EXPECT_TRUE(answer.ok) << answer.text;
        return joined(answer);
    }
    // The Main scene's back menu: "Start" focused (grey on a lighter grey) above "Setup".
    bool shows_start_menu() {
        return shows("back", "nolt_regular_9", "Start", dark_on_light(120)) && shows("back", "nolt_regular_9", "Setup");
    }
    // "CLOCK" in the navigation bar (light on black) or on the mirror card's header (dark on light).
    bool shows_bar() { return shows("back", "nolt_regular_5", "CLOCK"); }
    bool shows_card() { return shows("back", "nolt_regular_5", "CLOCK", dark_on_light(100)); }
    static TextOptions dark_on_light(int threshold) {
        TextOptions options;
        options.inverted = true;
        options.threshold = threshold;
        return options;
    }
    bool updates_paused() { return has(joined(send("shell autoupdates")), "Automatic updates paused: yes"); }
    const std::string& state_dir() const { return session_.state_dir(); }
    DeviceRun quit() { return session_.quit(); }

private:
    DeviceSession session_;
};

// The seconds shown as "07:03:SS" (or the next minute's), -1 when none of them shows.
int shown_seconds(const Screen& front) {
    for (int s = 0; s < 120; s++) {
        char text[32];
        snprintf(text, sizeof(text), "07:%02d:%02d", 3 + s / 60, s % 60);
        if (!screen_find_text(front, screen_font_cached("nolt_bold_7"), text).empty()) return s;
    }
    return -1;
}

TEST(ClockScenario, MainStartsTheClockAndBackLeavesForTheApplicationsMenu) {
    ClockDevice device;
    device.open();
    EXPECT_TRUE(device.shows("front", "nolt_bold_7", "07:03")) << screen_ascii(device.snap("front"));
    EXPECT_TRUE(device.shows_start_menu()) << screen_ascii(device.snap("back"));
    EXPECT_TRUE(device.shows_bar());
    EXPECT_TRUE(device.golden("front", "main_front.png"));
    EXPECT_TRUE(device.golden("back", "main_back.png"));
    EXPECT_TRUE(device.updates_paused());

    // Start: the clock with the date (the default), the bar gone, the front mirrored on a card.
    device.click("ok");
    EXPECT_TRUE(device.shows("front", "nolt_bold_7", "07:03")) << screen_ascii(device.snap("front"));
    EXPECT_TRUE(device.shows("front", "nolt_regular_5", "Jan, Mon")) << screen_ascii(device.snap("front"));
    EXPECT_TRUE(device.shows_card()) << screen_ascii(device.snap("back"));
    EXPECT_FALSE(device.shows_bar()) << "the bar is gone";
    EXPECT_TRUE(device.golden("back", "clock_back.png"));
    EXPECT_TRUE(device.golden("front", "clock_front.png"));

    device.click("back");
    EXPECT_TRUE(device.shows_start_menu()) << screen_ascii(device.snap("back"));
    std::string logged = device.click_and_log("back", 2);
    EXPECT_TRUE(has(logged, "Starting application 'apps_menu' with args 'clock'")) << logged;
    device.run(1);
    EXPECT_FALSE(device.updates_paused()) << "leaving by Back resumes";
    EXPECT_EQ(device.quit().exit_status, 0);
}

TEST(ClockScenario, SecondsChangeEverySecondAndStayWithTheClock) {
    std::string dir = device_booted_state_dir();
    card_write(dir, kSettings, R"({"version": 1, "values": {"show_date": false, "show_seconds": true}})");
    ClockDevice device(dir);
    device.open("--skip-menu");
    EXPECT_FALSE(device.shows("front", "nolt_regular_5", "Jan, Mon")) << "the date is off";
    // The clock was set to 07:03:00 a few seconds ago and counts on from there.
    int first = shown_seconds(device.snap("front"));
    ASSERT_GE(first, 0) << screen_ascii(device.snap("front"));
    int changes = 0, last = first;
    for (int step = 1; step <= 30; step++) {
        device.run(0.1);
        int now = shown_seconds(device.snap("front"));
        ASSERT_GE(now, 0) << screen_ascii(device.snap("front"));
        ASSERT_LE(now - last, 1) << "no second is skipped";
        ASSERT_GE(now, last);
        if (now != last) {
            changes++;
            last = now;
        }
        if (step == 5) {
            EXPECT_LE(last - first, 1);
        }
        if (step == 15) {
            EXPECT_GE(last - first, 1) << "changed by 1.5 s";
        }
    }
    EXPECT_GE(changes, 2);
    EXPECT_LE(changes, 4);
    // The text follows the device's clock, by the tick of 100 ms at most.
    DeviceAnswer date = device.send("shell date");
    std::string now = joined(date);
    char expected[32];
    snprintf(expected, sizeof(expected), "07:%02d:%02d", 3 + last / 60, last % 60);
    char next[32];
    snprintf(next, sizeof(next), "07:%02d:%02d", 3 + (last + 1) / 60, (last + 1) % 60);
    EXPECT_TRUE(has(now, expected) || has(now, next)) << now << " against " << expected;
    EXPECT_EQ(device.quit().exit_status, 0);
}

TEST(ClockScenario, ArgumentsSkipTheMenuOrAreLoggedAndIgnored) {
    ClockDevice device;
    for (const char* args : {"--skip-menu", "-s"}) {
        SCOPED_TRACE(args);
        device.open(args);
        EXPECT_TRUE(device.shows("front", "nolt_regular_5", "Jan, Mon")) << screen_ascii(device.snap("front"));
        EXPECT_TRUE(device.shows_card()) << screen_ascii(device.snap("back"));
        EXPECT_FALSE(device.shows_bar());
        EXPECT_FALSE(device.shows_start_menu());
        device.click("back");
        EXPECT_TRUE(device.shows_start_menu()) << screen_ascii(device.snap("back"));
        EXPECT_TRUE(device.shows_bar()) << "the bar is back";
    }
    device.open("nope");
    const std::string console = device.console();
    EXPECT_TRUE(has(console, "[W][clock]") && has(console, "Unknown argument: nope.")) << console;
    EXPECT_TRUE(device.shows_start_menu()) << screen_ascii(device.snap("back"));
    // The loader's stop ends the clock and resumes automatic updates.
    EXPECT_TRUE(device.updates_paused());
    DeviceAnswer killed = device.send("shell loader kill");
    EXPECT_TRUE(has(joined(killed), "App stopped successfully")) << joined(killed);
    device.run(1);
    EXPECT_FALSE(device.updates_paused());
    EXPECT_EQ(device.quit().exit_status, 0);
}

TEST(ClockScenario, SetupTurnsTheDateOffForGood) {
    ClockDevice device;
    device.open();
    device.turn(1);  // "Setup"
    device.click("ok");
    EXPECT_TRUE(device.golden("front", "setup_front.png"));
    EXPECT_TRUE(device.golden("back", "setup_back.png"));
    device.click("ok");  // edit "Show date"
    device.turn(-1);     // off
    device.click("ok");
    device.click("back");
    EXPECT_TRUE(device.shows_start_menu()) << screen_ascii(device.snap("back"));
    EXPECT_EQ(compact(card_read(device.state_dir(), kSettings)),
              R"({"version":1,"values":{"show_date":false,"show_seconds":false}})");

    device.click("ok");  // Start
    EXPECT_TRUE(device.shows("front", "nolt_bold_7", "07:03")) << screen_ascii(device.snap("front"));
    EXPECT_FALSE(device.shows("front", "nolt_regular_5", "Jan, Mon")) << screen_ascii(device.snap("front"));
    EXPECT_TRUE(device.golden("front", "clock_no_date_front.png"));

    // The choice holds after a reset.
    EXPECT_TRUE(device.send("reset").ok);
    device.boot();
    device.open("-s");
    EXPECT_TRUE(device.shows("front", "nolt_bold_7", "07:03")) << screen_ascii(device.snap("front"));
    EXPECT_FALSE(device.shows("front", "nolt_regular_5", "Jan, Mon")) << screen_ascii(device.snap("front"));
    EXPECT_EQ(device.quit().exit_status, 0);
}

TEST(ClockScenario, AFileWithoutSecondsIsCompletedAndTwelveHoursShowTheMeridian) {
    std::string dir = device_booted_state_dir();
    card_write(dir, kSettings, R"({"version": 1, "values": {"show_date": true}})");
    card_write(dir, "/apps_data/time/settings.json", R"({"version": 1, "values": {"time_format": "12h"}})");
    ClockDevice device(dir);
    device.open();
    EXPECT_TRUE(device.shows("front", "nolt_bold_7", "7:03")) << screen_ascii(device.snap("front"));
    EXPECT_FALSE(device.shows("front", "nolt_bold_7", "07:03")) << "no zero padding in 12h";
    EXPECT_TRUE(device.shows("front", "nolt_regular_5", "AM")) << screen_ascii(device.snap("front"));
    EXPECT_EQ(compact(card_read(dir, kSettings)), R"({"version":1,"values":{"show_date":true,"show_seconds":false}})");

    device.click("ok");  // Start: seconds off, the date on
    EXPECT_TRUE(device.shows("front", "nolt_regular_5", "Jan, Mon")) << screen_ascii(device.snap("front"));
    EXPECT_EQ(shown_seconds(device.snap("front")), -1) << screen_ascii(device.snap("front"));
    EXPECT_EQ(device.quit().exit_status, 0);
}

// The updater's auto-update tick (every 300 s) tells why it skips: paused while the clock runs, the
// time window (02:00-05:00 by default) once the clock is left by Back or stopped by the loader.
TEST(ClockScenario, TheAutoUpdateTickSkipsOnPauseOnlyWhileTheClockRuns) {
    ClockDevice device;
    device.open();
    auto tick_log = [&device] {
        DeviceAnswer answer = device.send("shell-for 310 log debug");
        EXPECT_TRUE(answer.ok) << answer.text;
        return joined(answer);
    };
    const std::string paused = "Autoupdate: skipped, on pause";
    const std::string outside = "Autoupdate: skipped, outside time window (";
    std::string logged = tick_log();
    EXPECT_TRUE(has(logged, paused)) << logged;
    EXPECT_FALSE(has(logged, outside)) << logged;

    device.click("back");  // the Clock scene is not open: Back in Main leaves
    device.run(1);
    logged = tick_log();
    EXPECT_TRUE(has(logged, outside)) << logged;
    EXPECT_FALSE(has(logged, paused)) << logged;

    device.open();
    EXPECT_TRUE(has(joined(device.send("shell loader kill")), "App stopped successfully"));
    device.run(1);
    logged = tick_log();
    EXPECT_TRUE(has(logged, outside)) << logged;
    EXPECT_FALSE(has(logged, paused)) << logged;
    EXPECT_EQ(device.quit().exit_status, 0);
}

}  // namespace
