// HTTP over MQTT end to end, in real time: the whole device, linked with session "S", joined to Wi-Fi and
// reaching Debian's mosquitto on the host's loopback as "broker.test"; requests sent with mosquitto_rr
// come back as the web server's raw responses with their correlation data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "card_image.h"
#include "device_session.h"
#include "host_background.h"
#include "host_command.h"
#include "loopback.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Binary mode keeps each CRLF as written. The temporary stream closes at the end of its statement,
// so the file is complete before its path is returned; a second call with the same name replaces
// the content.
std::string write_request(const std::string& name, const std::string& request) {
    std::string path = device_temp_path(name);
    std::ofstream(path, std::ios::binary) << request;
    return path;
}

// The file's bytes as one bash word ($'...'): this mosquitto_rr publishes an empty payload for -f and -s.
std::string message_word(const std::string& path) {
    // Bash turns the escapes back into bytes, so a file holding "a", CR, LF becomes the word
    // $'a\r\n'. The requests have to be text, since a bash word cannot hold a NUL byte.
    std::string word = "$'";
    for (char c : read_file(path)) {
        if (c == '\r') {
            word += "\\r";
        } else if (c == '\n') {
            // A raw line feed would be legal inside the quotes, but escaping it keeps the whole
            // command on one line of the script.
            word += "\\n";
        } else if (c == '\'' || c == '\\') {
            // An unescaped quote would end the word early, and an unescaped backslash would start
            // an escape of its own.
            word += std::string("\\") + c;
        } else {
            word += c;
        }
    }
    return word + "'";
}

TEST(MqttHttpProxyEndToEnd, RequestsThroughMosquittoComeBackRaw) {
    // The card is filled before the device starts, so Wi-Fi, broker, linked session and access
    // mode are already in place at boot.
    std::string dir = device_booted_state_dir();
    // The network name and passphrase have to equal those given to --wifi-ap below, or the device
    // never joins.
    EXPECT_TRUE(
        card_write_file(dir, "/apps_data/wifi/settings.json",
                        R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
                        R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})"));
    EXPECT_TRUE(
        card_write_file(dir, "/apps_data/mqtt/settings.json",
                        R"({"version": 1, "values": {"profile": "custom", "custom_url": "mqtt://broker.test:1883"}})"));
    // The session_id "S" is the one in every sessions/S/... topic below; the two have to change
    // together.
    EXPECT_TRUE(
        card_write_file(dir, "/apps_data/mqtt/state.json",
                        R"({"version": 1, "values": {"client_id": "davodav-0011223344556677", "session_id": "S", )"
                        R"("user_id": "u-1", "email": "a@b.test", "token": "tok-1"}})"));
    // Starts in mode 0, so that the later switch to the key mode is a real change made by a
    // carried request.
    EXPECT_TRUE(card_write_file(dir, "/apps_data/web_server/access.json", R"({"access_mode": 0})"));
    // An ASSERT inside a helper returns only from that helper, so its fatal failure has to be
    // picked up here. The EXPECTs above are not fatal and do not end the test.
    if (HasFatalFailure()) return;

    uint16_t port = free_port();
    std::string conf = device_temp_path("proxy_mosquitto.conf"), log = device_temp_path("proxy_mosquitto.log");
    std::string sub = device_temp_path("proxy_sub.log");
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
    // The -v output is what the test synchronises on: it names each subscription and publication,
    // and the end of the test searches it for reply topics.
    Background broker("mosquitto -v -c " + conf, log);
    ASSERT_TRUE(wait_for_text(log, "running", 10)) << read_file(log);
    const std::string tools = " -h 127.0.0.1 -p " + std::to_string(port) + " ";
    // The watcher prints only the correlation data of each reply, which mosquitto_rr's own output
    // does not show. It needs MQTT 5, as earlier protocol versions have no such property.
    Background watcher("mosquitto_sub" + tools + "-V mqttv5 -t 'sessions/S/up/v1/reply/#' -F %D", sub);
    // The watcher has to be subscribed before the first request, or it would miss that reply.
    ASSERT_TRUE(wait_for_text(log, "sessions/S/up/v1/reply/# (QoS 0)", 10));

    DeviceSessionOptions options;
    options.state_dir = dir;
    // The device dials broker.test:1883 as its settings say, and --connect leads that port to the
    // one the broker really listens on.
    options.arguments = {"--time", "real",        "--wifi-ap", "testnet,wpa2,s3cret-pass",
                         "--dns",  "broker.test", "--connect", "wifi:1883=" + std::to_string(port)};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 MQTT Connected").ok);
    // A request published before this subscription exists would reach nobody and be lost.
    ASSERT_TRUE(wait_for_text(log, "sessions/S/down/v1/http-request (QoS 2)", 15)) << read_file(log);

    // The limits are nested: -W 10 ends the wait for a reply, and timeout 20 ends the tool itself
    // if it hangs.
    const std::string rr = "timeout 20 mosquitto_rr -V 5" + tools + "-t sessions/S/down/v1/http-request -e ";
    // Each call uses its own reply number, so log and watcher can tell the answers apart. The -N
    // option adds no newline, so the output can be compared with the raw response byte for byte.
    // The command runs from a bash script because a plain sh need not understand $'...'.
    auto ask = [&](const std::string& reply, const std::string& file) {
        const std::string line = rr + "sessions/S/up/v1/reply/" + reply + " -D publish correlation-data c1 -N -m " +
                                 message_word(file) + " -W 10";
        const std::string script = device_temp_path("proxy_rr.sh");
        std::ofstream(script) << line << "\n";
        return host_command("bash " + script);
    };
    const std::string status =
        write_request("proxy_status", "GET /api/status HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n");
    HostCommand answer = ask("1", status);
    ASSERT_EQ(answer.status, 0) << answer.output;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(answer.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.output;
    EXPECT_TRUE(contains(answer.output, "\r\n\r\n{\"device\":{\"serial_number\":\"")) << answer.output;
    EXPECT_TRUE(wait_for_text(sub, "c1", 5)) << read_file(sub);

    // The bundle upload gets exactly the refusal.
    const std::string upload = write_request("proxy_upload", "POST /api/update HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    answer = ask("2", upload);
    ASSERT_EQ(answer.status, 0) << answer.output;
    EXPECT_EQ(answer.output, "HTTP/1.1 422 Unprocessable Entity\r\n\r\n");
    // So does an allowed request with the upload behind it: the web server would serve both.
    const std::string pipelined =
        write_request("proxy_pipelined", "GET /api/version HTTP/1.1\r\nHost: d\r\n\r\n"
                                         "POST /api/update HTTP/1.1\r\nContent-Length: 4\r\n\r\nVBUN");
    answer = ask("8", pipelined);
    ASSERT_EQ(answer.status, 0) << answer.output;
    // Exact equality also rules out a version answer in front of the refusal: the payload is
    // refused as a whole, not after its first request.
    EXPECT_EQ(answer.output, "HTTP/1.1 422 Unprocessable Entity\r\n\r\n");

    // Access mode 2, set through the carrier itself: a carried request still passes without the key.
    const std::string to_key = write_request(
        "proxy_access", "POST /api/access?mode=key&key=86420135 HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n");
    answer = ask("3", to_key);
    EXPECT_EQ(answer.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.output;
    const std::string access =
        write_request("proxy_access_read", "GET /api/access HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(contains(ask("4", access).output, "{\"mode\":\"key\",\"key_valid\":true}"));
    // The same file as in the first request, which holds no key, so a 200 here shows that the new
    // mode does not stop carried requests.
    answer = ask("5", status);
    EXPECT_EQ(answer.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.output;
    EXPECT_TRUE(contains(answer.output, "\r\n\r\n{\"device\":{\"serial_number\":\"")) << answer.output;

    // Without correlation data the request runs, and nothing is published.
    HostCommand sent = host_command("mosquitto_pub -V 5" + tools +
                                    "-t sessions/S/down/v1/http-request -D publish response-topic "
                                    "sessions/S/up/v1/reply/6 -q 1 -f " +
                                    status);
    ASSERT_EQ(sent.status, 0) << sent.output;
    answer = ask("7", status);  // a later request's answer: the one before has had its time
    EXPECT_EQ(answer.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.output;
    EXPECT_FALSE(contains(read_file(log), "'sessions/S/up/v1/reply/6'")) << read_file(log);
    // The answer to 7 proves that the quoted form does appear in the log for a published reply;
    // without it, the missing 6 could just mean a wrong search text.
    EXPECT_TRUE(contains(read_file(log), "'sessions/S/up/v1/reply/7'")) << read_file(log);
    // Quitting comes before the console is used, as the device's output is returned by this call.
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0);
    if (HasFailure()) ADD_FAILURE() << end.console;
}

}  // namespace
