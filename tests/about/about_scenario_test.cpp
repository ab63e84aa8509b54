// About on the whole device in stepped time, through the control socket: the pages read as texts off
// both displays, the device name seeded on the card with mtools, the chip's unique id set in the flash
// model's state file before boot so that the serial number and the USB address are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

// The unique id as the chip holds it; the firmware shows it in reverse byte order, and the USB
// address of a unit without production data is 02:56:54 with bytes 2, 0 and 6 of it.
const uint8_t kUid[12] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb};
const char kSerialFirst[] = "cbbaa9988776655443";
const char kSerialSecond[] = "322110";
const char kUsbMac[] = "02:56:54:32:10:76";

// The flash model's state file: a 16-byte head and the 512 OTP bytes before the unique id.
constexpr size_t kUidOffset = 16 + 512;

const ScreenFont& back_font() {
    static const ScreenFont font = screen_font("nolt_regular_7");
    return font;
}
const ScreenFont& front_font() {
    static const ScreenFont font = screen_font("nolt_regular_5");
    return font;
}
// Rows of the back's submenus and menus; the focused one is dark on light.
const ScreenFont& row_font() {
    static const ScreenFont font = screen_font("nolt_regular_9");
    return font;
}
constexpr TextOptions kFocused{.threshold = 122, .inverted = true};

std::string about_state_dir(const std::string& name) {
    const std::string dir = device_booted_state_dir();
    const std::string flash = dir + "/flash.bin";
    std::fstream file(flash, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(kUidOffset);
    file.write(reinterpret_cast<const char*>(kUid), sizeof(kUid));
    EXPECT_TRUE(file.good()) << flash;
    if(!name.empty()) {
        EXPECT_TRUE(card_write_file(dir, "/apps_data/device_name/settings.json",
                                    R"({"version": 1, "values": {"name": ")" + name + R"("}})"));
    }
    return dir;
}

struct AboutDevice {
    DeviceSession device;

    explicit AboutDevice(const std::string& name = "", std::vector<std::string> arguments = {})
        : device(DeviceSessionOptions{.state_dir = about_state_dir(name), .arguments = std::move(arguments)}) {
        // Bright light: the displays at full brightness, so the texts' greys stand apart.
        send("lux 10000");
        send("run-until 60 Startup complete");
        send("run-until 10 Starting Nolt");
        send("run 10");
        send("shell loader open About");
        send("run-until 5 Starting About");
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
    // The page of the main submenu at this position (0 General, 1 Firmware, 2 Compliance Info).
    void open_page(int position) {
        for(int i = 0; i < position; i++) key("encoder 1");
        key("click ok");
    }
    Screen back() { return screen_read(device_snap_file(device, "back")); }
    Screen front() { return screen_read(device_snap_file(device, "front")); }
};

// Where the text stands on the back, or y = -1.
int back_y(const Screen& screen, const std::string& text) {
    const std::vector<TextSpot> spots = screen_find_text(screen, back_font(), text);
    return spots.empty() ? -1 : spots.front().y;
}

// Every text the page shows on the back as Down scrolls it to its end.
std::vector<Screen> scroll_back_pages(AboutDevice& d, int downs) {
    std::vector<Screen> screens{d.back()};
    for(int i = 0; i < downs; i++) {
        d.key("encoder 1");
        screens.push_back(d.back());
    }
    return screens;
}

bool shown_on_any(const std::vector<Screen>& screens, const std::string& text) {
    return std::any_of(screens.begin(), screens.end(),
                       [&](const Screen& s) { return screen_shows(s, back_font(), text); });
}

// The distance from the hardware line's label to the next label below it on one screen.
int hardware_to_usb(const std::vector<Screen>& screens) {
    for(const Screen& s : screens) {
        const int hardware = back_y(s, "Hardware version:");
        const int usb = back_y(s, "Mac address [USB]:");
        if(hardware >= 0 && usb >= 0) return usb - hardware;
    }
    return -1;
}

TEST(About, GeneralShowsTheNameLiterallyAndTheModelsIdentity) {
    AboutDevice d("a#b");
    const Screen main = d.back();
    EXPECT_TRUE(screen_shows(main, row_font(), "General", kFocused));
    EXPECT_TRUE(screen_shows(main, row_font(), "Compliance Info"));
    d.open_page(0);
    const std::string snap = device_snap_file(d.device, "back");
    const Screen first = screen_read(snap);
    EXPECT_TRUE(screen_shows(first, back_font(), "Name: a#b"));
    EXPECT_TRUE(snap_matches_golden(snap, std::string(ABOUT_GOLDEN_DIR) + "/back_general.png", "ABOUT_UPDATE_GOLDENS"));

    const std::vector<Screen> screens = scroll_back_pages(d, 8);
    EXPECT_TRUE(shown_on_any(screens, kSerialFirst));
    EXPECT_TRUE(shown_on_any(screens, kSerialSecond));
    EXPECT_TRUE(shown_on_any(screens, "0.F1B0C0")) << "a unit without production data, this build's target";
    EXPECT_TRUE(shown_on_any(screens, "02:91:70:00:00:01"));
    EXPECT_TRUE(shown_on_any(screens, "02:91:70:00:00:02"));
    EXPECT_TRUE(shown_on_any(screens, kUsbMac));
    EXPECT_TRUE(shown_on_any(screens, "72x16 (LED)"));
    EXPECT_TRUE(shown_on_any(screens, "160x80 (OLED)"));
    EXPECT_EQ(hardware_to_usb(screens), 6 * back_font().line_height) << "Wi-Fi and BLE between";
}

TEST(About, WithoutTheCoprocessorsInformationBothAddressLinesAreLeftOut) {
    AboutDevice d("", {"--coproc-fault", "silent-channel:9"});
    d.open_page(0);
    EXPECT_TRUE(screen_shows(d.back(), back_font(), "Name: DAVO Dav"));
    const std::vector<Screen> screens = scroll_back_pages(d, 8);
    EXPECT_TRUE(shown_on_any(screens, kUsbMac));
    EXPECT_FALSE(shown_on_any(screens, "Mac address [Wi-Fi]:"));
    EXPECT_FALSE(shown_on_any(screens, "Mac address [BLE]:"));
    EXPECT_FALSE(shown_on_any(screens, "02:91:70:00:00:01"));
    EXPECT_EQ(hardware_to_usb(screens), 2 * back_font().line_height) << "the USB line right after the hardware";
}

TEST(About, DownScrollsThePageOnBothDisplays) {
    AboutDevice d;
    d.open_page(0);
    const Screen front = d.front();
    const int before = back_y(d.back(), "Hardware version:");
    ASSERT_GE(before, 0);
    d.key("encoder 1");
    EXPECT_EQ(back_y(d.back(), "Hardware version:"), before - 80 / 8) << "an eighth of the display";
    EXPECT_NE(d.front().level, front.level);
    d.key("encoder -1");
    EXPECT_EQ(back_y(d.back(), "Hardware version:"), before);
}

// The page is built once, when it is entered: the uptime stays as it was.
TEST(About, FirmwareShowsTheApiVersionAndTheUptimeAtEntry) {
    AboutDevice d;
    d.send("run 3700");
    d.open_page(1);
    std::vector<Screen> screens = scroll_back_pages(d, 6);
    EXPECT_TRUE(shown_on_any(screens, "API version: 18.3.0"));
    EXPECT_TRUE(shown_on_any(screens, "Uptime: 0d 01h 01m"));
    EXPECT_TRUE(screen_shows(screens.back(), back_font(), "Uptime: 0d 01h 01m")) << "scrolled to the end";
    d.send("run 90");
    EXPECT_TRUE(screen_shows(d.back(), back_font(), "Uptime: 0d 01h 01m"));
}

// The pages share the scene windows: each opens at its top, whatever the page before was scrolled to.
TEST(About, EachPageOpensAtItsTop) {
    AboutDevice d;
    d.open_page(1);
    const int top = back_y(d.back(), "Version:");
    ASSERT_GE(top, 0);
    const Screen front = d.front();
    d.key("click back");
    d.key("encoder -1");  // Back reselected Firmware: General is one up
    d.key("click ok");
    scroll_back_pages(d, 8);
    d.key("click back");
    d.open_page(1);  // Back reselected General: Firmware is one down from there
    EXPECT_EQ(back_y(d.back(), "Version:"), top);
    EXPECT_EQ(d.front().level, front.level);
}

TEST(About, BackReselectsThePageAndLeavesForTheSettingsMenuOnItsRow) {
    AboutDevice d;
    d.open_page(2);
    // The status view's two header lines overlap a little on the 16 rows: one word of them is read.
    EXPECT_TRUE(screen_shows(d.front(), front_font(), "back"));
    const std::vector<Screen> screens = scroll_back_pages(d, 4);
    EXPECT_TRUE(shown_on_any(screens, "Product: DAVO Dav"));
    EXPECT_TRUE(shown_on_any(screens, "FCC ID: not certified"));
    EXPECT_FALSE(shown_on_any(screens, "FCC ID: FCC ID:")) << "the label once";
    EXPECT_TRUE(shown_on_any(screens, "IC: not certified"));
    EXPECT_TRUE(shown_on_any(screens, "certificates visit:"));
    EXPECT_TRUE(shown_on_any(screens, "vantrel.test/compliance"));

    d.key("click back");
    EXPECT_TRUE(screen_shows(d.back(), row_font(), "Compliance Info", kFocused));
    d.key("encoder -1");
    d.key("click ok");
    d.key("click back");
    EXPECT_TRUE(screen_shows(d.back(), row_font(), "Firmware", kFocused));

    d.send("click back");
    d.send("run-until 5 Starting Settings menu");
    d.send("run 1");
    EXPECT_TRUE(screen_shows(d.back(), row_font(), "About", kFocused));
    const DeviceRun end = d.device.quit();
    EXPECT_EQ(end.console.find("CRASH"), std::string::npos) << end.console;
}

}  // namespace
