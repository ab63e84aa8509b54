// The account settings on the whole device in real time, the cloud played by Debian's mosquitto on the
// host's loopback (reached as "broker.test" through the Wi-Fi network) with mosquitto_pub answering on
// the link topics and mosquitto_sub counting what the device sends: the pairing code and its
// countdown, a new code when it runs out, a code already expired, a request nobody answers, the link,
// the linked account's screens and the unlink.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "host_background.h"
#include "host_command.h"
#include "loopback.h"
#include "png_file.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool wait_for(const std::function<bool()>& done, double seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// In any font the screens use: the theme's, the code's bold and the countdown's small ones.
::testing::AssertionResult shows(const Screen& screen, const std::string& text, bool inverted = false) {
    return screen_shows_any(
        screen, text,
        {.fonts = {"nolt_regular_5", "nolt_regular_7", "nolt_regular_9", "nolt_bold_10", "nolt_superscript_7"},
         .looks = screen_spacings(inverted ? TextOptions{.threshold = 48, .inverted = true} : TextOptions{})});
}

// Pixels where green clearly leads: the linked icon's mark.
size_t green_pixels(const std::string& snap) {
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> rgb = png_file_read(snap, PNG_FORMAT_RGB, &w, &h);
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        n += rgb[i + 1] > 100 && rgb[i + 1] > rgb[i] + 50 && rgb[i + 1] > rgb[i + 2] + 50;
    return n;
}

::testing::AssertionResult golden(const std::string& snap, const std::string& name) {
    return snap_matches_golden(snap, std::string(ACCOUNT_SETTINGS_GOLDEN_DIR) + "/" + name,
                               "ACCOUNT_SETTINGS_UPDATE_GOLDENS");
}

// The device's clock, set once: 2030-01-01 00:00:00 UTC, then running in real time.
constexpr int64_t kClockStart = 1893456000;

struct CloudDevice {
    std::string dir = device_booted_state_dir();
    uint16_t port = free_port();
    std::string conf = device_temp_path("account_mosquitto.conf"), log = device_temp_path("account_mosquitto.log"),
                sub = device_temp_path("account_sub.log");
    std::unique_ptr<Background> broker, watcher;
    std::unique_ptr<DeviceSession> device;
    std::string pub;   // mosquitto_pub with the broker's address
    std::string down;  // the device's down topics
    std::chrono::steady_clock::time_point clock_set;

    CloudDevice() {
        EXPECT_TRUE(card_write_file(dir, "/apps_data/wifi/settings.json",
                                    R"({"version": 1, "values": {"credentials": {"ssid": "testnet", )"
                                    R"("passphrase": "s3cret-pass", "security": "wpa2"}, )"
                                    R"("ip_config": {"management": "dhcp", "type": "v4"}}})"));
        EXPECT_TRUE(card_write_file(dir, "/apps_data/mqtt/settings.json",
                                    R"({"version": 1, "values": {"profile": "custom", )"
                                    R"("custom_url": "mqtt://broker.test:1883"}})"));
        std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
        broker = std::make_unique<Background>("mosquitto -v -c " + conf, log);
        EXPECT_TRUE(wait_for([&] { return read_file(log).find("running") != std::string::npos; }, 10));
        const std::string address = " -h 127.0.0.1 -p " + std::to_string(port) + " -V mqttv5 ";
        pub = "mosquitto_pub" + address + "-q 2 ";
        watcher = std::make_unique<Background>(
            "mosquitto_sub" + address + "-t 'devices/+/up/v1/link/request' -t 'sessions/+/up/v1/unlink' -v", sub);
        EXPECT_TRUE(wait_for([&] { return read_file(log).find("link/request (QoS 0)") != std::string::npos; }, 10));

        DeviceSessionOptions options;
        options.state_dir = dir;
        options.arguments = {"--time", "real",        "--wifi-ap", "testnet,wpa2,s3cret-pass",
                             "--dns",  "broker.test", "--connect", "wifi:1883=" + std::to_string(port)};
        device = std::make_unique<DeviceSession>(options);
        EXPECT_TRUE(device->connected());
        EXPECT_TRUE(send("run-until 60 MQTT Connected").ok) << read_file(log);
        std::smatch m;
        const std::string broker_log = read_file(log);
        EXPECT_TRUE(std::regex_search(broker_log, m, std::regex("u'DavoDav device ([0-9a-f]{24})'"))) << broker_log;
        down = "devices/" + m[1].str() + "/down/v1/";
        const DeviceAnswer date = send("shell date 2030-01-01T00:00:00Z");
        EXPECT_TRUE(!date.lines.empty() && date.lines.back().find("New datetime is") != std::string::npos) << date.text;
        clock_set = std::chrono::steady_clock::now();
    }
    ~CloudDevice() {
        if (device) {
            EXPECT_EQ(device->quit().exit_status, 0);
        }
    }
    DeviceAnswer send(const std::string& line) {
        const DeviceAnswer answer = device->send(line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
        return answer;
    }
    void key(const std::string& line, double settle = 0.5) {
        send(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(settle * 1000)));
    }
    int64_t now() const {
        return kClockStart +
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - clock_set).count();
    }
    size_t requests() { return count(read_file(sub), "/up/v1/link/request"); }
    bool wait_requests(size_t n) {
        return wait_for([&] { return requests() >= n; }, 5);
    }
    void give_code(const std::string& code, int64_t expires_at) {
        const std::string payload = R"({"code":")" + code + R"(","expires_at":)" + std::to_string(expires_at) + "}";
        EXPECT_EQ(std::system((pub + "-t " + down + "link/otp -m '" + payload + "'").c_str()), 0);
        EXPECT_TRUE(send("run-until 5 Link PIN: " + code).ok);
    }
    std::string snap_file(const std::string& display) { return device_snap_file(*device, display); }
    Screen snap(const std::string& display) { return screen_read(snap_file(display)); }
    // Snaps the display until it shows the text (5 s at most): the displays tell no event of a frame,
    // so the picture a key or a message leads to is read until it comes. The last snap is returned
    // either way.
    Screen until_shows(const std::string& display, const std::string& text, bool inverted = false) {
        Screen screen;
        wait_for(
            [&] {
                screen = snap(display);
                return static_cast<bool>(shows(screen, text, inverted));
            },
            5);
        return screen;
    }
    ::testing::AssertionResult becomes(const std::string& display, const std::string& text, bool inverted = false) {
        return shows(until_shows(display, text, inverted), text, inverted);
    }
    // The front's status view sets its first word against the icon, where the glyph finder loses it:
    // there the last word stands for the header.
    ::testing::AssertionResult both_show(const std::string& text, const std::string& front_text = "") {
        for (const char* display : {"front", "back"}) {
            const bool front = std::string(display) == "front";
            ::testing::AssertionResult shown = shows(snap(display), front && !front_text.empty() ? front_text : text);
            if (!shown) return shown << display;
        }
        return ::testing::AssertionSuccess();
    }
    // Opens the application, not linked: its menu's row is the scene ready for keys.
    void open() {
        send("shell loader open \"Account settings\"");
        EXPECT_TRUE(send("run-until 5 Starting Account settings").ok);
        EXPECT_TRUE(becomes("back", "Get pairing code", true));
    }
    bool reaches(const std::string& line) { return send("run-until 5 " + line).ok; }
};

// The countdown of a fresh code, one second late at most.
bool shows_ten_minutes(const Screen& screen) { return shows(screen, "10:00") || shows(screen, "9:59"); }

TEST(AccountSettingsEndToEnd, PairingCodesTheirEndsAndTheErrorsThroughMosquitto) {
    CloudDevice f;
    f.open();

    // A code counting down from ten minutes, on both displays.
    f.send("click ok");
    ASSERT_TRUE(f.wait_requests(1)) << read_file(f.sub);
    EXPECT_TRUE(f.becomes("back", "Enter this code on"));
    EXPECT_FALSE(shows(f.snap("front"), "AB12"));
    f.give_code("AB12", f.now() + 600);
    for (const char* display : {"front", "back"}) {
        const Screen screen = f.until_shows(display, "AB12");
        EXPECT_TRUE(shows(screen, "AB12")) << display;
        EXPECT_TRUE(shows_ten_minutes(screen)) << display;
    }

    // A code that runs out asks for exactly one new one, which replaces it.
    f.give_code("CD34", f.now() + 2);
    EXPECT_TRUE(f.becomes("front", "CD34"));
    ASSERT_TRUE(f.wait_requests(2)) << read_file(f.sub) << [&] {
        std::string text;
        for (const std::string& line : f.send("console 60").lines) text += line + "\n";
        return text;
    }() << screen_ascii(f.snap("front"));
    // A second request would come at a later tick of the countdown, which stopped at zero: two ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(f.requests(), 2u) << "one request per code that ran out";
    f.give_code("EF56", f.now() + 600);
    EXPECT_TRUE(f.becomes("front", "EF56"));

    // Ok asks for a new code; one that comes already expired ends in the error, and nothing more is asked:
    // neither now nor by the end of the next part, seconds later, past the request's 3000 ms limit.
    f.send("click ok");
    ASSERT_TRUE(f.wait_requests(3));
    const auto third_asked = std::chrono::steady_clock::now();
    f.give_code("GH78", f.now() - 1);
    EXPECT_TRUE(f.reaches("Link code expired on arrival"));
    f.until_shows("back", "Cannot connect");
    EXPECT_TRUE(f.both_show("Cannot connect", "connect"));
    for (const char* display : {"front", "back"}) {
        EXPECT_TRUE(golden(f.snap_file(display), std::string("error_") + display + ".png"));
    }
    // The request's 3000 ms limit is the one timer that could still move the screen: past it, the
    // error stays and nothing more was asked.
    std::this_thread::sleep_until(third_asked + std::chrono::milliseconds(3500));
    EXPECT_EQ(f.requests(), 3u) << read_file(f.sub);
    EXPECT_TRUE(f.both_show("Cannot connect", "connect"));
    // Ok there opens the Wi-Fi settings.
    f.send("click ok");
    EXPECT_TRUE(f.reaches("Starting Wifi settings"));

    // A request nobody answers ends in the error after 3000 ms: not at 2 s, by 3.8 s.
    f.open();
    f.send("click ok");
    ASSERT_TRUE(f.wait_requests(4));
    const auto asked = std::chrono::steady_clock::now();
    const Screen failed = f.until_shows("back", "Cannot connect");
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_TRUE(shows(failed, "Cannot connect"));
    EXPECT_GE(after, 2.0) << "still waiting";
    EXPECT_LE(after, 3.8);
    EXPECT_TRUE(f.both_show("Cannot connect", "connect"));
    EXPECT_EQ(f.requests(), 4u) << "nothing asked since the expired code\n" << read_file(f.sub);
    f.send("click back");
    EXPECT_TRUE(f.reaches("Starting Settings menu"));
}

TEST(AccountSettingsEndToEnd, LinkedAccountScreensAndTheUnlinkThroughMosquitto) {
    CloudDevice f;
    f.open();
    f.send("click ok");
    ASSERT_TRUE(f.wait_requests(1));
    f.give_code("AB12", f.now() + 600);
    EXPECT_TRUE(f.becomes("front", "AB12"));
    EXPECT_EQ(std::system((f.pub + "-t " + f.down +
                           "link/token -m '{\"session_id\":\"s-1\",\"token\":\"tok-1\",\"email\":\"jane@example.com\","
                           "\"user_id\":\"u-1\"}'")
                              .c_str()),
              0);
    // "Connecting..." stands only while the service reconnects with the new session, well under the
    // time of a snapshot on the loopback: the linked info that follows is waited for.
    EXPECT_TRUE(f.reaches("Link done!"));
    EXPECT_TRUE(wait_for([&] { return bool(shows(f.snap("back"), "Connected", true)); }, 10));
    // The list's scroll bar settles a moment later, longer on a loaded host.
    wait_for([&] { return bool(golden(f.snap_file("back"), "linked_back.png")); }, 5);
    // Black on the back's white card; the front's e-mail scrolls in its 72 columns.
    EXPECT_TRUE(shows(f.snap("front"), "Connected"));
    EXPECT_TRUE(shows(f.snap("back"), "Connected", true));
    EXPECT_TRUE(shows(f.snap("back"), "j...@example.com", true));
    EXPECT_TRUE(golden(f.snap_file("back"), "linked_back.png"));

    // Into the dialog, which opens on "Cancel", and Back out of every scene to the menu.
    f.send("click ok");
    EXPECT_TRUE(f.becomes("back", "Unlink account", true));
    f.send("click ok");
    const Screen dialog = f.until_shows("back", "Cancel", true);
    EXPECT_TRUE(shows(dialog, "j...@example.com"));
    EXPECT_TRUE(shows(dialog, "Cancel", true));
    EXPECT_FALSE(shows(dialog, "Unlink", true));
    f.send("click back");
    EXPECT_TRUE(f.becomes("back", "Unlink account", true));
    // A key taken twice would pass the info on its way to the menu: a settled look, not the first.
    f.key("click back");
    EXPECT_TRUE(shows(f.snap("back"), "j...@example.com", true)) << "the info again, its keys not taken twice";
    f.send("click back");
    EXPECT_TRUE(f.reaches("Starting Settings menu"));
    EXPECT_TRUE(f.becomes("back", "Account", true));
    EXPECT_TRUE(wait_for([&] { return green_pixels(f.snap_file("front")) > 0; }, 5)) << "the linked icon";
    // The keys reach the menu: nothing of the application is left on the layer.
    f.send("encoder 1");
    EXPECT_TRUE(f.becomes("back", "Sound", true));
    f.send("encoder -1");
    EXPECT_TRUE(f.becomes("back", "Account", true));

    // Unlink: the cloud hears of it, and the menu row turns gray.
    f.send("click ok");
    EXPECT_TRUE(f.reaches("Starting Account settings"));
    EXPECT_TRUE(f.becomes("back", "j...@example.com", true));
    f.send("click ok");
    EXPECT_TRUE(f.becomes("back", "Unlink account", true));
    f.send("click ok");
    EXPECT_TRUE(f.becomes("back", "Cancel", true));
    f.send("encoder -1");
    EXPECT_TRUE(f.becomes("back", "Unlink", true));
    f.send("click ok");
    EXPECT_TRUE(f.reaches("Starting Settings menu"));
    EXPECT_TRUE(wait_for([&] { return count(read_file(f.sub), "sessions/s-1/up/v1/unlink") == 1; }, 5))
        << read_file(f.sub);
    EXPECT_TRUE(f.becomes("back", "Account", true));
    EXPECT_TRUE(wait_for([&] { return green_pixels(f.snap_file("front")) == 0; }, 5)) << "the gray icon";
}

}  // namespace
