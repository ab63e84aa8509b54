// The MQTT end-to-end tests' broker: a state folder seeded for Wi-Fi and the Custom profile
// "mqtt://broker.test:1883", Debian's mosquitto -v on a free port of the host's loopback with
// mosquitto_sub -V mqttv5 watching a topic filter, and the device's options that reach it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "card_image.h"
#include "device_session.h"
#include "host_background.h"
#include "loopback.h"

// The watcher stops before the broker.
struct PlainBroker {
    std::string dir, log, sub;
    std::string tools;  // the host and port options of mosquitto_pub and mosquitto_sub
    std::unique_ptr<Background> broker, watcher;
    DeviceSessionOptions options;
};

// `watch` is the watcher's topic filter, `format` how it prints a message (mosquitto_sub's options).
inline void start_plain_broker(PlainBroker& b, const std::string& name, const std::string& watch,
                               const std::string& format = "-v") {
    b.dir = device_booted_state_dir();
    EXPECT_TRUE(
        card_write_file(b.dir, "/apps_data/wifi/settings.json",
                        R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
                        R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})"));
    EXPECT_TRUE(
        card_write_file(b.dir, "/apps_data/mqtt/settings.json",
                        R"({"version": 1, "values": {"profile": "custom", "custom_url": "mqtt://broker.test:1883"}})"));
    uint16_t port = free_port();
    std::string conf = device_temp_path(name + ".conf");
    b.log = device_temp_path(name + ".log");
    b.sub = device_temp_path(name + "_sub.log");
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
    b.broker = std::make_unique<Background>("mosquitto -v -c " + conf, b.log);
    ASSERT_TRUE(wait_for_text(b.log, "running", 10)) << read_file(b.log);
    b.tools = " -h 127.0.0.1 -p " + std::to_string(port) + " -V mqttv5 ";
    b.watcher = std::make_unique<Background>("mosquitto_sub" + b.tools + "-t '" + watch + "' " + format, b.sub);
    ASSERT_TRUE(wait_for_text(b.log, watch + " (QoS 0)", 10));
    b.options.state_dir = b.dir;
    b.options.arguments = {"--time", "real",        "--wifi-ap", "testnet,wpa2,s3cret-pass",
                           "--dns",  "broker.test", "--connect", "wifi:1883=" + std::to_string(port)};
}
