// The system settings on the product's virtual device in stepped time: keys, switch, USB and battery
// through the control socket, texts read off `snap front` / `snap back`, the card read with mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "host_command.h"
#include "png_file.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

// Every place a text shows in any of the theme's regular fonts (the pages, dialogs, status views and
// the navigation bar use three sizes on the two displays).
std::vector<TextSpot> find(const Screen& screen, const std::string& text, const TextOptions& options = {}) {
    return screen_find_text_any(screen, text, {.looks = screen_spacings(options)});
}

::testing::AssertionResult shows(const Screen& screen, const std::string& text, const TextOptions& options = {}) {
    return screen_shows_any(screen, text, {.looks = screen_spacings(options)});
}

// Between a focused row's light background and its darker text, as `snap back` shows them.
constexpr TextOptions kFocused{.threshold = 48, .inverted = true};

// The back navigation bar's trail: the locations shown in its 16 rows, left to right.
std::string trail(const Screen& back) {
    std::vector<std::pair<int, std::string>> found;
    for (const char* name : {"SYSTEM", "POWER", "SHUT DOWN", "RESTART", "INFO", "DEBUG", "FACTORY RESET"}) {
        for (const TextSpot& spot : find(back, name)) {
            if (spot.y < 16) found.emplace_back(spot.x, name);
        }
    }
    std::sort(found.begin(), found.end());
    std::string text;
    for (const auto& [x, name] : found) text += (text.empty() ? "" : " / ") + name;
    return text;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

::testing::AssertionResult golden(const std::string& snap, const std::string& name) {
    return snap_matches_golden(snap, std::string(SYSTEM_SETTINGS_GOLDEN_DIR) + "/" + name,
                               "SYSTEM_SETTINGS_UPDATE_GOLDENS");
}

// Pixels of the front where red and green clearly lead blue: the warning icon's amber.
size_t amber_pixels(const std::string& snap) {
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> rgb = png_file_read(snap, PNG_FORMAT_RGB, &w, &h);
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i] > 120 && rgb[i + 1] > 80 && rgb[i + 2] < 60;
    return n;
}

constexpr int kExitPowerOff = 14;

struct SystemDevice {
    DeviceSession device;

    // The control rows run before the boot (battery, USB), so the power service starts from them.
    explicit SystemDevice(const std::string& state_dir, const std::vector<std::string>& before = {})
        : device({.state_dir = state_dir}) {
        EXPECT_TRUE(device.connected());
        for (const std::string& line : before) send(line);
        boot();
    }
    explicit SystemDevice(const std::vector<std::string>& before = {})
        : SystemDevice(device_booted_state_dir(), before) {}

    void boot() {
        send("run-until 60 Startup complete");
        send("run 3");  // the power service's first charge estimate
    }
    void send(const std::string& line) {
        const DeviceAnswer answer = device.send(line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
    }
    std::string shell(const std::string& line) {
        const DeviceAnswer answer = device.send("shell " + line);
        std::string text;
        for (const std::string& l : answer.lines) text += l + "\n";
        return text;
    }
    void open() {
        send("shell loader open \"System Settings\"");
        send("run-until 5 Starting System Settings");
        send("run 0.5");
    }
    std::string snap_file(const std::string& display) { return device_snap_file(device, display); }
    Screen snap(const std::string& display) { return screen_read(snap_file(display)); }
    void click(const char* key) {
        send(std::string("click ") + key);
        send("run 0.5");
    }
    // Up (positive: the next item) or down, one step at a time.
    void turn(int steps) {
        for (int step = 0; step < std::abs(steps); step++) {
            send(steps > 0 ? "encoder 1" : "encoder -1");
            send("run 0.1");
        }
        send("run 0.3");
    }
    std::string console() {
        const DeviceAnswer answer = device.send("console 200");
        std::string text;
        for (const std::string& line : answer.lines) text += line + "\n";
        return text;
    }
    double time() { return std::atof(device.send("time").text.c_str()); }
};

}  // namespace

TEST(SystemSettings, ShutDownWaitsForTheCableAndCancelReturnsToThePowerMenu) {
    SystemDevice f(std::vector<std::string>{"usb typec"});
    f.open();
    Screen main = f.snap("back");
    EXPECT_TRUE(shows(main, "Power", kFocused)) << "the submenu's first item";
    EXPECT_TRUE(shows(main, "Factory reset"));
    EXPECT_EQ(trail(main), "SYSTEM");
    f.click("ok");  // Power
    EXPECT_TRUE(shows(f.snap("back"), "Shut down", kFocused)) << "the first item on the first visit";
    f.click("ok");  // Shut down, with USB power
    EXPECT_TRUE(shows(f.snap("back"), "Unplug USB cable"));
    EXPECT_GT(amber_pixels(f.snap_file("front")), 10u) << "the front's warning";
    EXPECT_EQ(trail(f.snap("back")), "SYSTEM / POWER / SHUT DOWN");

    f.send("usb none");
    f.send("run 1");
    EXPECT_TRUE(shows(f.snap("back"), "Shut down device?"));
    f.turn(1);
    f.click("ok");  // Cancel: the power menu, not the unplug screen
    const std::string menu = f.snap_file("back");
    EXPECT_TRUE(shows(screen_read(menu), "Shut down", kFocused));
    EXPECT_EQ(trail(screen_read(menu)), "SYSTEM / POWER");
    EXPECT_EQ(amber_pixels(f.snap_file("front")), 0u);
    EXPECT_TRUE(golden(menu, "power_menu_back.png"));

    f.click("ok");  // without USB the question comes at once
    EXPECT_TRUE(shows(f.snap("back"), "Shut down device?"));
    f.send("click ok");      // Yes
    f.device.send("run 3");  // the device switches off within this run
    DeviceRun end = f.device.wait();
    EXPECT_EQ(end.exit_status, kExitPowerOff) << end.closing;
}

// A refused shut-down (the cable came back before Yes) returns to the unplug screen, which still owns
// "SHUT DOWN": each round leaves the trail as it found it, and the power menu's Back still has a
// location to pop.
TEST(SystemSettings, RefusedShutDownsKeepTheTrail) {
    SystemDevice f(std::vector<std::string>{"usb typec"});
    f.open();
    f.click("ok");  // Power
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        f.click("ok");  // Shut down
        f.send("usb none");
        f.send("run 1");
        EXPECT_TRUE(shows(f.snap("back"), "Shut down device?"));
        f.send("usb typec");
        f.send("run 1");
        f.click("ok");  // Yes, refused
        Screen unplug = f.snap("back");
        EXPECT_TRUE(shows(unplug, "Unplug USB cable"));
        EXPECT_EQ(trail(unplug), "SYSTEM / POWER / SHUT DOWN");
        f.click("back");
        Screen menu = f.snap("back");
        EXPECT_TRUE(shows(menu, "Shut down", kFocused));
        EXPECT_EQ(trail(menu), "SYSTEM / POWER");
    }
    f.click("back");
    Screen main = f.snap("back");
    EXPECT_TRUE(shows(main, "Power", kFocused)) << "the item chosen before";
    EXPECT_EQ(trail(main), "SYSTEM");
    f.send("click back");
    f.send("run-until 5 Starting Settings menu");
    DeviceRun end = f.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_EQ(end.console.find("[CRASH]"), std::string::npos) << end.console;
}

TEST(SystemSettings, RestartAsksThenRestartsTwoAndAHalfSecondsLater) {
    SystemDevice f;
    f.open();
    f.click("ok");  // Power
    f.turn(1);
    f.click("ok");  // Restart device
    EXPECT_TRUE(shows(f.snap("back"), "Restart device?"));
    EXPECT_EQ(trail(f.snap("back")), "SYSTEM / POWER / RESTART");
    f.send("click ok");  // Restart, chosen at the release 100 ms later
    f.send("run 0.5");
    EXPECT_TRUE(shows(f.snap("back"), "Restarting device..."));
    const double before = f.time();
    f.send("run 2");  // 2.4 s after the choice
    EXPECT_NEAR(f.time(), before + 2, 0.01) << "no restart yet";
    // The front's header is wider than its room: it has scrolled to its end, dots and all.
    EXPECT_TRUE(shows(f.snap("front"), "device..."));
    EXPECT_NE(f.console().find("Starting System Settings"), std::string::npos);
    f.send("run 0.3");  // 2.7 s: the firmware starts again
    EXPECT_LT(f.time(), 0.3);
    const std::string console = f.console();
    EXPECT_NE(console.find("Boot mode 0"), std::string::npos) << console;
    EXPECT_EQ(console.find("Starting System Settings"), std::string::npos) << console;
    DeviceRun end = f.device.quit();
    EXPECT_EQ(count(end.closing, "reset: restarting the firmware"), 1u) << end.closing;
}

// A full battery on USB: the charger has terminated, so the page says "Charged" (not "Discharging"),
// as the command does; unplugged, it discharges.
TEST(SystemSettings, AFullBatteryOnUsbReadsCharged) {
    SystemDevice f(std::vector<std::string>{"battery 100", "usb pps"});
    const std::string info = f.shell("power info");
    EXPECT_NE(info.find(": charged"), std::string::npos) << info;
    f.open();
    f.click("ok");  // Power
    f.turn(2);
    f.click("ok");  // Info
    EXPECT_TRUE(shows(f.snap("back"), "State: Charged"));
    f.send("usb none");
    f.send("run 1.5");  // the power service's tick, then a refresh
    EXPECT_TRUE(shows(f.snap("back"), "State: Discharging"));
}

TEST(SystemSettings, ThePowerPageShowsTheFiguresAndFollowsThem) {
    SystemDevice f({"battery 57", "battery temp 31", "usb pps"});
    // The service's charge estimate, near the cell's 57 %.
    const std::string info = f.shell("power info");
    const size_t at = info.find("BAT.level");
    ASSERT_NE(at, std::string::npos) << info;
    const int level = std::atoi(info.c_str() + info.find(':', at) + 1);
    EXPECT_NEAR(level, 57, 5) << info;
    const std::string level_line = "Battery level: " + std::to_string(level) + "%";
    f.open();
    f.click("ok");  // Power
    f.turn(2);
    f.click("ok");  // Info
    const std::string page = f.snap_file("back");
    Screen back = screen_read(page);
    EXPECT_EQ(trail(back), "SYSTEM / POWER / INFO");
    for (const std::string& line :
         {level_line, std::string("State: Charging"), std::string("Battery volt: "), std::string("Battery curr: "),
          std::string("Battery temp: 31.0C"), std::string("USB volt: 9.00V"), std::string("USB current: ")}) {
        EXPECT_TRUE(shows(back, line));
    }
    EXPECT_TRUE(shows(f.snap("front"), level_line));

    // Up scrolls the page on, Down back.
    f.turn(1);
    const std::string scrolled = f.snap_file("back");
    EXPECT_NE(device_read_file(scrolled), device_read_file(page));
    EXPECT_FALSE(shows(screen_read(scrolled), level_line));
    // The page stops at a whole line: the first has gone under the navigation bar (rows 0 to 15)
    // entirely, none of its glyphs' rows left between the bar and the second line.
    const Screen after = screen_read(scrolled);
    const std::vector<TextSpot> state = screen_find_text(after, screen_font_cached("nolt_regular_9"), "State: Charging");
    ASSERT_EQ(state.size(), 1u) << "State: Charging";
    for (int y = 16; y < state[0].y; y++)
        for (int x = 0; x < state[0].x + state[0].width; x++)
            EXPECT_LT(after.level[static_cast<size_t>(y * after.width + x)], TextOptions{}.threshold)
                << "lit at " << x << "," << y;
    f.turn(-1);
    EXPECT_TRUE(shows(f.snap("back"), level_line));

    // The power service's 1 s tick, then one 500 ms refresh.
    f.send("usb none");
    f.send("run 1.5");
    back = f.snap("back");
    EXPECT_TRUE(shows(back, "State: Discharging"));
    EXPECT_TRUE(shows(back, "USB volt: 0.00V"));

    // Left: the refresh stops with the labels it wrote into.
    f.click("back");
    f.send("battery 40");
    f.send("run 3");
    Screen menu = f.snap("back");
    EXPECT_TRUE(shows(menu, "Info", kFocused));
    EXPECT_EQ(trail(menu), "SYSTEM / POWER");
    DeviceRun end = f.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// The switch takes effect in the non-volatile record at once: a reset while the page shows keeps it.
TEST(SystemSettings, DevModeSwitchesTheDebugFlagAtOnce) {
    SystemDevice f;
    EXPECT_EQ(f.shell("help").find("otp"), std::string::npos);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "On" : "Off");
        f.open();
        f.turn(1);
        f.click("ok");  // Debug
        Screen page = f.snap("back");
        EXPECT_EQ(trail(page), "SYSTEM / DEBUG");
        EXPECT_TRUE(shows(page, on ? "Off" : "On", kFocused));
        f.click("ok");  // edit
        f.turn(on ? 1 : -1);
        f.click("ok");  // done
        EXPECT_TRUE(shows(f.snap("back"), on ? "On" : "Off", kFocused));
        if (!on) {
            f.click("back");
            Screen main = f.snap("back");
            EXPECT_TRUE(shows(main, "Debug", kFocused)) << "the item chosen before";
            EXPECT_EQ(trail(main), "SYSTEM");
        }
        f.send("reset");
        f.boot();
        EXPECT_EQ(f.shell("help").find("otp") != std::string::npos, on);
        f.send("shell loader open \"Settings menu\" system_settings");
        f.send("run-until 5 Starting Settings menu");
        f.send("run 1");
        Screen menu = f.snap("back");
        EXPECT_EQ(!find(menu, "Debug apps").empty(), on);
    }
}

namespace {

// A vector table the update stage model accepts (stack 0x20040000, entry 0x20000101), then padding.
std::string stage_image() {
    std::string image("\x00\x00\x04\x20\x01\x01\x00\x20", 8);
    while (image.size() < 512) image += "the recovery stage: a small program the boot-time loader runs from RAM ";
    return image.substr(0, 512);
}

uint32_t crc_of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string recovery_manifest(uint32_t crc) {
    return R"({"version": 1, "target": 1, "updater_stage": "stage.bin", "updater_stage_crc32": )" +
           std::to_string(crc) + R"(, "security_flags": 11, "updater_dfu": "firmware.bin"})";
}

// fsck.fat of the main partition, copied out of the image.
HostCommand fsck_ext(const std::string& dir) {
    const std::string image = dir + "/card.img", ext = device_temp_path("ext.img");
    return host_command("dd if=" + image + " of=" + ext +
                        " bs=1M iflag=skip_bytes skip=" + std::to_string(device_card_partition_offset(image, 1)) +
                        " conv=sparse status=none && fsck.fat -n " + ext);
}

// A card with a recovery bundle (its stage's checksum spoilt when damaged) and files of the user's.
std::string card_with_recovery(bool damaged) {
    const std::string dir = device_booted_state_dir();
    const std::string stage = stage_image();
    EXPECT_TRUE(card_partition_write_file(dir, 0, "/recovery/update.json",
                                          recovery_manifest(crc_of(stage) ^ (damaged ? 1u : 0u))));
    EXPECT_TRUE(card_partition_write_file(dir, 0, "/recovery/stage.bin", stage));
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/user/notes.txt", "mine"));
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/photo.txt", "also mine"));
    return dir;
}

void choose_factory_reset(SystemDevice& f) {
    f.open();
    f.turn(2);
    f.click("ok");  // Factory reset
    Screen question = f.snap("back");
    EXPECT_TRUE(shows(question, "Reset the device? All user"));
    EXPECT_TRUE(shows(question, "data will be erased"));
    EXPECT_EQ(trail(question), "SYSTEM / FACTORY RESET");
    f.send("click ok");  // Reset
    f.send("run 0.5");
    EXPECT_TRUE(shows(f.snap("back"), "Restarting device..."));
}

}  // namespace

// Below 40 % without developer mode the updater refuses a session: the reset waits, trying every 5 s,
// and goes on once the battery has charged.
TEST(SystemSettings, FactoryResetWaitsForTheBatteryThenWipesTheCardAndInstallsTheRecovery) {
    const std::string dir = card_with_recovery(false);
    SystemDevice f(dir, {"battery 20", "usb none"});
    choose_factory_reset(f);
    f.send("run 12");
    EXPECT_TRUE(shows(f.snap("back"), "Restarting device..."));
    EXPECT_EQ(f.console().find("Performing factory reset"), std::string::npos) << "the card is untouched";

    f.send("battery 60");
    f.send("usb typec");  // the estimate rises only while charging
    const DeviceAnswer done = f.device.send("run-until 120 Preparation for the installation is complete");
    EXPECT_TRUE(done.ok) << done.text << "\n" << f.console();
    f.send("run-until 60 Startup complete");
    DeviceRun end = f.device.quit();
    EXPECT_EQ(count(end.console, "Update stage: image 512 bytes"), 1u) << "the recovery stage started";
    EXPECT_EQ(card_partition_read_file(dir, 1, "/user/notes.txt"), "") << "/ext was formatted";
    EXPECT_EQ(card_partition_read_file(dir, 1, "/photo.txt"), "");
    // The card's own recovery firmware.bin is the active image: the stage finished and took the pointer.
    EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "");
    const HostCommand fsck = fsck_ext(dir);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// A recovery bundle that fails its checks stops the reset before anything is touched; the screen
// said the device restarts, so it does, normally.
TEST(SystemSettings, ADamagedRecoveryBundleRebootsNormallyAndKeepsTheFiles) {
    const std::string dir = card_with_recovery(true);
    SystemDevice f(dir);
    choose_factory_reset(f);
    const DeviceAnswer failed = f.device.send("run-until 30 Factory reset failed");
    EXPECT_TRUE(failed.ok) << failed.text << "\n" << f.console();
    f.send("run-until 60 Startup complete");
    DeviceRun end = f.device.quit();
    EXPECT_NE(end.console.find("Factory reset prepare install failed"), std::string::npos) << end.console;
    EXPECT_EQ(count(end.closing, "reset: restarting the firmware"), 1u) << end.closing;
    EXPECT_EQ(end.console.find("Update stage"), std::string::npos);
    EXPECT_EQ(card_partition_read_file(dir, 1, "/user/notes.txt"), "mine");
    EXPECT_EQ(card_partition_read_file(dir, 1, "/photo.txt"), "also mine");
    EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "");
}
