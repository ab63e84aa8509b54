// The screen endpoint end to end, in real time: Debian's curl through the cable's forward of port 80,
// base64 to decode, and the pictures the display models rebuild (`snap front`, `snap back`) to compare.
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>
#include <png_file.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "web_e2e.h"

namespace {

using namespace web_e2e;

std::string frame(uint16_t port, int display) {
    std::string path = device_temp_path("screen_" + std::to_string(display) + ".bin");
    // The body ends in "\r\n", which base64 counts as garbage to skip.
    HostCommand got = host_command("timeout 30 curl -s 'http://127.0.0.1:" + std::to_string(port) +
                                   "/api/screen?display=" + std::to_string(display) + "' | base64 -di > " + path);
    EXPECT_EQ(got.status, 0) << got.output;
    std::string bytes = device_read_file(path);
    std::remove(path.c_str());
    return bytes;
}

std::vector<uint8_t> snap(DeviceSession& device, const std::string& display, uint32_t format) {
    std::string path = device_temp_path("snap_" + display + ".png");
    EXPECT_TRUE(device.send("snap " + display + " " + path).ok);
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels = png_file_read(path, format, &width, &height);
    std::remove(path.c_str());
    return pixels;
}

// The frame and the model's picture of one still moment: pictures before and after the request agree.
template <typename Check>
void on_a_still_picture(DeviceSession& device, uint16_t port, int display, uint32_t format, Check check) {
    const std::string name = display == 0 ? "front" : "back";
    for (int attempt = 0; attempt < 10; attempt++) {
        std::vector<uint8_t> before = snap(device, name, format);
        std::string bytes = frame(port, display);
        std::vector<uint8_t> after = snap(device, name, format);
        bool dark = std::all_of(before.begin(), before.end(), [](uint8_t v) { return v == 0; });
        if (before == after && !before.empty() && !dark) {
            check(bytes, before);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "the " << name << " display never stood still with something on it";
}

TEST(ApiScreenEndToEnd, RawFramesOfBothDisplaysAndTheRefusals) {
    DeviceSession device(device_options(device_booted_state_dir()));
    ASSERT_TRUE(device.connected());
    // Bright light keeps the front at brightness 100, where the model's picture maps back to the frame.
    ASSERT_TRUE(device.send("lux 10000").ok);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    const uint16_t port = listening_port(device, "usb:80");
    ASSERT_NE(port, 0);
    // The settings menu lights both displays.
    ASSERT_TRUE(device.send("switch settings").ok);
    bool bright = false;
    for (int second = 0; second < 20 && !bright; second++) {
        for (const std::string& line : device.send("console 200").lines)
            bright = bright || contains(line, "Light sensor brightness: 10");
        if (!bright) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(bright) << "the brightness never reached 10";
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the front's fade to it

    // Front: blue, green, red per pixel; the model's picture went through the gamma curve and back.
    on_a_still_picture(device, port, 0, PNG_FORMAT_RGB, [](const std::string& bytes, const std::vector<uint8_t>& rgb) {
        ASSERT_EQ(bytes.size(), 3456u);
        ASSERT_EQ(rgb.size(), 3456u);
        int lit = 0, off = 0;
        for (size_t p = 0; p < 72 * 16; p++) {
            for (size_t c = 0; c < 3; c++) {
                int sent = static_cast<uint8_t>(bytes[3 * p + c]);
                int seen = rgb[3 * p + 2 - c];
                lit += sent > 0;
                if (std::abs(sent - seen) > 1 && off++ < 5)
                    ADD_FAILURE() << "pixel " << p << " channel " << c << " sent " << sent << " seen " << seen;
            }
        }
        EXPECT_GT(lit, 0) << "a dark display proves nothing";
        EXPECT_EQ(off, 0);
    });

    // Back: two pixels per byte, the left one in the low nibble. The model's picture shows the panel's
    // contrast, so levels are compared by order: a brighter level sent is never seen darker.
    on_a_still_picture(device, port, 1, PNG_FORMAT_GRAY,
                       [](const std::string& bytes, const std::vector<uint8_t>& grey) {
                           ASSERT_EQ(bytes.size(), 6400u);
                           ASSERT_EQ(grey.size(), 12800u);
                           int lowest[16], highest[16];
                           std::fill(lowest, lowest + 16, 256);
                           std::fill(highest, highest + 16, -1);
                           for (size_t i = 0; i < 12800; i++) {
                               uint8_t b = static_cast<uint8_t>(bytes[i / 2]);
                               int sent = i % 2 ? b >> 4 : b & 0x0F;
                               lowest[sent] = std::min(lowest[sent], int(grey[i]));
                               highest[sent] = std::max(highest[sent], int(grey[i]));
                           }
                           EXPECT_EQ(highest[0] >= 0 ? lowest[0] : 0, 0) << "black stays black";
                           int levels = 0, below = -1;
                           for (int level = 0; level < 16; level++) {
                               if (highest[level] < 0) continue;
                               levels++;
                               EXPECT_GE(lowest[level], below) << "level " << level;
                               below = highest[level];
                           }
                           EXPECT_GE(levels, 2) << "one flat level proves nothing";
                       });

    Reply good = curl(port, "/api/screen?display=0");
    EXPECT_EQ(good.status(), "HTTP/1.1 200 OK");
    EXPECT_TRUE(good.has("Content-Type: image/bmp"));
    EXPECT_TRUE(good.has("Access-Control-Allow-Origin: *"));
    EXPECT_EQ(good.body.size(), 4608u + 2u);
    EXPECT_EQ(good.body.substr(good.body.size() - 2), "\r\n");

    for (const char* query : {"?display=2", "?display=01", "?display=", "", "?screen=0"}) {
        SCOPED_TRACE(query);
        Reply wrong = curl(port, std::string("/api/screen") + query);
        EXPECT_EQ(wrong.status(), "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(wrong.body, "{\"error\":\"Wrong display\"}\n");
    }
    Reply post = curl(port, "/api/screen?display=0", "-X POST");
    EXPECT_EQ(post.status(), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_TRUE(post.has("Allow: GET")) << post.head.size();
    EXPECT_EQ(curl(port, "/api/screen/more?display=0").status(), "HTTP/1.1 404 Not Found");
    device.quit();
}

}  // namespace
