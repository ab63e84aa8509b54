// The whole firmware with the GUI and a fixture scene (three items on the back display, a centred text
// on the front), driven through the control socket in stepped time: both snapshots equal reviewed
// goldens, and a short Up (one encoder step) moves the focus to the next item. The status bar's column
// on the back display follows the battery and USB-C models and the volume.
//
// GUI_UPDATE_GOLDENS=1 in the environment writes the snapshots as the new goldens instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "device_session.h"

namespace {

// The switch at "apps", whose application the fixture's tables leave out: no application covers the
// fixture scene.
const DeviceSessionOptions kNoApplication{.arguments = {"--switch", "apps"}};

void expect_golden(const std::string& snap, const std::string& name) {
    const std::string golden = std::string(GUI_GOLDEN_DIR) + "/" + name;
    const std::string got = device_read_file(snap);
    ASSERT_FALSE(got.empty()) << snap;
    if (const char* update = getenv("GUI_UPDATE_GOLDENS"); update != nullptr && std::string(update) == "1") {
        std::ofstream(golden, std::ios::binary) << got;
        return;
    }
    EXPECT_TRUE(got == device_read_file(golden)) << snap << " differs from " << golden;
}

TEST(GuiScenario, SceneOnBothDisplaysAndFocusMovesOnUp) {
    DeviceSession device(kNoApplication);
    ASSERT_TRUE(device.connected());
    // Bright light: the brightness control keeps both displays at their brightest, as the goldens show.
    ASSERT_TRUE(device.send("lux 10000").ok);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 6").ok);
    const std::string front = device_temp_path("front.png"), back = device_temp_path("back.png");
    ASSERT_TRUE(device.send("snap front " + front).ok);
    ASSERT_TRUE(device.send("snap back " + back).ok);
    expect_golden(front, "front.png");
    expect_golden(back, "back_first_focused.png");

    ASSERT_TRUE(device.send("encoder 1").ok);
    ASSERT_TRUE(device.send("run 0.5").ok);
    const std::string front_after = device_temp_path("front_after.png"),
                      back_after = device_temp_path("back_after.png");
    ASSERT_TRUE(device.send("snap front " + front_after).ok);
    ASSERT_TRUE(device.send("snap back " + back_after).ok);
    EXPECT_EQ(device_read_file(front_after), device_read_file(front)) << "the front does not take the focus";
    expect_golden(back_after, "back_second_focused.png");

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// Light far beyond the sensor's range from the start (its visible channel clips) is as bright as
// 10000 lux: both displays look as in the goldens, not at the dimmest level they started at.
TEST(GuiScenario, BrightLightFromTheStartShowsBothDisplaysAtTheirBrightest) {
    DeviceSession device(kNoApplication);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("lux 100000").ok);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    // The first reading may come before or after the start-up's last line: look in the console itself.
    bool bright = false;
    for (int second = 0; second < 15 && !bright; second++) {
        for (const std::string& line : device.send("console 200").lines)
            bright = bright || line.find("Light sensor brightness: 10") != std::string::npos;
        if (!bright) {
            ASSERT_TRUE(device.send("run 1").ok);
        }
    }
    EXPECT_TRUE(bright) << "the brightness never reached 10";
    ASSERT_TRUE(device.send("run 1").ok);
    const std::string front = device_temp_path("front_bright.png"), back = device_temp_path("back_bright.png");
    ASSERT_TRUE(device.send("snap front " + front).ok);
    ASSERT_TRUE(device.send("snap back " + back).ok);
    expect_golden(front, "front.png");
    expect_golden(back, "back_first_focused.png");
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// Radios off (no Wi-Fi or BLE service), sound on at the stored volume, USB power with the charging mark
// and the charge in percent; unplugging hides the USB icon and the charging mark.
TEST(GuiScenario, StatusBarFollowsBatteryAndUsb) {
    DeviceSession device(kNoApplication);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("lux 10000").ok);
    ASSERT_TRUE(device.send("battery 57").ok);
    ASSERT_TRUE(device.send("usb pps").ok);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 6").ok);
    const std::string plugged = device_temp_path("status_plugged.png");
    ASSERT_TRUE(device.send("snap back " + plugged).ok);
    expect_golden(plugged, "status_bar_usb_charging.png");

    ASSERT_TRUE(device.send("usb none").ok);
    ASSERT_TRUE(device.send("battery 23").ok);
    ASSERT_TRUE(device.send("run 6").ok);
    const std::string unplugged = device_temp_path("status_unplugged.png");
    ASSERT_TRUE(device.send("snap back " + unplugged).ok);
    expect_golden(unplugged, "status_bar_on_battery.png");

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// Volume 0 (the fixture's volume knob: four long presses of Back) shows the sound-off icon; any volume
// above 0 the sound-on icon again.
TEST(GuiScenario, StatusBarShowsSoundOffAtVolumeZero) {
    DeviceSession device(kNoApplication);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("lux 10000").ok);
    ASSERT_TRUE(device.send("battery 57").ok);
    ASSERT_TRUE(device.send("usb pps").ok);
    DeviceAnswer answer = device.send("run-until 60 Volume: 1.00");
    ASSERT_TRUE(answer.ok) << answer.text;
    for (const char* volume : {"0.75", "0.50", "0.25", "0.00"}) {
        ASSERT_TRUE(device.send("hold back 400").ok);
        answer = device.send(std::string("run-until 2 Volume set: ") + volume);
        ASSERT_TRUE(answer.ok) << answer.text;
        ASSERT_TRUE(device.send("run 0.3").ok);  // the long press is reported before the release
    }
    ASSERT_TRUE(device.send("run 6").ok);
    const std::string off = device_temp_path("status_sound_off.png");
    ASSERT_TRUE(device.send("snap back " + off).ok);
    expect_golden(off, "status_bar_sound_off.png");

    ASSERT_TRUE(device.send("hold ok 400").ok);
    answer = device.send("run-until 2 Volume set: 0.25");
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(device.send("run 1").ok);
    const std::string on = device_temp_path("status_sound_on.png");
    ASSERT_TRUE(device.send("snap back " + on).ok);
    expect_golden(on, "status_bar_usb_charging.png");

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
