// The product's device with the co-processor's BLE stack and a phone, driven through the control socket
// in stepped time: the start with the saved setting, the battery level, the status bar's Bluetooth icon
// and a phone's connection.
#include <device_session.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Puts content at path inside the card image's first partition, replacing a file that is there.
// The path counts from the partition's root, so it has no "/ext" in front. mtools copies from a
// host file, hence the temporary one.
void card_write(const std::string& state_dir, const std::string& path, const std::string& content) {
    std::string image = state_dir + "/card.img";
    std::string drive = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    std::string host = device_temp_path("ble_settings");
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // mcopy reads it.
    std::ofstream(host, std::ios::binary) << content;
    // The result is ignored because the folder may exist already; mcopy's status below tells
    // whether the write worked. mmd makes only the last folder, so /apps_data has to be on the
    // card.
    std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::/apps_data/ble 2>/dev/null").c_str());
    int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    ASSERT_EQ(status, 0);
}

// Starts a device whose saved Bluetooth setting is the given one. The settings file is written
// before the session is created, so the device finds it on its first start. The two seconds run
// after start-up give the services time to settle before a test looks at the log or the screen.
std::unique_ptr<DeviceSession> boot(bool enabled) {
    std::string dir = device_booted_state_dir();
    card_write(dir, "/apps_data/ble/settings.json",
               std::string("{\"version\": 1, \"values\": {\"enabled\": ") + (enabled ? "true" : "false") + "}}");
    DeviceSessionOptions options;
    options.state_dir = dir;
    auto device = std::make_unique<DeviceSession>(options);
    // The charge is filtered once known: the battery is set before the first reading.
    EXPECT_TRUE(device->send("battery 40").ok);
    EXPECT_TRUE(device->send("run-until 60 Startup complete").ok);
    EXPECT_TRUE(device->send("run 2").ok);
    return device;
}

std::vector<std::string> phone_log(DeviceSession& device) { return device.send("phone log").lines; }

// The value `device_info` prints for a key.
std::string device_info(DeviceSession& device, const std::string& key) {
    DeviceAnswer answer = device.send("shell device_info");
    for (const std::string& line : answer.lines) {
        // The space after the key keeps a longer key that begins with the same text from matching.
        if (line.rfind(key + " ", 0) == 0) {
            std::string value = line.substr(line.find(": ") + 2);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            return value;
        }
    }
    return "(missing)";
}

// ---- the status bar's icon ----

// A bundle image of the status bar as 8 x 8 levels of the back display (0 to 15).
std::vector<int> bundle_icon(const std::string& name) {
    std::ifstream in(std::string(VANTREL_ASSET_BUNDLE_DIR) + "/ext/apps_assets/status_bar/images/" + name,
                     std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<int> levels(64, 0);
    EXPECT_GE(bytes.size(), 12u + 8 * 8 * 4) << name;
    // A short file has already failed the expectation; returning the zeros avoids reading past its
    // end.
    if (bytes.size() < 12u + 8 * 8 * 4) return levels;
    // The row length in bytes is a little-endian pair in the 12-byte header, so rows need not be
    // packed.
    size_t stride = bytes[8] | (bytes[9] << 8);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            const uint8_t* p = &bytes[12 + y * stride + x * 4];  // blue, green, red, alpha
            // The weights add up to 256, so the shift by 8 keeps grey within 0..255. Alpha then
            // scales it as over black, and 17 brings it to 0..15: opaque white gives 255 / 17 =
            // 15, and white with alpha 128 gives 128 / 17 = 7.
            int grey = (p[2] * 77 + p[1] * 150 + p[0] * 29) >> 8;
            levels[static_cast<size_t>(y * 8 + x)] = grey * p[3] / 255 / 17;
        }
    }
    return levels;
}

// Which of the three Bluetooth icons the status bar column (the right 12 pixels) shows, within one
// level per pixel; "" when none.
std::string ble_icon(DeviceSession& device) {
    std::string path = device_temp_path("ble_back.pgm");
    EXPECT_TRUE(device.send("snap back raw " + path).ok);
    std::string bytes = device_read_file(path);
    std::remove(path.c_str());
    if (bytes.size() < 160 * 80) return "(no picture)";
    // The pixels are the last 160 x 80 bytes, one per pixel, so the picture's header is skipped
    // whatever its length.
    std::string screen = bytes.substr(bytes.size() - 160 * 80);
    const char* const files[] = {"ble_disconnected_8x8.image", "ble_connecting_8x8.image", "ble_8x8.image"};
    const char* const names[] = {"disconnected", "connecting", "connected"};
    std::string found;
    for (size_t i = 0; i < 3; i++) {
        std::vector<int> icon = bundle_icon(files[i]);
        for (int y = 0; y + 8 <= 80; y++) {
            // Tries every place where the whole icon fits in the column: x from 148 to 152, at
            // each y from 0 to 72.
            for (int x = 160 - 12; x + 8 <= 160; x++) {
                bool match = true;
                for (int dy = 0; dy < 8 && match; dy++) {
                    for (int dx = 0; dx < 8 && match; dx++) {
                        int level = static_cast<uint8_t>(screen[static_cast<size_t>((y + dy) * 160 + x + dx)]);
                        match = std::abs(level - icon[static_cast<size_t>(dy * 8 + dx)]) <= 1;
                    }
                }
                // The search goes on after a match, so if several icons fit, the one latest in the
                // list is returned.
                if (match) found = names[i];
            }
        }
    }
    return found;
}

// Follows one session from start to quit. The order matters: the checks before the connection need
// an advertising device without a phone, and the bond is looked for only after the phone has
// connected once.
TEST(BleScenario, StartsNamesAndEnablesWhenSavedThenFollowsThePhone) {
    auto device = boot(true);
    std::vector<std::string> log = phone_log(*device);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], "System Init");
    EXPECT_EQ(log[1], "System SetDeviceName DAVO Dav");
    // Enable follows the five services' Init exchanges (battery updates may come after it).
    auto enable = std::find(log.begin(), log.end(), "System Enable");
    ASSERT_NE(enable, log.end());
    EXPECT_EQ(std::find_if(enable, log.end(),
                           [](const std::string& line) { return line.rfind("Service Init Request", 0) == 0; }),
              log.end());
    for (const char* service :
         {"0 Device Information", "1 Battery Service", "2 Nordic UART", "3 HM10 UART", "4 Device Events"}) {
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
            return line.rfind(std::string("Service Init Request ") + service + ": ", 0) == 0;
        })) << service;
    }
    const std::pair<const char*, const char*> info[] = {
        {"serial", "u5_hardware_uid"}, {"hw-rev", "u5_firmware_target"}, {"sw-rev", "u5_firmware_commit"}};
    // Both sides come from the same running device, so no identifier or revision is fixed here. A
    // key that device_info lacks gives "(missing)", which shows up in the failed comparison.
    for (const auto& [row, key] : info) {
        DeviceAnswer value = device->send(std::string("phone read ") + row);
        ASSERT_TRUE(value.ok) << value.text;
        ASSERT_EQ(value.lines.size(), 1u);
        EXPECT_EQ(value.lines[0], device_info(*device, key)) << row;
    }
    EXPECT_EQ(ble_icon(*device), "connecting");  // advertising

    // This is the charge boot() set before the device's first reading.
    EXPECT_EQ(device->send("phone read battery-level").lines, std::vector<std::string>{"40"});

    DeviceAnswer early = device->send("phone write nordic-rx hello");
    EXPECT_FALSE(early.ok);  // nobody connected
    ASSERT_TRUE(device->send("phone connect 5C:F3:70:12:34:56").ok) << device->send("phone log").text;
    // Time is stepped, so the status bar can follow the connection only while the device is run.
    ASSERT_TRUE(device->send("run 0.5").ok);
    EXPECT_EQ(ble_icon(*device), "connected");
    ASSERT_TRUE(device->send("phone disconnect").ok);
    ASSERT_TRUE(device->send("run 0.5").ok);
    EXPECT_EQ(ble_icon(*device), "connecting");
    // The address has three bytes instead of six. The device is advertising again by now, so the
    // refusal is not for want of advertising.
    EXPECT_FALSE(device->send("phone connect 5C:F3:70").ok);
    std::string state_dir = device->state_dir();
    device->quit();
    // Read once the device has quit. The phone had disconnected before that, so its address being
    // here shows that the bond outlasts the connection.
    std::ifstream bonds(state_dir + "/coproc_ble.json");
    std::string text{std::istreambuf_iterator<char>(bonds), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(contains(text, "5C:F3:70:12:34:56")) << text;
}

// With the setting off the stack is still initialised but gets no Enable.
TEST(BleScenario, StaysReadyAndHiddenWhenNotEnabled) {
    auto device = boot(false);
    std::vector<std::string> log = phone_log(*device);
    EXPECT_FALSE(std::find(log.begin(), log.end(), "System Enable") != log.end());
    EXPECT_TRUE(std::find(log.begin(), log.end(), "System Init") != log.end());
    // An unreadable picture would give "(no picture)", so the empty string means the column was
    // searched and held none of the three icons.
    EXPECT_EQ(ble_icon(*device), "");
    EXPECT_FALSE(device->send("phone connect 5C:F3:70:12:34:56").ok);  // not advertising
    device->quit();
}

}  // namespace
