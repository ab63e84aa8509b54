// The applications menu and the message application on the product's device in stepped time: the
// mode switch's Apps position, the clock chosen and resumed, the menu's settings file (read on the
// device's command line and put on the card with mtools before a boot), texts read off the snapshots.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "card_image.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

const char kMenuFile[] = "/apps_data/apps_menu/settings.json";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A text in any of the theme's fonts, light on dark or dark on light.
::testing::AssertionResult shows(const Screen& screen, const std::string& text) {
    return screen_shows_any(screen, text,
                            {.fonts = {"nolt_regular_5", "nolt_regular_7", "nolt_regular_9", "nolt_regular_14"},
                             .looks = {{.threshold = 60}, {.threshold = 122, .inverted = true}}});
}

struct AppsDevice {
    std::string state_dir = device_booted_state_dir();
    std::unique_ptr<DeviceSession> device;

    explicit AppsDevice(const std::string& menu_file = "") {
        if (!menu_file.empty()) {
            EXPECT_TRUE(card_write_file(state_dir, kMenuFile, menu_file));
        }
        device = std::make_unique<DeviceSession>(DeviceSessionOptions{.state_dir = state_dir});
        EXPECT_TRUE(device->connected());
        send("lux 10000");
        send("run-until 60 Startup complete");
        send("run-until 30 Starting Nolt");
        send("run 3");
    }
    DeviceAnswer send(const std::string& line) {
        const DeviceAnswer answer = device->send(line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
        return answer;
    }
    // Sends the line, then lets time pass until the loader starts the application and a while more.
    void expect_start(const std::string& line, const std::string& application, double settle = 2) {
        send(line);
        EXPECT_TRUE(device->send("run-until 10 Starting " + application).ok) << line;
        send("run " + std::to_string(settle));
    }
    Screen snap(const std::string& display) { return screen_read(device_snap_file(*device, display)); }
    // The menu's file as the device reads it (after the command's size line), blanks removed.
    std::string menu_file() {
        std::string out;
        for (const std::string& line : send(std::string("shell storage read /ext") + kMenuFile).lines) {
            if (out.empty() && line.rfind('{', 0) != 0) continue;
            for (char c : line)
                if (c != ' ' && c != '\t') out += c;
        }
        return out;
    }
};

TEST(AppsMenu, TheChosenClockIsResumedUntilItReturnsToTheMenu) {
    AppsDevice f;
    f.expect_start("switch apps", "AppsMenu", 0.7);  // before the card's background plays over the title
    EXPECT_TRUE(shows(f.snap("front"), "APPS"));
    EXPECT_TRUE(shows(f.snap("back"), "APPS"));
    f.send("click ok");
    f.send("run 1.5");
    EXPECT_TRUE(shows(f.snap("front"), "Clock"));
    EXPECT_TRUE(shows(f.snap("back"), "Clock"));
    f.expect_start("click ok", "Clock");
    EXPECT_EQ(f.menu_file(), R"({"version":1,"values":{"active_application":"clock"}})");

    f.expect_start("switch nolt", "Nolt");
    f.expect_start("switch apps", "Clock");
    EXPECT_FALSE(shows(f.snap("back"), "Setup")) << "the clock without its start menu";

    f.send("click back");
    f.send("run 1.5");
    EXPECT_TRUE(shows(f.snap("back"), "Setup")) << "the clock's start menu";
    f.expect_start("click back", "AppsMenu");
    EXPECT_TRUE(shows(f.snap("back"), "Clock")) << "the menu, past the title card";
    EXPECT_EQ(f.menu_file(), R"({"version":1,"values":{"active_application":""}})");
    const DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_FALSE(contains(end.console, "not found")) << end.console;
}

TEST(AppsMenu, AChoiceThatIsNoApplicationOfTheMenuShowsTheMenu) {
    AppsDevice f(R"({"version": 1, "values": {"active_application": "x"}})");
    f.expect_start("switch apps", "AppsMenu");
    EXPECT_TRUE(shows(f.snap("back"), "APPS"));
    const DeviceRun end = f.device->quit();
    EXPECT_FALSE(contains(end.console, "Application \"x\" not found")) << end.console;
}

TEST(MessageApp, ShowsItsTextOrTheGreetingUntilBackAndTheDesktopsStartErrors) {
    AppsDevice f;
    f.expect_start("shell loader open Message Boom", "Message");
    EXPECT_TRUE(shows(f.snap("front"), "Boom"));
    f.send("click back");
    f.send("run 1");
    f.expect_start("shell loader open Message", "Message");
    EXPECT_TRUE(shows(f.snap("front"), "Hello There"));
    f.send("click back");
    f.send("run 1");
    // The loader's error is wider than the display: it scrolls, and within a round both its ends show.
    f.expect_start("shell loader open nope", "Message");
    bool start = false, end_shown = false;
    for(int i = 0; i < 16 && !(start && end_shown); i++) {
        const Screen front = f.snap("front");
        start = start || shows(front, "Application");
        end_shown = end_shown || shows(front, "not found");
        f.send("run 0.5");
    }
    EXPECT_TRUE(start);
    EXPECT_TRUE(end_shown);
    const DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
