// Bluetooth settings end to end, in real time: while the pairing screen shows, a client on the USB
// cable renames the device with POST /api/name (curl through the forward of port 80), and the back's
// name row follows at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "card_image.h"
#include "device_session.h"
#include "host_command.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

// Takes a fresh snapshot on each call, so an answer is about the screen at that moment. The text
// counts as shown at the first match among three fonts tried with letter spacing 0 and 1, six
// searches at most.
bool back_shows(DeviceSession& device, const std::string& text) {
    static const ScreenFont fonts[] = {screen_font("nolt_regular_5"), screen_font("nolt_regular_7"),
                                       screen_font("nolt_regular_9")};
    const Screen screen = screen_read(device_snap_file(device, "back"));
    for (const ScreenFont& font : fonts) {
        for (int space : {0, 1}) {
            TextOptions options;
            options.letter_space = space;
            if (!screen_find_text(screen, font, text, options).empty()) return true;
        }
    }
    return false;
}

// The device runs in real time, so the test polls: up to 50 looks with 200 ms between them, at
// least ten seconds before it gives up.
bool wait_for_back(DeviceSession& device, const std::string& text) {
    for (int i = 0; i < 50; i++) {
        if (back_shows(device, text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Polls the session's forwards about every 100 ms, up to 300 times, until the one to USB port 80
// listens. Returns 0 if it never does, which the caller must rule out.
uint16_t usb_port(DeviceSession& device) {
    for (int i = 0; i < 300; i++) {
        for (const std::string& line : device.send("forwards").lines) {
            if (line.find(" -> usb:80 listening") == std::string::npos) continue;
            // The digits after the line's first colon are the host port; atoi stops at the space,
            // so ":40123 -> usb:80 listening" gives 40123.
            return static_cast<uint16_t>(std::atoi(line.c_str() + line.find(':') + 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

TEST(BleSettingsEndToEnd, ANameSetThroughTheApiShowsOnThePairingScreen) {
    DeviceSessionOptions options;
    options.state_dir = device_booted_state_dir();
    // BLE is enabled on the card image before the session starts on that state directory.
    ASSERT_TRUE(card_write_file(options.state_dir, "/apps_data/ble/settings.json",
                                R"({"version": 1, "values": {"enabled": true}})"));
    options.arguments = {"--time", "real", "--forward", "usb:80"};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("lux 10000").ok);
    const uint16_t port = usb_port(device);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(device.send("shell loader open \"Ble settings\"").ok);
    ASSERT_TRUE(wait_for_back(device, "Pairing mode..."));
    EXPECT_TRUE(wait_for_back(device, "DAVO Dav"));

    HostCommand posted = host_command("timeout 30 curl -s -X POST --data-binary '{\"name\":\"Desk Seven\"}' "
                                      "http://127.0.0.1:" + std::to_string(port) + "/api/name");
    EXPECT_EQ(posted.output, "{\"result\":\"OK\"}\n");
    EXPECT_TRUE(wait_for_back(device, "Desk Seven"))
        << screen_ascii(screen_read(device_snap_file(device, "back")));
    // The title must still be there: the name changed in place, without leaving pairing mode.
    EXPECT_TRUE(back_shows(device, "Pairing mode..."));
    EXPECT_EQ(device.quit().exit_status, 0);
}

}  // namespace
