// Response topics no answer may go to, end to end through Debian's mosquitto in real time: the whole
// device, linked with session "S", gets HTTP and stream requests (plain and retained) whose Response
// Topic holds a wildcard, names nothing or is longer than an MQTT topic with the device's prefix. A
// broker closes the connection of a client that publishes on such a name, so the device answers none
// of them: one session throughout, each request logged once, and a good request afterwards answered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "host_background.h"
#include "host_command.h"
#include "loopback.h"
#include "plain_broker.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(MqttResponseTopicEndToEnd, UnusableResponseTopicsGetNoAnswerAndKeepTheSession) {
    const std::string client = "davodav-0011223344556677";
    PlainBroker b;
    start_plain_broker(b, "topic_broker", "sessions/S/up/v1/#", "-F '%t'");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(
        card_write_file(b.dir, "/apps_data/mqtt/state.json",
                        R"({"version": 1, "values": {"client_id": ")" + client +
                            R"(", "session_id": "S", "user_id": "u-1", "email": "a@b.test", "token": "t-1"}})"));
    EXPECT_TRUE(card_write_file(b.dir, "/apps_data/web_server/access.json", R"({"access_mode": 0})"));
    if (HasFatalFailure()) return;
    const std::string &log = b.log, &topics = b.sub, &tools = b.tools;
    const std::string replies = device_temp_path("topic_replies.log");
    Background reply_watcher("mosquitto_sub" + tools + "-t 'sessions/S/up/v1/reply/#' -v", replies);
    ASSERT_TRUE(wait_for_text(log, "sessions/S/up/v1/reply/# (QoS 0)", 10));

    DeviceSession device(b.options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 MQTT Connected").ok);
    ASSERT_TRUE(wait_for_text(log, "sessions/S/down/v1/http-request (QoS 2)", 15)) << read_file(log);
    ASSERT_TRUE(wait_for_text(log, "sessions/S/down/v1/stream-request (QoS 1)", 15)) << read_file(log);

    const std::string http = device_temp_path("topic_request");
    std::ofstream(http, std::ios::binary) << "GET /api/version HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n";
    auto publish = [&](const std::string& kind, const std::string& response_topic, bool retained) {
        const std::string body = kind == "http-request" ? " -f " + http : " -m '{}'";
        const std::string command = "mosquitto_pub" + tools + "-q 1 -t sessions/S/down/v1/" + kind +
                                    (retained ? " -r" : "") + " -D publish response-topic '" + response_topic +
                                    "' -D publish correlation-data c1" + body;
        return std::system(command.c_str());
    };

    // With the prefix "sessions/S/up/v1/" the first long one would just fit; the device sizes the name
    // for any session id it may be given. The second, used whole, would not fit behind the prefix.
    const std::vector<std::string> unusable = {
        "sessions/x/up/v1/+",     "sessions/x/up/v1/st/#",
        "sessions/+/up/v1/reply", "reply/#",
        "sessions/x/up/v1/",      "sessions/x/up/v1/" + std::string(65535 - 17, 'a'),
        std::string(65535, 'a'),
    };
    size_t sent = 0;
    for (bool retained : {false, true}) {
        for (const std::string& kind : {std::string("http-request"), std::string("stream-request")}) {
            for (const std::string& topic : unusable) {
                ASSERT_EQ(publish(kind, topic, retained), 0) << kind << " " << topic.substr(0, 40);
                sent++;
            }
        }
    }

    // Good ones after them are answered on their topics: the device took every request before.
    ASSERT_EQ(publish("http-request", "sessions/S/up/v1/reply/ok", false), 0);
    ASSERT_TRUE(wait_for_text(replies, "sessions/S/up/v1/reply/ok HTTP/1.1 200 OK", 20)) << read_file(replies);
    ASSERT_EQ(publish("stream-request", "sessions/S/up/v1/stream/ok", false), 0);
    ASSERT_TRUE(wait_for_text(topics, "sessions/S/up/v1/stream/ok", 20)) << read_file(topics);

    const std::string broker_log = read_file(log);
    EXPECT_EQ(count(broker_log, " as " + client + " "), 1u) << broker_log.substr(broker_log.size() - 4000);
    EXPECT_FALSE(contains(broker_log, "Client " + client + " disconnected")) << broker_log.substr(0, 4000);
    std::istringstream up(read_file(topics));
    for (std::string line; std::getline(up, line);) {
        EXPECT_TRUE(line == "sessions/S/up/v1/stream/ok" || line == "sessions/S/up/v1/reply/ok" ||
                    line == "sessions/S/up/v1/state" || line.rfind("sessions/S/up/v1/nolt/", 0) == 0)
            << line.substr(0, 60);
    }
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(count(end.console, "Unusable response topic"), sent) << end.console;
    EXPECT_EQ(count(end.console, "MQTT Connected"), 1u);
}

}  // namespace
