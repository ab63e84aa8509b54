// HTTP over BLE on the product's device, driven through the control socket in stepped time: a phone
// asks the device's web server for its API version through the Nordic UART and reads the session
// counter, after the web server has dropped the repeater's unused connection once.
#include <device_session.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

void card_write(const std::string& state_dir, const std::string& path, const std::string& content) {
    std::string image = state_dir + "/card.img";
    std::string drive = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    std::string host = device_temp_path("ble_http_settings");
    std::ofstream(host, std::ios::binary) << content;
    std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::/apps_data/ble 2>/dev/null").c_str());
    int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    ASSERT_EQ(status, 0);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The bytes of the Tx values the device wrote, in order, and their sizes.
std::string tx_bytes(const std::vector<std::string>& log, std::vector<size_t>* sizes) {
    const std::string prefix = "Service Update Request 2 Nordic UART: Uart Tx Request ";
    std::string bytes;
    for (const std::string& line : log) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string rest = line.substr(prefix.size());
        sizes->push_back(std::stoul(rest));
        std::string value = rest.substr(rest.find(' ', rest.find(' ') + 1) + 1);
        if (value.rfind("0x", 0) != 0) {
            bytes += value;
            continue;
        }
        for (size_t i = 2; i + 1 < value.size(); i += 2) bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

TEST(BleHttpScenario, APhoneReadsTheApiVersionThroughTheNordicUart) {
    std::string dir = device_booted_state_dir();
    card_write(dir, "/apps_data/ble/settings.json", "{\"version\": 1, \"values\": {\"enabled\": true}}");
    if (HasFatalFailure()) return;
    DeviceSessionOptions options;
    options.state_dir = dir;
    DeviceSession device(options);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    ASSERT_TRUE(device.send("phone connect 5C:F3:70:12:34:56").ok);
    // Longer than the web server keeps a connection that brings no request: that close counts nothing.
    ASSERT_TRUE(device.send("run 12").ok);
    EXPECT_EQ(device.send("phone read nordic-cnt").lines, std::vector<std::string>{"0x00000000"});

    const std::string request = "GET /api/version HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(device.send("phone write nordic-rx " + hex(request)).ok);
    ASSERT_TRUE(device.send("run 2").ok);
    std::vector<size_t> sizes;
    std::string response = tx_bytes(device.send("phone log").lines, &sizes);
    ASSERT_FALSE(sizes.empty());
    for (size_t size : sizes) EXPECT_LE(size, 237u);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\nContent-Length: 24\r\n"), std::string::npos) << response;
    const std::string body = "\r\n\r\n{\"api_semver\":\"18.3.0\"}\n";
    ASSERT_GE(response.size(), body.size());
    EXPECT_EQ(response.substr(response.size() - body.size()), body) << response;
    EXPECT_EQ(device.send("phone read nordic-cnt").lines, std::vector<std::string>{"0x01000000"});
    device.quit();
}

}  // namespace
