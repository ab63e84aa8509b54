// The Wi-Fi adaptive test application: in real time on the joined Wi-Fi network its back display names
// the device's address and the target's (last octet 50) while the worker runs, its datagrams reach a
// UDP socket on the host's loopback through `--connect wifi:10.0.2.50:5000=PORT`, and a short Back stops
// the worker and ends it; without Wi-Fi (stepped time) it shows how to connect and Back still ends it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "card_image.h"
#include "device_session.h"
#include "host_background.h"
#include "loopback.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

// Goes through a host temporary file, because mcopy copies files into the card image. The folder
// may already exist, so the outcome of mmd is ignored and its messages hidden; only the copy
// decides success. A failed ASSERT here returns from this helper alone, and the calling test
// carries on.
void card_put(const std::string& state_dir, const std::string& folder, const std::string& path,
              const std::string& content) {
    const std::string host = device_temp_path("wifi_adaptive_card_file");
    // The unnamed stream closes at the end of this statement, so the whole content is on disk
    // before mcopy reads it.
    std::ofstream(host, std::ios::binary) << content;
    const std::string drive = card_drive(state_dir);
    std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::" + folder + " 2>/dev/null").c_str());
    const int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    // Removed before the check, so a failed copy leaves no temporary file behind.
    std::remove(host.c_str());
    ASSERT_EQ(status, 0) << path;
}

const char* kOpen = "shell loader open \"WiFi Adaptive Test\"";

TEST(WifiAdaptiveTestEndToEnd, ConnectedItShowsBothAddressesAndBackStopsTheWorker) {
    const std::string dir = device_booted_state_dir();
    card_put(dir, "/apps_data/wifi", "/apps_data/wifi/settings.json",
             R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
             R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})");
    // The target on the host: counts the datagrams that are 977 bytes of 0..254 over and over, and
    // names any other.
    const uint16_t port = free_port();
    // The expected payload is 977 bytes, three full runs of 0..254 (765 bytes) and then 0..211.
    // Only the 1st and the 100th match are printed, which keeps the log short, while each mismatch
    // is. The flushes matter because Python buffers output that goes to a file, and the test polls
    // that log while the script still runs.
    const std::string script = device_temp_path("wifi_adaptive_target.py");
    std::ofstream(script) << "import socket\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "s.bind(('127.0.0.1', " << port << "))\n"
                             "print('listening', flush=True)\n"
                             "want = bytes(i % 255 for i in range(977))\n"
                             "good = 0\n"
                             "while True:\n"
                             "    d, _ = s.recvfrom(4096)\n"
                             "    if d == want:\n"
                             "        good += 1\n"
                             "        if good in (1, 100):\n"
                             "            print('good', good, flush=True)\n"
                             "    else:\n"
                             "        print('bad', len(d), d[:8].hex(), flush=True)\n";
    const std::string log = device_temp_path("wifi_adaptive_target.log");
    Background target("python3 " + script, log);
    // The script prints "listening" only after bind, so from here on the port is taken and no
    // early datagram is lost.
    ASSERT_TRUE(wait_for_text(log, "listening", 10)) << read_file(log);

    DeviceSessionOptions options;
    options.state_dir = dir;
    // Network name, security and passphrase must equal those written to settings.json above, or
    // the device would not join. Real time is needed since the target is a host process that runs
    // by the wall clock.
    options.arguments = {"--time",    "real", "--wifi-ap", "testnet,wpa2,s3cret-pass",
                         "--connect", "wifi:10.0.2.50:5000=" + std::to_string(port)};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    // The same mapping text is looked for twice: followed by " connect" in the answer to forwards,
    // and after "Connect " in the console at the end.
    const std::string mapped = "wifi:10.0.2.50:5000 -> 127.0.0.1:" + std::to_string(port);
    const DeviceAnswer forwards = device.send("forwards");
    ASSERT_EQ(forwards.lines.size(), 1u);
    EXPECT_EQ(forwards.lines[0], mapped + " connect");
    // The application is opened only once an address is reported; without Wi-Fi it would show the
    // request to connect, as the second test does.
    ASSERT_TRUE(device.send("run-until 90 IPv4 address:").ok);
    ASSERT_TRUE(device.send(kOpen).ok);
    ASSERT_TRUE(device.send("run-until 10 Worker started").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    const ScreenFont font = screen_font("nolt_regular_9");
    const Screen back = screen_read(device_snap_file(device, "back"));
    for (const char* line : {"Device address:", "10.0.2.15", "Target address:", "10.0.2.50"}) {
        EXPECT_TRUE(screen_shows(back, font, line)) << line << "\n" << screen_ascii(back);
    }
    // One good datagram could be a lucky single send; the hundredth shows that the stream keeps
    // going.
    EXPECT_TRUE(wait_for_text(log, "good 100", 20)) << read_file(log);
    // One wrong length or byte in a datagram makes the script print "bad", so its absence covers
    // those received so far.
    EXPECT_EQ(read_file(log).find("bad"), std::string::npos) << read_file(log);
    ASSERT_TRUE(device.send("click back").ok);
    EXPECT_TRUE(device.send("run-until 10 Worker stopped").ok);
    EXPECT_TRUE(device.send("run-until 10 App returned").ok);
    EXPECT_NE(device.quit().console.find("Connect " + mapped + "\n"), std::string::npos);
}

// The session takes default options: no prepared card, no access point and no forwarding.
TEST(WifiAdaptiveTest, WithoutWifiItAsksForAnAccessPointAndBackEndsIt) {
    DeviceSession device;
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run-until 10 Starting Nolt").ok);
    ASSERT_TRUE(device.send(kOpen).ok);
    ASSERT_TRUE(device.send("run 1").ok);
    const ScreenFont font = screen_font("nolt_regular_9");
    const Screen back = screen_read(device_snap_file(device, "back"));
    EXPECT_TRUE(screen_shows(back, font, "Please connect to AP")) << screen_ascii(back);
    EXPECT_TRUE(screen_shows(back, font, "and restart the app")) << screen_ascii(back);
    ASSERT_TRUE(device.send("click back").ok);
    EXPECT_TRUE(device.send("run-until 5 App returned").ok);
    // Here the failed wait is the pass: the text must not turn up within the given time.
    EXPECT_FALSE(device.send("run-until 1 Worker started").ok);
}

}  // namespace
