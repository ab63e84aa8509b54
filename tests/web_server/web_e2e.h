// Helpers of the web server's end-to-end tests: the card through mtools, curl through a forward and
// the forwards' host ports.
#pragma once

#include <card_image.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace web_e2e {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline void card_mkdir(const std::string& state_dir, const std::string& path) {
    std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + card_drive(state_dir) + " ::" + path + " 2>/dev/null").c_str());
}

inline void card_copy(const std::string& state_dir, const std::string& host, const std::string& path) {
    int status =
        std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + card_drive(state_dir) + " " + host + " ::" + path).c_str());
    ASSERT_EQ(status, 0) << path;
}

inline void write_host_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Puts on the card, with mtools through files in host_dir, the Wi-Fi settings that join "testnet" and
// the HTTP API's access settings of mode 2 with the key.
inline void card_join_wifi_with_key(const std::string& state_dir, const std::string& host_dir, const std::string& key) {
    write_host_file(host_dir + "/settings.json",
                    R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
                    R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})");
    write_host_file(host_dir + "/access.json", "{\"access_mode\": 2, \"access_key\": \"" + key + "\"}");
    for (const char* folder : {"/apps_data/wifi", "/apps_data/web_server"}) card_mkdir(state_dir, folder);
    card_copy(state_dir, host_dir + "/settings.json", "/apps_data/wifi/settings.json");
    card_copy(state_dir, host_dir + "/access.json", "/apps_data/web_server/access.json");
}

// A reply of `curl -si`: its head lines (without line ends) and its body.
struct Reply {
    std::vector<std::string> head;
    std::string body;
    std::string status() const { return head.empty() ? "" : head[0]; }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& line : head) n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    bool has(const std::string& line) const {
        for (const std::string& l : head)
            if (l == line) return true;
        return false;
    }
};

inline Reply curl(uint16_t port, const std::string& target, const std::string& extra = "") {
    HostCommand ran = host_command("timeout 30 curl -si --path-as-is " + extra +
                                   " 'http://127.0.0.1:" + std::to_string(port) + target + "'");
    Reply reply;
    size_t end = ran.output.find("\r\n\r\n");
    if (end == std::string::npos) {
        reply.body = ran.output;
        return reply;
    }
    for (size_t at = 0; at < end;) {
        size_t next = ran.output.find("\r\n", at);
        reply.head.push_back(ran.output.substr(at, next - at));
        at = next + 2;
    }
    reply.body = ran.output.substr(end + 4);
    return reply;
}

// The host port of a forward in the `forwards` rows, once it listens; 0 when it never does.
inline uint16_t listening_port(DeviceSession& device, const std::string& link) {
    for (int i = 0; i < 300; i++) {
        for (const std::string& line : device.send("forwards").lines) {
            if (!contains(line, " -> " + link + " listening")) continue;
            return static_cast<uint16_t>(std::atoi(line.c_str() + line.find(':') + 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// The whole device in real time on a prepared state folder, to join the Wi-Fi network "testnet", with
// the forwards of port 80 on both links and of port 23 on the cable.
inline DeviceSessionOptions device_options(const std::string& state_dir) {
    DeviceSessionOptions options;
    options.state_dir = state_dir;
    options.arguments = {"--time",    "real",   "--wifi-ap", "testnet,wpa2,s3cret-pass",
                         "--forward", "usb:80", "--forward", "wifi:80",
                         "--forward", "usb:23"};
    return options;
}

struct ForwardPorts {
    uint16_t usb = 0;   // port 80 on the cable
    uint16_t wifi = 0;  // port 80 on Wi-Fi
    uint16_t cli = 0;   // port 23 on the cable
};

// Waits until the device has joined Wi-Fi and its three forwards listen.
inline void wait_for_forwards(DeviceSession& device, ForwardPorts* ports) {
    ASSERT_TRUE(device.connected());
    DeviceAnswer joined = device.send("run-until 90 IPv4 address:");
    ASSERT_TRUE(joined.ok) << joined.text;
    ports->usb = listening_port(device, "usb:80");
    ports->wifi = listening_port(device, "wifi:80");
    ports->cli = listening_port(device, "usb:23");
    ASSERT_NE(ports->usb, 0);
    ASSERT_NE(ports->wifi, 0);
    ASSERT_NE(ports->cli, 0);
}

}  // namespace web_e2e
