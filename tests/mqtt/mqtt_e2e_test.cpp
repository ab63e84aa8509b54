// The whole device in real time against Debian's mosquitto on the host's loopback, reached as
// "broker.test" through the Wi-Fi network and a connect map of port 1883: the login mosquitto sees, the
// online message, the link through the otp and token messages, the saved state on the card, the
// will when the device is killed (not at the relink), and the unlink by the cloud's "gone"; the cloud's
// users: the device name on "state", the timer's subscriptions, a run's snapshot and a profile taken in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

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

TEST(MqttEndToEnd, LoginOnlineLinkAndWillThroughMosquitto) {
    PlainBroker b;
    start_plain_broker(b, "mosquitto", "devices/#");
    if (HasFatalFailure()) return;
    const std::string &dir = b.dir, &log = b.log, &sub = b.sub, &p = b.tools;
    const DeviceSessionOptions& options = b.options;
    auto device = std::make_unique<DeviceSession>(options);
    ASSERT_TRUE(device->connected());
    ASSERT_TRUE(device->send("run-until 60 MQTT Connected").ok);
    ASSERT_TRUE(wait_for_text(sub, "\"status\":\"online\"", 10)) << read_file(sub);
    std::string broker_log = read_file(log);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        broker_log, m, std::regex("as davodav-[0-9a-f]{16} \\(p5, c1, k600, u'DavoDav device ([0-9a-f]{24})'\\)")))
        << broker_log;
    const std::string serial = m[1];
    EXPECT_TRUE(contains(read_file(sub), "devices/" + serial + "/up/v1/presence {\"firmware_version\":\""))
        << read_file(sub);
    EXPECT_TRUE(contains(read_file(sub), "\"api_version\":\"18.3.0\",\"status\":\"online\"}"));

    // The link: a code, then the token; the device reconnects linked with its session topics.
    const std::string down = "devices/" + serial + "/down/v1/";
    ASSERT_EQ(std::system(("mosquitto_pub" + p + "-q 2 -t " + down + "link/otp -m '{\"code\":\"4711\"}'").c_str()), 0);
    ASSERT_TRUE(device->send("run-until 10 Link PIN: 4711").ok);
    ASSERT_EQ(std::system(("mosquitto_pub" + p + "-q 2 -t " + down +
                           "link/token -m '{\"session_id\":\"s-1\",\"token\":\"tok-1\",\"email\":\"a@b.test\","
                           "\"user_id\":\"u-1\"}'")
                              .c_str()),
              0);
    ASSERT_TRUE(device->send("run-until 10 Link done!").ok);
    ASSERT_TRUE(wait_for_text(log, "sessions/s-1/down/v1/gone (QoS 1)", 15)) << read_file(log);
    // The relink said goodbye: no "offline" yet, nor later (the count before the last quit).
    EXPECT_FALSE(contains(read_file(sub), "offline")) << read_file(sub);

    // Killed, the device leaves its will.
    device.reset();
    ASSERT_TRUE(wait_for_text(sub, "devices/" + serial + "/up/v1/presence {\"status\":\"offline\"}", 15))
        << read_file(sub);
    std::string drive = card_drive(dir);
    std::string copy = device_temp_path("state.json");
    ASSERT_EQ(
        std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " ::/apps_data/mqtt/state.json " + copy).c_str()), 0);
    std::string saved = read_file(copy);
    for (const char* part : {"\"client_id\"", "davodav-", "\"s-1\"", "\"u-1\"", "\"a@b.test\"", "\"tok-1\""}) {
        EXPECT_TRUE(contains(saved, part)) << part << "\n" << saved;
    }
    std::smatch linked_id;
    ASSERT_TRUE(std::regex_search(saved, linked_id, std::regex("davodav-[0-9a-f]{16}"))) << saved;

    // Started again, the device comes back linked; "gone" from the cloud unlinks it: a new client id, the
    // link topics again and nothing of the session, in the broker's log and in the saved state.
    size_t relinked_from = read_file(log).size();
    device = std::make_unique<DeviceSession>(options);
    ASSERT_TRUE(device->connected());
    ASSERT_TRUE(device->send("run-until 60 MQTT Connected").ok);
    for (int i = 0; i < 150 && !contains(read_file(log).substr(relinked_from), "sessions/s-1/down/v1/gone (QoS 1)");
         i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(contains(read_file(log).substr(relinked_from), "sessions/s-1/down/v1/gone (QoS 1)")) << read_file(log);
    EXPECT_TRUE(contains(read_file(log).substr(relinked_from), linked_id.str() + " (p5")) << read_file(log);
    size_t gone_from = read_file(log).size();
    ASSERT_EQ(std::system(("mosquitto_pub" + p + "-q 1 -t sessions/s-1/down/v1/gone -m '{}'").c_str()), 0);
    ASSERT_TRUE(device->send("run-until 10 Received unlink message from cloud").ok);
    for (int i = 0; i < 150 && !contains(read_file(log).substr(gone_from), down + "link/token (QoS 2)"); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string after = read_file(log).substr(gone_from);
    EXPECT_TRUE(contains(after, down + "link/otp (QoS 2)")) << after;
    EXPECT_TRUE(contains(after, down + "link/token (QoS 2)")) << after;
    EXPECT_FALSE(contains(after, "sessions/s-1/down/v1/gone (QoS 1)")) << after;
    std::smatch unlinked_id;
    ASSERT_TRUE(std::regex_search(after, unlinked_id, std::regex("as (davodav-[0-9a-f]{16}) \\(p5"))) << after;
    EXPECT_NE(unlinked_id[1].str(), linked_id.str());
    // Seconds after the relinks, the only will is the killed device's.
    EXPECT_EQ(count(read_file(sub), "\"status\":\"offline\""), 1u) << read_file(sub);
    EXPECT_EQ(device->quit().exit_status, 0);
    device.reset();
    ASSERT_EQ(
        std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " ::/apps_data/mqtt/state.json " + copy).c_str()), 0);
    saved = read_file(copy);
    EXPECT_TRUE(contains(saved, unlinked_id[1].str())) << saved;
    for (const char* part : {"\"s-1\"", "\"u-1\"", "\"a@b.test\"", "\"tok-1\""}) {
        EXPECT_FALSE(contains(saved, part)) << part << "\n" << saved;
    }
}

TEST(MqttEndToEnd, LocalProfileReachesABrokerThroughTheCable) {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(
        card_write_file(dir, "/apps_data/wifi/settings.json",
                        R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
                        R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})"));
    EXPECT_TRUE(
        card_write_file(dir, "/apps_data/mqtt/settings.json", R"({"version": 1, "values": {"profile": "local"}})"));
    uint16_t port = free_port();
    std::string conf = device_temp_path("mosquitto_local.conf"), log = device_temp_path("mosquitto_local.log");
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
    Background broker("mosquitto -v -c " + conf, log);
    ASSERT_TRUE(wait_for_text(log, "running", 10)) << read_file(log);
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {
        "--time", "real", "--wifi-ap", "testnet,wpa2,s3cret-pass", "--connect", "usb:1883=" + std::to_string(port)};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 90 MQTT Connected").ok) << read_file(log);
    EXPECT_TRUE(std::regex_search(read_file(log), std::regex("as davodav-[0-9a-f]{16} \\(p5, c1, k600, u'DavoDav ")))
        << read_file(log);
}

// The cloud's first users: linked, the device publishes its name on "state" and the timer subscribes its
// three topics; a Simple run started with the buttons goes out as a snapshot, and a newer custom
// profile from the cloud ends up in the profile file.
TEST(MqttEndToEnd, TheNameTheRunAndAProfileGoThroughMosquitto) {
    PlainBroker b;
    start_plain_broker(b, "mosquitto_users", "sessions/#");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(card_write_file(
        b.dir, "/apps_data/nolt_timer/settings_nolt.json",
        R"({"version":1,"values":{"profile":{"app_config":{"theme_name":"nolt","is_smart_home_enabled":false,)"
        R"("is_show_work_only_enabled":false},"timer_config":"{\"type\":\"SIMPLE\",\"total_time_ms\":1500000}",)"
        R"("metadata":{"sort_order":-1,"title":"NOLT","id":"00000000-0000-0000-0000-000000000000"},)"
        R"("timestamp_ms":"1"},"is_demo_mode_enabled":false}})"));
    const std::string &dir = b.dir, &log = b.log, &sub = b.sub, &p = b.tools;
    const DeviceSessionOptions& options = b.options;
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 MQTT Connected").ok);
    std::smatch m;
    ASSERT_TRUE(wait_for_text(log, "u'DavoDav device ", 10));
    std::string broker_log = read_file(log);
    ASSERT_TRUE(std::regex_search(broker_log, m, std::regex("u'DavoDav device ([0-9a-f]{24})'"))) << broker_log;
    ASSERT_EQ(std::system(("mosquitto_pub" + p + "-q 2 -t devices/" + m[1].str() +
                           "/down/v1/link/token -m '{\"session_id\":\"s-7\",\"token\":\"tok-7\",\"email\":"
                           "\"a@b.test\",\"user_id\":\"u-7\"}'")
                              .c_str()),
              0);
    ASSERT_TRUE(device.send("run-until 10 Link done!").ok);
    EXPECT_TRUE(wait_for_text(sub, "sessions/s-7/up/v1/state {\"name\":\"DAVO Dav\"}", 15)) << read_file(sub);
    for (const char* topic : {"nolt/snapshot", "nolt/profiles/nolt", "nolt/profiles/custom"}) {
        EXPECT_TRUE(wait_for_text(log, std::string("sessions/s-7/down/v1/") + topic + " (QoS 1)", 15))
            << topic << "\n"
            << read_file(log);
    }

    // Start on the timer's Start scene; a click that comes before the scene is shown starts nothing.
    ASSERT_TRUE(device.send("switch nolt").ok);
    bool started = false;
    for (int i = 0; i < 10 && !started; i++) {
        ASSERT_TRUE(device.send("click start").ok);
        started = device.send("run-until 3 State change: Idle -> Work").ok;
    }
    ASSERT_TRUE(started);
    EXPECT_TRUE(wait_for_text(sub, "sessions/s-7/up/v1/nolt/snapshot {\"snapshot\":{\"type\":\"SIMPLE\"", 15))
        << read_file(sub);

    // A custom profile newer than the device's, published by the cloud, is saved.
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string profile =
        R"({"sort_order":2,"title":"From mosquitto","id":"00000000-0000-0000-0000-000000000007",)"
        R"("timer_settings":{"type":"SIMPLE","total_time_ms":1800000},"nolt_bar_settings":{"theme":"nolt",)"
        R"("show_work_phase_only":false,"trigger_smart_home":false},"profile_timestamp_ms":)" +
        std::to_string(now) + "}";
    ASSERT_EQ(
        std::system(
            ("mosquitto_pub" + p + "-q 1 -t sessions/s-7/down/v1/nolt/profiles/custom -m '" + profile + "'").c_str()),
        0);
    // Stamped by the host's clock, it may lie ahead of the device's unset one: then it is kept with the
    // device's time and not sent back (an unset clock is no judge of the future). The timer takes its
    // messages one after the other and saves a profile as it takes it: once it has refused a second
    // one whose timer runs past a day, the first is on the card.
    const std::string invalid = R"({"sort_order":2,"title":"Invalid","id":"00000000-0000-0000-0000-000000000007",)"
                                R"("timer_settings":{"type":"SIMPLE","total_time_ms":86400001},"nolt_bar_settings":{)"
                                R"("theme":"nolt","show_work_phase_only":false,"trigger_smart_home":false},)"
                                R"("profile_timestamp_ms":)" +
                                std::to_string(now + 1) + "}";
    ASSERT_EQ(
        std::system(
            ("mosquitto_pub" + p + "-q 1 -t sessions/s-7/down/v1/nolt/profiles/custom -m '" + invalid + "'").c_str()),
        0);
    EXPECT_TRUE(device.send("run-until 15 Ignoring invalid profile with timestamp " + std::to_string(now + 1)).ok);
    EXPECT_EQ(device.quit().exit_status, 0);
    std::string copy = device_temp_path("settings_custom.json");
    ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + card_drive(dir) +
                           " ::/apps_data/nolt_timer/settings_custom.json " + copy)
                              .c_str()),
              0);
    std::string saved = read_file(copy);
    EXPECT_TRUE(contains(saved, "From mosquitto")) << saved;
    EXPECT_TRUE(contains(saved, "00000000-0000-0000-0000-000000000007")) << saved;
}

// The Development profile: TLS 1.3 to the cloud broker's name, mapped here to openssl s_server, which
// requires a client chain from the test authority (the co-processor's key from --tls-key). The server's
// certificate is `key` ("ec": P-256 under ca.pem, "rsa": RSA-2048 under rsa_ca.pem); the device trusts
// `trusted` of the test certificates.
// The test certificates and the cloud's, made once per process for each kind of key: the sessions of
// a test only read them.
std::string cloud_certs(const std::string& key) {
    static std::map<std::string, std::string> made;
    if (made.count(key)) return made[key];
    const std::string certs = device_temp_path("certs_" + key);
    HostCommand script = host_command(std::string(VANTREL_TEST_CERTS_SCRIPT) + " " + certs);
    EXPECT_EQ(script.status, 0) << script.output;
    const bool rsa = key == "rsa";
    HostCommand cloud = host_command(
        "cd " + certs + " && openssl req -newkey " + (rsa ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256") +
        " -nodes -keyout cloud.key -out cloud.csr -subj /CN=cloud.vantrel.invalid 2>&1"
        " && printf 'subjectAltName=DNS:cloud.vantrel.invalid\\nextendedKeyUsage=serverAuth\\n' > cloud.ext"
        " && openssl x509 -req -in cloud.csr -CA " +
        (rsa ? "rsa_ca" : "ca") + ".pem -CAkey " + (rsa ? "rsa_ca" : "ca") +
        ".key -CAcreateserial -out cloud.pem -days 30 -extfile cloud.ext 2>&1");
    EXPECT_EQ(cloud.status, 0) << cloud.output;
    return made[key] = certs;
}

std::string tls_session(const std::string& version, std::string* server_log, const std::string& key = "ec",
                        const std::string& trusted = "ca.pem") {
    std::string dir = device_booted_state_dir();
    const std::string certs = cloud_certs(key);
    EXPECT_TRUE(
        card_write_file(dir, "/apps_data/wifi/settings.json",
                        R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
                        R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})"));
    EXPECT_TRUE(card_write_file(dir, "/apps_assets/ca/cacert.pem", read_file(certs + "/" + trusted)));
    uint16_t port = free_port();
    std::string log = device_temp_path("s_server_" + version + "_" + key + "_" + trusted + ".log");
    // s_server ends at the end of its input: give it one that stays open.
    Background server("sleep 600 | openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -" + version +
                          " -Verify 2 -alpn mqtt -cert " + certs + "/cloud.pem -key " + certs + "/cloud.key -CAfile " +
                          certs + "/ca.pem",
                      log);
    EXPECT_TRUE(wait_for_text(log, "ACCEPT", 10)) << read_file(log);
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time",    "real",
                         "--wifi-ap", "testnet,wpa2,s3cret-pass",
                         "--dns",     "cloud.vantrel.invalid",
                         "--connect", "wifi:8883=" + std::to_string(port),
                         "--tls-key", certs};
    DeviceSession device(options);
    EXPECT_TRUE(device.connected());
    // After the handshake the device's CONNECT arrives, decrypted, in s_server's output.
    // A refused handshake ends in s_server's "ERROR" line instead.
    for (int i = 0;
         i < 600 && !contains(read_file(log), "ALPN protocols selected") && !contains(read_file(log), "ERROR"); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool done = contains(read_file(log), "ALPN protocols selected") && wait_for_text(log, "davodav-", 10);
    *server_log = read_file(log);
    return done ? "done" : "no handshake";
}

TEST(MqttEndToEnd, DevelopmentProfileSpeaksTls13WithTheDeviceChain) {
    std::string log;
    EXPECT_EQ(tls_session("tls1_3", &log), "done");
    size_t verified = 0;
    for (size_t at = log.find("verify return:1"); at != std::string::npos; at = log.find("verify return:1", at + 1)) {
        verified++;
    }
    EXPECT_EQ(verified, 3u) << log;
    for (const char* part :
         {"Peer signature type: ECDSA", "Peer signing digest: SHA256", "ALPN protocols selected: mqtt"}) {
        EXPECT_TRUE(contains(log, part)) << part << "\n" << log;
    }
}

TEST(MqttEndToEnd, ATls12ServerGetsNoMqttSession) {
    std::string log;
    EXPECT_EQ(tls_session("tls1_2", &log), "no handshake");
    EXPECT_TRUE(contains(log, "ERROR")) << log;
    EXPECT_FALSE(contains(log, "ALPN protocols selected")) << log;
}

// Each kind of server certificate under an authority of its kind completes a TLS 1.3 handshake; under an
// authority the device does not trust, or from a TLS 1.2 server, it is refused.
TEST(MqttEndToEnd, RsaAndEcServersUnderTheirAuthorities) {
    struct Case {
        const char* version;
        const char* key;
        const char* trusted;
        const char* outcome;
    };
    const Case cases[] = {
        {"tls1_3", "rsa", "rsa_ca.pem", "done"},
        {"tls1_3", "rsa", "ca.pem", "no handshake"},
        {"tls1_2", "rsa", "rsa_ca.pem", "no handshake"},
        {"tls1_3", "ec", "other_ca.pem", "no handshake"},
    };
    for (const Case& c : cases) {
        std::string log;
        EXPECT_EQ(tls_session(c.version, &log, c.key, c.trusted), c.outcome)
            << c.version << " " << c.key << " " << c.trusted << "\n"
            << log;
        if (std::string(c.outcome) == "done") {
            EXPECT_TRUE(contains(log, "ALPN protocols selected: mqtt")) << log;
        } else {
            EXPECT_TRUE(contains(log, "ERROR")) << log;
        }
    }
}

}  // namespace
