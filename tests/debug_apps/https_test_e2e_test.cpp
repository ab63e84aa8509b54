// The HTTPS test application end to end, in real time on the joined Wi-Fi network: its host name mapped
// by the network's DNS table (`--dns`) and port 443 carried to a server on the host's loopback
// (`--connect wifi:443=PORT`): Debian's `openssl s_server -www` with a certificate of the test CA whose
// authority is the card's CA bundle; a missing bundle; a server that closes at once; a handshake that
// stalls until the mode switch moves.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "card_image.h"
#include "device_session.h"
#include "host_background.h"
#include "host_command.h"
#include "loopback.h"

namespace {

const char* kHost = "lab.vantrel.test";

void card_put(const std::string& state_dir, const std::string& folder, const std::string& path,
              const std::string& content) {
    const std::string host = device_temp_path("https_test_card_file");
    std::ofstream(host, std::ios::binary) << content;
    const std::string drive = card_drive(state_dir);
    std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::" + folder + " 2>/dev/null").c_str());
    const int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    ASSERT_EQ(status, 0) << path;
}

// The test CA and a server certificate for the host name, made once per run.
std::string certificates() {
    const std::string certs = device_temp_path("https_test_certs");
    HostCommand made = host_command(std::string("sh ") + VANTREL_TEST_CERTS_SCRIPT + " " + certs + " 2>&1");
    EXPECT_EQ(made.status, 0) << made.output;
    HostCommand lab = host_command(
        "cd " + certs + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout lab.key -out lab.csr" +
        " -subj /CN=" + kHost + " 2>&1 && printf 'subjectAltName=DNS:" + kHost +
        "\\nextendedKeyUsage=serverAuth\\n' > lab.ext" +
        " && openssl x509 -req -in lab.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out lab.pem -days 30" +
        " -extfile lab.ext 2>&1");
    EXPECT_EQ(lab.status, 0) << lab.output;
    return certs;
}

// A booted state folder set to join "testnet", with the CA bundle (or without any).
std::string state_dir(const std::string& ca) {
    const std::string dir = device_booted_state_dir();
    card_put(dir, "/apps_data/wifi", "/apps_data/wifi/settings.json",
             R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
             R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})");
    if (ca.empty()) {
        std::system(("MTOOLS_SKIP_CHECK=1 mdel -i " + card_drive(dir) + " ::/apps_assets/ca/cacert.pem").c_str());
    } else {
        card_put(dir, "/apps_assets/ca", "/apps_assets/ca/cacert.pem", ca);
    }
    return dir;
}

DeviceSessionOptions options(const std::string& dir, uint16_t port) {
    DeviceSessionOptions o;
    o.state_dir = dir;
    o.arguments = {"--time",  "real", "--wifi-ap", "testnet,wpa2,s3cret-pass",
                   "--dns",   kHost,  "--connect", "wifi:443=" + std::to_string(port)};
    return o;
}

// Joined, then the test opened through the loader.
void open_test(DeviceSession& device) {
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 90 IPv4 address:").ok);
    ASSERT_TRUE(device.send("shell loader open \"HTTPS Test\"").ok);
}

TEST(HttpsTestEndToEnd, AGetOverTlsToTheLabServer) {
    const std::string certs = certificates();
    const uint16_t port = free_port();
    const std::string log = device_temp_path("https_test_s_server.log");
    // s_server ends at the end of its input: give it one that stays open.
    Background server("sleep 600 | openssl s_server -www -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                          certs + "/lab.pem -key " + certs + "/lab.key",
                      log);
    ASSERT_TRUE(wait_for_text(log, "ACCEPT", 10)) << read_file(log);
    DeviceSession device(options(state_dir(read_file(certs + "/ca.pem")), port));
    open_test(device);
    DeviceAnswer handshake = device.send("run-until 30 TLS handshake successful");
    EXPECT_TRUE(handshake.ok) << handshake.text << "\n" << read_file(log);
    EXPECT_TRUE(device.send("run-until 30 Data received: HTTP/1.0 200").ok);
    EXPECT_TRUE(device.send("run-until 10 App returned").ok);
}

TEST(HttpsTestEndToEnd, WithoutTheCaBundleItEndsAtOnce) {
    const uint16_t port = free_port();
    const std::string log = device_temp_path("https_test_listener.log");
    Background listener("python3 -c \"import socket,time; s=socket.socket(); s.bind(('127.0.0.1'," +
                            std::to_string(port) + ")); s.listen(4); print('listening', flush=True); time.sleep(600)\"",
                        log);
    ASSERT_TRUE(wait_for_text(log, "listening", 10));
    DeviceSession device(options(state_dir(""), port));
    open_test(device);
    EXPECT_TRUE(device.send("run-until 30 Failed to read CA bundle from /ext/apps_assets/ca/cacert.pem").ok);
    EXPECT_TRUE(device.send("run-until 10 App returned").ok);
}

TEST(HttpsTestEndToEnd, AClosedConnectionAndTheModeSwitchEndIt) {
    const std::string certs = certificates();
    const uint16_t port = free_port();
    const std::string log = device_temp_path("https_test_closer.log");
    // The first connection is closed at once; the second is held open without a word.
    Background server("python3 -c \"import socket,time; s=socket.socket(); s.bind(('127.0.0.1'," + std::to_string(port) +
                          ")); s.listen(4); print('listening', flush=True); c,_=s.accept(); c.close();"
                          " print('closed', flush=True); d,_=s.accept(); print('stalled', flush=True); time.sleep(600)\"",
                      log);
    ASSERT_TRUE(wait_for_text(log, "listening", 10));
    DeviceSession device(options(state_dir(read_file(certs + "/ca.pem")), port));
    open_test(device);
    EXPECT_TRUE(wait_for_text(log, "closed", 30));
    EXPECT_TRUE(device.send("run-until 10 App returned").ok);

    ASSERT_TRUE(device.send("run 1").ok);
    ASSERT_TRUE(device.send("shell loader open \"HTTPS Test\"").ok);
    EXPECT_TRUE(wait_for_text(log, "stalled", 30));
    ASSERT_TRUE(device.send("switch status").ok);
    EXPECT_TRUE(device.send("run-until 10 App returned").ok);
}

}  // namespace
