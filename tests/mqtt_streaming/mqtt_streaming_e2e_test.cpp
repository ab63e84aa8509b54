// The MQTT state stream through Debian's mosquitto in real time: a linked device streams its State
// messages on the request's response topic within the request's limit until the expiry, moves with a
// renewal, stops on an empty request, survives a burst of requests and reports a lost connection.
#include <card_image.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_session.h"
#include "host_background.h"
#include "host_command.h"
#include "loopback.h"
#include "state_decode.h"

namespace {

struct Payload {
    std::string topic;
    std::string hex;
};

// mosquitto_sub's lines "TOPIC HEX".
std::vector<Payload> payloads(const std::string& file) {
    std::vector<Payload> out;
    std::istringstream in(read_file(file));
    std::string topic, hex;
    while (in >> topic >> hex) out.push_back({topic, hex});
    return out;
}

size_t count_on(const std::string& file, const std::string& topic) {
    size_t n = 0;
    for (const Payload& p : payloads(file)) n += p.topic == topic;
    return n;
}

void pause_s(double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
}

TEST(MqttStreamingEndToEnd, StreamsOnTheResponseTopicWithinTheLimitUntilStopped) {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(
        card_write_file(dir, "/apps_data/wifi/settings.json",
                        R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
                        R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})"));
    EXPECT_TRUE(
        card_write_file(dir, "/apps_data/mqtt/settings.json",
                        R"({"version": 1, "values": {"profile": "custom", "custom_url": "mqtt://broker.test:1883"}})"));
    uint16_t port = free_port();
    std::string conf = device_temp_path("stream_broker.conf"), log = device_temp_path("stream_broker.log"),
                sub = device_temp_path("stream_sub.log");
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
    auto broker = std::make_unique<Background>("mosquitto -v -c " + conf, log);
    ASSERT_TRUE(wait_for_text(log, "running", 10)) << read_file(log);
    const std::string p = " -h 127.0.0.1 -p " + std::to_string(port) + " -V mqttv5 ";
    const std::string up = "sessions/s-9/up/v1/", request = "sessions/s-9/down/v1/stream-request";
    auto watcher = std::make_unique<Background>("mosquitto_sub" + p + "-t '" + up + "stream/#' -F '%t %x'", sub);
    ASSERT_TRUE(wait_for_text(log, up + "stream/# (QoS 0)", 10));

    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real",        "--wifi-ap", "testnet,wpa2,s3cret-pass",
                         "--dns",  "broker.test", "--connect", "wifi:1883=" + std::to_string(port)};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 MQTT Connected").ok);
    ASSERT_TRUE(wait_for_text(log, "u'DavoDav device ", 10));
    std::smatch m;
    std::string broker_log = read_file(log);
    ASSERT_TRUE(std::regex_search(broker_log, m, std::regex("u'DavoDav device ([0-9a-f]{24})'"))) << broker_log;
    ASSERT_EQ(std::system(("mosquitto_pub" + p + "-q 2 -t devices/" + m[1].str() +
                           "/down/v1/link/token -m '{\"session_id\":\"s-9\",\"token\":\"tok-9\",\"email\":"
                           "\"a@b.test\",\"user_id\":\"u-9\"}'")
                              .c_str()),
              0);
    ASSERT_TRUE(wait_for_text(log, request + " (QoS 1)", 20)) << read_file(log);

    auto start = [&](const std::string& topic, const std::string& expiry, const std::string& body) {
        std::string command = "mosquitto_pub" + p + "-q 1 -t " + request + " -D publish response-topic " + up + topic;
        if (!expiry.empty()) command += " -D publish message-expiry-interval " + expiry;
        return std::system((command + " -m '" + body + "'").c_str());
    };
    const std::string limited = R"({"message_limits":{"max_count":2,"interval_s":1.5}})";

    // Three seconds at two messages per 1.5 s, then nothing.
    ASSERT_EQ(start("stream/1", "3", limited), 0);
    pause_s(4.5);
    std::vector<Payload> first = payloads(sub);
    ASSERT_GE(first.size(), 2u) << payloads(sub).size();
    EXPECT_LE(first.size(), 6u) << payloads(sub).size();
    for (size_t i = 0; i < first.size(); i++) {
        EXPECT_EQ(first[i].topic, up + "stream/1");
        // A window holds two at most, and the stream's first window opens with its first message; any
        // five messages span more than one whole window (the clock's steps are 1/256 s).
        if (i + 4 < first.size()) {
            EXPECT_GE(state_hex_timestamp(first[i + 4].hex) - state_hex_timestamp(first[i].hex), 1490u) << i;
        }
    }
    if (first.size() > 2) {
        EXPECT_GE(state_hex_timestamp(first[2].hex) - state_hex_timestamp(first[0].hex), 1490u);
    }
    HostCommand decoded = state_protoc_decode_hex(first[0].hex, device_temp_path("stream_message.bin"));
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_NE(decoded.output.find("timestamp: "), std::string::npos) << decoded.output;
    pause_s(2);
    EXPECT_EQ(payloads(sub).size(), first.size()) << "nothing after the expiry";

    // A renewal moves the stream (no limit: paced by heartbeats and frames); an empty request stops it.
    ASSERT_EQ(start("stream/2", "60", "{}"), 0);
    pause_s(2.5);
    ASSERT_EQ(start("stream/3", "60", "{}"), 0);
    pause_s(0.5);
    size_t on_2 = count_on(sub, up + "stream/2");
    EXPECT_GE(on_2, 2u) << payloads(sub).size();
    pause_s(3.5);
    EXPECT_EQ(count_on(sub, up + "stream/2"), on_2) << "moved";
    size_t on_3 = count_on(sub, up + "stream/3");
    EXPECT_GE(on_3, 2u) << payloads(sub).size();
    ASSERT_EQ(std::system(("mosquitto_pub" + p + "-q 1 -t " + request + " -n").c_str()), 0);
    pause_s(0.5);
    on_3 = count_on(sub, up + "stream/3");
    pause_s(2.5);
    EXPECT_EQ(count_on(sub, up + "stream/3"), on_3) << "stopped";

    // A burst of requests leaves the device answering: the last one streams.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(start("stream/burst", "60", limited), 0);
    }
    ASSERT_EQ(start("stream/4", "60", "{}"), 0);
    pause_s(4);
    EXPECT_GE(count_on(sub, up + "stream/4"), 2u) << payloads(sub).size();

    // The broker goes away: the device reports it and ends the stream.
    watcher.reset();
    broker.reset();
    EXPECT_TRUE(device.send("run-until 30 Connection lost").ok);
    DeviceRun end = device.quit();
    std::string mqtt_lines;
    for (const std::string& line : device_lines(end.console)) {
        if (line.find("Mqtt") != std::string::npos || line.find("StPubSrv") != std::string::npos)
            mqtt_lines += line + "\n";
    }
    EXPECT_NE(mqtt_lines.find("[MqttStreaming] \x1b[0mStart"), std::string::npos) << mqtt_lines;
    if (HasFailure()) std::cerr << mqtt_lines;
}

}  // namespace
