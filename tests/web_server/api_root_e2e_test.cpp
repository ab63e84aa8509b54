// The HTTP API's root end to end, in real time: Debian's curl through the forwards of port 80 on the USB
// cable and on the joined Wi-Fi network, with the access settings put on the card with mtools (mode 2),
// and the debug log read over the command line on port 23.
#include <device_session.h>
#include <gtest/gtest.h>
#include <loopback.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "web_e2e.h"

namespace {

using namespace web_e2e;

const std::string kKey = "86420135";

// The routes of the API root; each module that is built adds its prefix here.
const char* const kPrefixes[] = {"version", "transport", "access"};

std::string token(const std::string& key) { return "-H 'X-API-Token: " + key + "'"; }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(ApiRootEndToEnd, VersionTransportAccessAndLockOut) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_root_e2e");
    std::system(("mkdir -p " + host_dir).c_str());
    ASSERT_NO_FATAL_FAILURE(card_join_wifi_with_key(dir, host_dir, kKey));

    DeviceSession device(device_options(dir));
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));
    const uint16_t usb = ports.usb, wifi = ports.wifi, cli = ports.cli;

    // The debug log from here on, over the cable's command line (a USB-network client passes).
    LoopbackClient shell(cli);
    ASSERT_TRUE(shell.connected());
    ASSERT_FALSE(shell.read_until("\r\n>: ").empty());
    shell.send("log debug\r\n");
    ASSERT_FALSE(shell.read_until("Press CTRL+C to stop...").empty());

    for (uint16_t port : {usb, wifi}) {
        SCOPED_TRACE(port == usb ? "usb" : "wifi");
        Reply version = curl(port, "/api/version");
        const std::vector<std::string> head = {"HTTP/1.1 200 OK",
                                               "Access-Control-Allow-Origin: *",
                                               "Access-Control-Allow-Methods: GET, POST, PUT, DELETE",
                                               "Access-Control-Allow-Headers: *",
                                               "Content-Type: application/json",
                                               "Content-Length: 24"};
        EXPECT_EQ(version.head, head);
        EXPECT_EQ(version.body, "{\"api_semver\":\"18.3.0\"}\n");
        EXPECT_EQ(curl(port, "/api/transport").body, port == usb ? "{\"type\":\"usb\"}\n" : "{\"type\":\"wifi\"}\n");
        EXPECT_EQ(curl(port, "/api/access").body, "{\"mode\":\"key\",\"key_valid\":true}\n");
    }

    for (const char* prefix : kPrefixes) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            SCOPED_TRACE(std::string(method) + " " + prefix);
            const std::string target = std::string("/api/") + prefix;
            const std::string x = std::string("-X ") + method;
            bool open = std::string(method) == "GET";
            EXPECT_EQ(curl(wifi, target, x).status() == "HTTP/1.1 403 Forbidden", !open);
            EXPECT_FALSE(contains(curl(wifi, target, x + " " + token(kKey)).status(), " 403 "));
            EXPECT_FALSE(contains(curl(usb, target, x).status(), " 403 "));
        }
    }
    // A WebSocket's key in the query: its value never reaches the log.
    EXPECT_FALSE(
        contains(curl(wifi, "/api/transport?x-api-token=" + kKey, "-H 'Sec-WebSocket-Key: eA=='").status(), " 403 "));

    // Wrong keys through the cable lock nothing; ten through Wi-Fi lock that peer out, right key or not.
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(curl(usb, "/api/version", "-X PUT " + token("1111")).status(), "HTTP/1.1 405 Method Not Allowed");
    }
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(curl(wifi, "/api/version", "-X PUT " + token("1111")).status(), "HTTP/1.1 403 Forbidden");
    }
    EXPECT_EQ(curl(wifi, "/api/version", "-X PUT " + token(kKey)).status(), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(curl(usb, "/api/version", "-X PUT " + token(kKey)).status(), "HTTP/1.1 405 Method Not Allowed");

    std::string log = shell.read_until("Query x-api-token=***", 20);
    shell.send("\x03");
    log += shell.read_until("\r\n>: ");
    EXPECT_TRUE(contains(log, "GET /api/transport")) << log;
    EXPECT_TRUE(contains(log, "Query x-api-token=***")) << log;
    EXPECT_FALSE(contains(log, kKey)) << log;

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    std::system(("rm -rf " + host_dir).c_str());
}

// One Wi-Fi peer (the forward's one address) guessing over port 23 and the HTTP API at once: both count
// against the same budget, so after ten wrong keys in all port 23 refuses before its prompt and the
// right key over Wi-Fi is refused, while the cable still passes; the lock-out is logged once.
TEST(ApiRootEndToEnd, GuessesOverPort23AndHttpFromTheWifiShareOneBudget) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_root_guess_e2e");
    std::system(("mkdir -p " + host_dir).c_str());
    ASSERT_NO_FATAL_FAILURE(card_join_wifi_with_key(dir, host_dir, kKey));
    DeviceSessionOptions options = device_options(dir);
    options.arguments.insert(options.arguments.end(), {"--forward", "wifi:23"});
    DeviceSession device(options);
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));
    const uint16_t telnet = listening_port(device, "wifi:23");
    ASSERT_NE(telnet, 0);

    int prompts = 0, refused_at_once = 0;
    for (int i = 0; i < 20; i++) {
        const std::string wrong = std::to_string(5000 + i);
        if (i % 2 == 0) {
            EXPECT_EQ(curl(ports.wifi, "/api/version", "-X PUT " + token(wrong)).status(), "HTTP/1.1 403 Forbidden");
            continue;
        }
        LoopbackClient peer(telnet);
        std::string first = peer.read_until(": ", 10);
        if (first == "Access key: ") {
            prompts++;
            peer.send(wrong + "\r\n");
            EXPECT_EQ(peer.read_until("never", 10), "Access denied\r\n");
        } else {
            EXPECT_EQ(first + peer.read_until("never", 10), "Access denied\r\n");
            refused_at_once++;
        }
    }
    EXPECT_EQ(prompts, 5) << "ten wrong keys in all, half of them on port 23";
    EXPECT_EQ(refused_at_once, 5);
    EXPECT_EQ(curl(ports.wifi, "/api/version", "-X PUT " + token(kKey)).status(), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(curl(ports.usb, "/api/version", "-X PUT " + token(kKey)).status(), "HTTP/1.1 405 Method Not Allowed");
    LoopbackClient cable(ports.cli);
    EXPECT_FALSE(cable.read_until("\r\n>: ").empty()) << "the cable's command line needs no key";

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_EQ(count_of(end.console, "10 wrong keys from "), 1u) << end.console;
    std::system(("rm -rf " + host_dir).c_str());
}

}  // namespace
