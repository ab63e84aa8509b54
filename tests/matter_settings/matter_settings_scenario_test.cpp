// The smart-home settings on the product's virtual device in stepped time: a saved network for the
// access point around the co-processor put on the card, the co-processor model's Matter stack and its
// controller, the status lights; texts read off `snap front` / `snap back` in the build's fonts and the
// QR code read back by zbarimg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "png_file.h"
#include "qr_read.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

// A text in any of the theme's regular fonts: light on dark, or dark on light (a focused row, the
// white code card).
ScreenTextSearch any_look() {
    ScreenTextSearch search{.looks = screen_spacings({.threshold = 48})};
    for (const TextOptions& look : screen_spacings({.threshold = 122, .inverted = true})) search.looks.push_back(look);
    return search;
}
const ScreenTextSearch kAnyLook = any_look();

bool find(const Screen& screen, const std::string& text) {
    return !screen_find_text_any(screen, text, kAnyLook).empty();
}

::testing::AssertionResult shows(const Screen& screen, const std::string& text) {
    return screen_shows_any(screen, text, kAnyLook);
}

// A focused row: dark on the row's light background.
::testing::AssertionResult focused(const Screen& screen, const std::string& text) {
    return screen_shows_any(screen, text,
                            {.looks = {{.threshold = 48, .inverted = true}, {.threshold = 122, .inverted = true}}});
}

::testing::AssertionResult golden(const std::string& snap, const std::string& name) {
    return snap_matches_golden(snap, std::string(MATTER_SETTINGS_GOLDEN_DIR) + "/" + name,
                               "MATTER_SETTINGS_UPDATE_GOLDENS");
}

// Pixels of a back snapshot at least as light as the code card's white at this brightness (143).
size_t lit_pixels(const std::string& snap) {
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> grey = png_file_read(snap, PNG_FORMAT_GRAY, &w, &h);
    return static_cast<size_t>(std::count_if(grey.begin(), grey.end(), [](uint8_t p) { return p >= 120; }));
}

const std::string kSavedNetwork =
    R"({"version": 1, "values": {"credentials": {"ssid": "TestNet", "passphrase": "secret123", "security": "wpa2"},)"
    R"( "ip_config": {"management": "static", "type": "v4", "ipv4": {"address": "10.0.2.15", "mask": )"
    R"("255.255.255.0", "gateway": "10.0.2.2"}}}})";

// `coproc status-lights`: the command id, then preset and colour (blue, green, red, alpha).
constexpr const char* kBlinkWhite = "00 04 FF FF FF FF";
constexpr const char* kOff = "00 00 00 00 00 00";

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The text after "KEY: " on the last console line that has it.
std::string logged_value(const std::string& console, const std::string& key) {
    const size_t at = console.rfind(key + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 2;
    return console.substr(start, console.find_first_of("\r\n", start) - start);
}

struct MatterDevice {
    std::string state_dir = device_booted_state_dir();
    std::unique_ptr<DeviceSession> device;

    MatterDevice() {
        EXPECT_TRUE(card_write_file(state_dir, "/apps_data/wifi/settings.json", kSavedNetwork));
        device = std::make_unique<DeviceSession>(
            DeviceSessionOptions{.state_dir = state_dir, .arguments = {"--wifi-ap", "TestNet,wpa2,secret123"}});
        EXPECT_TRUE(device->connected());
        send("lux 10000");
        boot();
    }
    void boot() {
        send("run-until 60 Startup complete");
        const DeviceAnswer joined_net = send("run-until 60 Connection success");
        EXPECT_TRUE(joined_net.ok) << joined_net.text;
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
    void turn(int steps) {
        for (int step = 0; step < steps; step++) {
            send("encoder 1");
            send("run 0.1");
        }
        send("run 0.3");
    }
    std::string snap_file(const std::string& display) { return device_snap_file(*device, display); }
    Screen snap(const std::string& display) { return screen_read(snap_file(display)); }
    std::string console() { return joined(device->send("console 200").lines); }
    void open() {
        send("shell loader open \"Matter settings\"");
        send("run-until 5 Starting Matter settings");
        send("run 1");
    }
    // The settings menu by the switch, past its card, on its third row: Smart home, below Wi-Fi.
    void open_from_menu() {
        send("switch settings");
        send("run-until 5 Starting Settings menu");
        send("run 1");
        click("ok");
        turn(2);
        EXPECT_TRUE(focused(snap("back"), "Smart home"));
        send("click ok");
        send("run-until 5 Starting Matter settings");
        send("run 1");
    }
    // Back on the first page.
    void back_to_menu() {
        send("click back");
        EXPECT_TRUE(send("run-until 5 Starting Settings menu").ok);
        send("run 1");
        EXPECT_TRUE(focused(snap("back"), "Smart home")) << "the menu opens on the Smart home row";
    }
    // Pair device, the first item, chosen on the main page.
    void pair() {
        click("ok");
        send("run 0.5");
    }
    // The last effect the lights were told to run (brightness records start with 01).
    std::string lights() {
        const std::vector<std::string> lines = send("coproc status-lights").lines;
        auto preset = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& line) { return line.rfind("00 ", 0) == 0; });
        return preset == lines.rend() ? "" : *preset;
    }
    bool poller_runs() { return joined(send("shell top").lines).find("SettingsWifiPoller") != std::string::npos; }
    double time() { return std::atof(device->send("time").text.c_str()); }
};

void expect_main(MatterDevice& f, bool forget) {
    const Screen back = f.snap("back");
    EXPECT_TRUE(focused(back, "Pair device"));
    EXPECT_EQ(find(back, "Forget all pairings"), forget) << screen_ascii(back);
    EXPECT_TRUE(shows(back, "SMART HOME"));
}

TEST(MatterSettings, PairingShowsTheCodesAndACommissioningEndsConnectedWithForgetOffered) {
    MatterDevice f;
    f.open_from_menu();
    expect_main(f, false);
    EXPECT_TRUE(f.poller_runs());

    f.pair();
    const std::string card = f.snap_file("back");
    const Screen back = screen_read(card);
    EXPECT_TRUE(shows(back, "Ready to pair"));
    EXPECT_TRUE(shows(back, "Manual code"));
    EXPECT_FALSE(shows(back, "SETTINGS")) << "the card covers the navigation bar";
    const std::string console = f.console();
    const std::string qr = logged_value(console, "QR code"), manual = logged_value(console, "Manual code");
    ASSERT_EQ(qr.rfind("MT:", 0), 0u) << console;
    ASSERT_EQ(manual.size(), 11u) << console;
    EXPECT_TRUE(shows(back, manual));
    EXPECT_EQ(qr_read_png(card), qr);
    EXPECT_TRUE(golden(card, "codes_back.png"));
    const std::string prompt = f.snap_file("front");
    EXPECT_TRUE(shows(screen_read(prompt), "Look at back"));
    EXPECT_TRUE(golden(prompt, "codes_front.png"));
    EXPECT_EQ(f.lights(), kBlinkWhite);

    // Started now, the result half a second later.
    f.send("controller commission ok");
    f.send("run 0.1");
    EXPECT_TRUE(shows(f.snap("back"), "Connecting..."));
    EXPECT_TRUE(shows(f.snap("back"), "Might take a few minutes"));
    EXPECT_TRUE(shows(f.snap("front"), "Connecting..."));
    EXPECT_EQ(f.lights(), kOff) << "the codes are gone";
    f.send("click back");
    f.send("run 0.2");
    EXPECT_TRUE(shows(f.snap("back"), "Connecting...")) << "Back does nothing";
    f.send("run 0.5");
    EXPECT_TRUE(shows(f.snap("back"), "Connected"));
    EXPECT_TRUE(shows(f.snap("front"), "Connected"));

    f.click("back");
    expect_main(f, true);
    f.back_to_menu();
    EXPECT_FALSE(f.poller_runs());
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_EQ(end.console.find("[CRASH]"), std::string::npos) << end.console;
}

TEST(MatterSettings, AFailedCommissioningSaysSoAndTheSwitchTakesTheCodesAway) {
    MatterDevice f;
    f.open_from_menu();
    f.pair();
    f.send("controller commission fail");
    f.send("run 1");
    EXPECT_TRUE(shows(f.snap("back"), "Cannot connect"));
    EXPECT_TRUE(shows(f.snap("front"), "Cannot connect"));
    f.click("back");
    expect_main(f, false);

    // Leaving by the switch while the codes show: the lights off, the card gone with the application.
    f.pair();
    EXPECT_EQ(f.lights(), kBlinkWhite);
    f.send("switch nolt");
    EXPECT_TRUE(f.send("run-until 5 Starting Nolt").ok);
    f.send("run 1");
    EXPECT_EQ(f.lights(), kOff);
    const std::string after = f.snap_file("back");
    EXPECT_FALSE(find(screen_read(after), "Ready to pair"));
    EXPECT_EQ(qr_read_png(after), "");
    EXPECT_LT(lit_pixels(after), 4000u) << "no white card left";
    EXPECT_FALSE(f.poller_runs());
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(MatterSettings, WithoutALinkPairDeviceOpensTheWifiSettingsWithinOnePollPeriod) {
    MatterDevice f;
    f.open();
    f.send("wifi ap lost TestNet");
    f.send("run 2.1");
    f.send("click ok");
    EXPECT_TRUE(f.send("run-until 1 Starting Wifi settings").ok) << f.console();
    f.send("run 1");
    const std::vector<std::string> frames = f.send("controller log").lines;
    EXPECT_EQ(std::find(frames.begin(), frames.end(), "Commission"), frames.end()) << "no window opened";
    EXPECT_NE(f.lights(), kBlinkWhite);
    EXPECT_FALSE(f.poller_runs());
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(MatterSettings, ForgetAllPairingsResetsTheStackAndRestartsTwoAndAHalfSecondsLater) {
    MatterDevice f;
    f.open();
    f.pair();
    f.send("controller commission ok");
    f.send("run 1");
    f.click("back");
    expect_main(f, true);

    f.turn(1);
    EXPECT_TRUE(focused(f.snap("back"), "Forget all pairings"));
    f.send("click ok");
    f.send("run 0.5");
    EXPECT_TRUE(shows(f.snap("back"), "Restarting device..."));
    const std::vector<std::string> frames = f.send("controller log").lines;
    EXPECT_NE(std::find(frames.begin(), frames.end(), "Reset"), frames.end()) << joined(frames);
    const double before = f.time();
    f.send("run 1.9");  // 2.4 s after the choice
    EXPECT_NEAR(f.time(), before + 1.9, 0.01) << "no restart yet";
    // The front's header is wider than its room: it has scrolled to its end, dots and all.
    EXPECT_TRUE(shows(f.snap("front"), "device..."));
    f.send("run 0.3");  // 2.7 s: the firmware starts again
    EXPECT_LT(f.time(), 0.3);
    EXPECT_NE(f.console().find("Boot mode 0"), std::string::npos);

    f.send("run 12");  // the network joined again, the brightness back up
    f.open();
    expect_main(f, false);
    f.back_to_menu();
    EXPECT_FALSE(f.poller_runs());
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(MatterSettings, ASilentMatterStackAtPairDeviceReturnsToTheMenuWithAnError) {
    MatterDevice f;
    f.open();
    f.send("controller silent on");
    f.send("click ok");
    EXPECT_TRUE(f.send("run-until 8 Starting Settings menu").ok);
    f.send("run 1");
    EXPECT_TRUE(focused(f.snap("back"), "Smart home"));
    const std::string console = f.console();
    EXPECT_NE(console.find("[E][MatterSettings] Commissioning request failed: Timeout"), std::string::npos) << console;
    EXPECT_FALSE(f.poller_runs());
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
