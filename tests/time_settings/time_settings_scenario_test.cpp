// Time settings on the whole device in stepped time, through the control socket: the menu and the
// lists read as texts off both displays, the zone and the format checked through the command line
// ("timezone", "date") and the time service's settings file read off the card with mtools.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "card_image.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

const char kSettingsFile[] = "/apps_data/time/settings.json";

const ScreenFont& back_font() {
    static const ScreenFont font = screen_font("nolt_regular_9");
    return font;
}
constexpr TextOptions kFocused{.threshold = 122, .inverted = true};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// "HH:MM" of the local time the "date" command prints ("YYYY-MM-DDTHH:MM:SS+hh:mm").
std::string hours_minutes(const std::string& date) {
    const size_t t = date.find('T');
    return t == std::string::npos ? "" : date.substr(t + 1, 5);
}

struct TimeDevice {
    DeviceSession device;

    explicit TimeDevice(const std::string& state_dir = device_booted_state_dir())
        : device(DeviceSessionOptions{.state_dir = state_dir}) {
        boot();
    }

    void boot() {
        // Bright light: the displays at full brightness, so the focused row stands apart.
        send("lux 10000");
        send("run-until 60 Startup complete");
        send("run-until 10 Starting Nolt");
        send("run 10");
    }
    void open() {
        send("shell loader open \"Time settings\"");
        send("run-until 5 Starting Time settings");
        send("run 1");
    }
    void send(const std::string& line) {
        const DeviceAnswer answer = device.send(line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
    }
    void key(const std::string& line) {
        send(line);
        send("run 0.5");
    }
    // What a shell command printed, its lines joined.
    std::string shell(const std::string& line) {
        const DeviceAnswer answer = device.send("shell " + line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
        std::string out;
        for(const std::string& l : answer.lines) out += l + "\n";
        return out;
    }
    // The clock in place of the running application, on its Main scene (the time, no seconds).
    void open_clock() {
        EXPECT_TRUE(has(shell("loader kill"), "App stopped successfully"));
        const std::string opened = shell("loader open Clock");
        EXPECT_EQ(opened, "") << opened;
        send("run 3");  // its start is over before the shell's answer: what it shows tells it runs
    }
    Screen back() { return screen_read(device_snap_file(device, "back")); }
    Screen front() { return screen_read(device_snap_file(device, "front")); }
    bool back_shows(const std::string& text, const TextOptions& options = {}) {
        return screen_shows(back(), back_font(), text, options);
    }
};

TEST(TimeSettings, ChoosingAZoneStoresItAndEveryReaderShowsIt) {
    TimeDevice d;
    EXPECT_TRUE(has(d.shell("timezone Asia/Kolkata"), "Timezone set OK"));
    d.open();
    EXPECT_TRUE(d.back_shows("Time zone        IST>", kFocused));
    EXPECT_TRUE(d.back_shows("Time format       24h>"));

    d.key("click ok");
    // The rows are cut at the list's right edge: the names are read by their beginning.
    EXPECT_TRUE(d.back_shows("UTC+05:30, Asia/Kolk", kFocused)) << "the list opens at the stored zone";
    EXPECT_TRUE(d.back_shows("UTC+05:30, Asia/Colom")) << "sorted by offset, then by name";
    d.key("encoder 1");
    EXPECT_TRUE(d.back_shows("UTC+05:45, Asia/Kat", kFocused));
    d.key("click ok");
    EXPECT_TRUE(d.back_shows("Time zone      +0545>", kFocused)) << "back on the menu at once";

    EXPECT_EQ(d.shell("timezone"), "Asia/Kathmandu\n");
    EXPECT_TRUE(has(d.shell("date"), "+05:45"));

    // The clock reads the same settings: Kathmandu's time, as "date" gives it before or after the snapshot.
    d.open_clock();
    const std::string before = hours_minutes(d.shell("date"));
    const Screen shown = d.front();
    const std::string after = hours_minutes(d.shell("date"));
    ASSERT_EQ(before.size(), 5u);
    EXPECT_TRUE(screen_shows(shown, screen_font_cached("nolt_bold_7"), before) || screen_shows(shown, screen_font_cached("nolt_bold_7"), after))
        << before << " or " << after << "\n" << screen_ascii(shown);
    const DeviceRun end = d.device.quit();
    EXPECT_TRUE(has(device_card_file(d.device.state_dir(), kSettingsFile), "\"Asia/Kathmandu\""));
    EXPECT_FALSE(has(end.console, "Error setting timezone")) << end.console;
}

TEST(TimeSettings, BackFromTheZoneListChangesNothing) {
    TimeDevice d;
    EXPECT_TRUE(has(d.shell("timezone Europe/Berlin"), "Timezone set OK"));
    d.open();
    d.key("click ok");
    d.key("encoder 1");
    d.key("encoder 1");
    d.key("click back");
    EXPECT_TRUE(d.back_shows("Time zone        CET>", kFocused));
    EXPECT_EQ(d.shell("timezone"), "Europe/Berlin\n");
    d.device.quit();
    EXPECT_TRUE(has(device_card_file(d.device.state_dir(), kSettingsFile), "\"Europe/Berlin\""));
}

TEST(TimeSettings, TwelveHourFormatAppliesAtOnceAndSurvivesAReset) {
    TimeDevice d;
    d.open();
    d.key("encoder 1");
    EXPECT_TRUE(d.back_shows("Time format       24h>", kFocused));
    d.key("click ok");
    EXPECT_TRUE(d.back_shows("24h", kFocused));
    d.key("click ok");  // edit the selector
    d.key("encoder 1"); // the next choice
    EXPECT_TRUE(d.back_shows("12h", kFocused));
    EXPECT_TRUE(has(d.shell("storage read /ext/apps_data/time/settings.json"), "\"12h\"")) << "saved at once";
    d.key("click ok");
    d.key("click back");
    EXPECT_TRUE(d.back_shows("Time format       12h>"));
    d.open_clock();
    const Screen shown = d.front();
    EXPECT_TRUE(screen_shows(shown, screen_font_cached("nolt_regular_5"), "AM") || screen_shows(shown, screen_font_cached("nolt_regular_5"), "PM"))
        << "the clock follows the new format at once\n" << screen_ascii(shown);

    d.send("reset");
    d.boot();
    d.open();
    EXPECT_TRUE(d.back_shows("Time format       12h>"));
}

}  // namespace
