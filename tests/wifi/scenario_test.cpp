// The product's device with access points around its co-processor, driven through the control socket in
// stepped time: the saved network after Init, wrong passphrase, DHCP on a network without leases, a lost and
// regained connection, a burst of reports, and the disconnect on the way to a power-off.
#include <art.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <screen_text.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Names the card's first partition in the form mtools takes, image@@byte offset, so files can be
// copied without mounting the image.
std::string card_drive(const std::string& state_dir) {
    std::string image = state_dir + "/card.img";
    return image + "@@" + std::to_string(device_card_partition_offset(image, 1));
}

// Puts a file on the card image through a temporary host file. The assertion at the end leaves
// just this function, so a failed copy marks the test failed but the caller carries on.
void card_write(const std::string& state_dir, const std::string& path, const std::string& content) {
    std::string host = device_temp_path("wifi_settings");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before mcopy reads it.
    std::ofstream(host, std::ios::binary) << content;
    std::string drive = card_drive(state_dir);
    // The result is ignored because the folder may exist already; a folder that is really missing
    // shows up as a failed mcopy.
    std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::/apps_data/wifi 2>/dev/null").c_str());
    int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    ASSERT_EQ(status, 0);
}

// Gives an empty string when the file cannot be read. A check that some text is absent would then
// pass by itself, so pair it with one for text that must be there.
std::string card_read(const std::string& state_dir, const std::string& path) {
    std::string host = device_temp_path("wifi_read");
    std::system(("MTOOLS_SKIP_CHECK=1 mtype -i " + card_drive(state_dir) + " ::" + path + " > " + host).c_str());
    std::ifstream in(host);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(host.c_str());
    return text.str();
}

// Both arguments go into the JSON unescaped, so they must not contain quotes or backslashes. The
// IPv4 block is written for "dhcp" too.
std::string settings(const std::string& passphrase, const std::string& management) {
    return R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": ")" + passphrase +
           R"(", "security": "wpa2"}, "ip_config": {"management": ")" + management +
           R"(", "type": "v4", "ipv4": {"address": "10.0.2.15", "mask": "255.255.255.0", "gateway": "10.0.2.2"}}}})";
}

// Owns the session and passes * and -> on to it, so a test can write device->send. The session is
// destroyed when the Device goes out of scope.
struct Device {
    std::unique_ptr<DeviceSession> session;
    DeviceSession& operator*() { return *session; }
    DeviceSession* operator->() { return session.get(); }
};

// A booted device with the settings file on its card and testnet in range.
Device boot(const std::string& settings_file, std::vector<std::string> arguments = {}) {
    std::string dir = device_booted_state_dir();
    // The file has to be on the card before the session is made below, since the service reads it
    // while starting. An empty string leaves the card without settings.
    if (!settings_file.empty()) card_write(dir, "/apps_data/wifi/settings.json", settings_file);
    DeviceSessionOptions options;
    options.state_dir = dir;
    // Network name, security, passphrase, signal and channel. Arguments from the test are appended
    // after this one, so a test can describe testnet again with other properties.
    options.arguments = {"--wifi-ap", "testnet,wpa2,s3cret-pass,-48,11"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return Device{std::make_unique<DeviceSession>(options)};
}

// The passphrase is put on the card in clear text. Once the connection has succeeded, the service
// must have rewritten the file with the passphrase sealed and the address kept.
TEST(WifiScenario, SavedStaticNetworkConnectsAfterInitAndIsStoredSealed) {
    Device device = boot(settings("s3cret-pass", "static"));
    DeviceAnswer connected = device->send("run-until 60 Connection success");
    ASSERT_TRUE(connected.ok) << connected.text;
    // Some more device time after the success message, so that work following the connection is
    // done before the session quits.
    DeviceAnswer lines = device->send("run 1");
    DeviceRun end = device->quit();
    EXPECT_TRUE(contains(end.console, "Connecting to \"testnet\"")) << end.console;
    EXPECT_TRUE(contains(end.console, "\tSSID:\t\ttestnet\r\n\tIPv4 address:\t10.0.2.15")) << end.console;
    // The card image is read after quit, when the device has finished with it.
    std::string file = card_read(device->state_dir(), "/apps_data/wifi/settings.json");
    EXPECT_FALSE(contains(file, "s3cret")) << file;
    EXPECT_TRUE(contains(file, "\"passphrase\":\t\"enc:")) << file;
    EXPECT_TRUE(contains(file, "\"address\":\t\"10.0.2.15\"")) << file;
}

TEST(WifiScenario, WrongPassphraseFailsWithAuthenticationFailedAndEndsDisconnected) {
    Device device = boot(settings("wrong-pass", "static"));
    // Type 2 is the connect request, as the request list below shows, and 7 is the status for
    // failed authentication.
    DeviceAnswer failed = device->send("run-until 60 Request type: 2 failed with status: 7");
    ASSERT_TRUE(failed.ok) << failed.text;
    DeviceAnswer requests = device->send("wifi requests");
    ASSERT_TRUE(requests.ok);
    // The whole list is compared, so a retry or a disconnect sent by this point would fail the
    // test.
    EXPECT_EQ(requests.lines, (std::vector<std::string>{"0 init", "2 connect testnet wpa2"}));
    device->quit();
}

TEST(WifiScenario, DhcpOnANetworkWithoutLeasesFailsAfter30SecondsAndDisconnects) {
    // The same access point again, now one whose network gives no lease.
    Device device = boot(settings("s3cret-pass", "dhcp"), {"--wifi-ap", "testnet,wpa2-nodhcp,s3cret-pass,-48,11"});
    // Stops at the moment when the access point has been joined and the address is still awaited;
    // the following commands all fall into that wait.
    ASSERT_TRUE(device->send("run-until 60 Waiting for IP configuration").ok);
    // The reports arrive while the connect call is still pending, and the wait for a lease must
    // still end in its normal failure below.
    DeviceAnswer burst = device->send("wifi report 2 20");
    EXPECT_TRUE(burst.ok) << burst.text;
    // The link keeps carrying the other channels while the Wi-Fi thread waits.
    DeviceAnswer lights = device->send("shell status_lights 1 2 3");
    EXPECT_TRUE(lights.ok) << lights.text;
    DeviceAnswer log = device->send("coproc status-lights");
    ASSERT_TRUE(log.ok);
    ASSERT_FALSE(log.lines.empty());
    // Just the newest entry is compared, so light changes logged earlier do not matter.
    EXPECT_EQ(log.lines.back(), "00 01 03 02 01 FF");
    // The limit of 40 leaves room beyond the 30-second wait for a lease.
    ASSERT_TRUE(device->send("run-until 40 Failed to receive IP configuration").ok);
    ASSERT_TRUE(device->send("run 2").ok);
    DeviceAnswer requests = device->send("wifi requests");
    // Unlike after a wrong passphrase, the access point had been joined here, so the failure has
    // to be followed by a disconnect request.
    EXPECT_EQ(requests.lines, (std::vector<std::string>{"0 init", "2 connect testnet wpa2", "3 disconnect"}));
    DeviceRun end = device->quit();
    EXPECT_TRUE(contains(end.console, "Disconnecting")) << end.console;
}

// The access point returns only after the loss has been noticed, so the second message can come
// from nothing but the reconnecting state.
TEST(WifiScenario, LostAndRegainedConnection) {
    Device device = boot(settings("s3cret-pass", "static"));
    ASSERT_TRUE(device->send("run-until 60 Connection success").ok);
    ASSERT_TRUE(device->send("wifi ap lost testnet").ok);
    DeviceAnswer lost = device->send("run-until 5 Disconnected from \"testnet\", trying to reconnect");
    EXPECT_TRUE(lost.ok) << lost.text;
    ASSERT_TRUE(device->send("wifi ap back testnet").ok);
    DeviceAnswer back = device->send("run-until 5 Reconnected to \"testnet\"");
    EXPECT_TRUE(back.ok) << back.text;
    device->quit();
}

TEST(WifiScenario, CriticalBatteryPowerOffDisconnectsFirst) {
    std::string trace = device_temp_path("wifi_trace");
    Device device = boot(settings("s3cret-pass", "static"), {"--intercom-trace", trace});
    ASSERT_TRUE(device->send("run-until 60 Connection success").ok);
    // USB goes first, so that the empty battery set next has no other supply beside it.
    ASSERT_TRUE(device->send("usb none").ok);
    ASSERT_TRUE(device->send("battery 0").ok);
    // The answer is not looked at, because the device may power off before the 120 are over; wait
    // then collects its end.
    device->send("run 120");
    DeviceRun end = device->wait();
    std::ifstream in(trace);
    std::string line, disconnect;
    while (std::getline(in, line)) {
        // A frame from the firmware to the co-processor on channel 1 whose data starts with 03,
        // the number of the disconnect request. The trace is read after the device has ended, so
        // it is complete.
        if (contains(line, "fw>cp chan=1 size=100 ") && contains(line, "data=03")) disconnect = line;
    }
    EXPECT_FALSE(disconnect.empty()) << end.console;
    std::remove(trace.c_str());
}

// ---- the status bar's icon ----

// Which of the bundle's three Wi-Fi icons the status bar column (the right 12 pixels) shows: the art's
// pixels of alpha 128 or more lit, the rest of its 8 x 8 box dark. "" when none.
std::string wifi_icon(DeviceSession& device) {
    std::string png = device_temp_path("wifi_back.png");
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(device.send("snap back " + png).ok);
    Screen screen = screen_read(png);
    std::remove(png.c_str());
    const char* const arts[] = {"wifi_off", "wifi_connecting", "wifi"};
    const char* const names[] = {"disconnected", "connecting", "connected"};
    std::string found;
    for (size_t i = 0; i < 3; i++) {
        assets::ArtParams params;
        params.width = params.height = 8;
        // The pattern comes from the bundle's own art, so a redrawn icon needs no change here.
        assets::Picture icon = assets::draw_icon(arts[i], params);
        for (int y = 0; y + 8 <= screen.height; y++) {
            // Tries each place where an 8 x 8 box fits into the right 12 columns: on a 160 pixel
            // wide screen, x runs from 148 to 152.
            for (int x = screen.width - 12; x + 8 <= screen.width; x++) {
                bool match = true;
                for (int dy = 0; dy < 8 && match; dy++) {
                    for (int dx = 0; dx < 8 && match; dx++) {
                        bool lit = screen.level[static_cast<size_t>(y + dy) * screen.width + x + dx] >= 12;
                        // Lit and dark pixels both have to agree, so a fully lit area does not
                        // pass for an icon. The first mismatch ends both loops.
                        match = lit == (icon.at(dx, dy).a >= 128);
                    }
                }
                // The search goes on after a match, so if more than one icon fitted, the later one
                // in the list would be returned.
                if (match) found = names[i];
            }
        }
    }
    return found;
}

TEST(WifiScenario, StatusBarIconIsHiddenUntilInitThenFollowsTheState) {
    {
        // The co-processor never takes Wi-Fi requests: the service stays Unknown.
        Device device = boot("", {"--coproc-fault", "silent-channel:1"});
        // There is no Wi-Fi message to wait for in this case, so the end of startup serves as the
        // mark.
        ASSERT_TRUE(device->send("run-until 60 Startup complete").ok);
        ASSERT_TRUE(device->send("run 10").ok);
        EXPECT_EQ(wifi_icon(*device), "");
        device->quit();
    }
    {
        Device device = boot(settings("s3cret-pass", "dhcp"), {"--wifi-ap", "testnet,wpa2-nodhcp,s3cret-pass,-48,11"});
        ASSERT_TRUE(device->send("run-until 60 Waiting for IP configuration").ok);
        // Gives the status bar time to redraw after the message.
        ASSERT_TRUE(device->send("run 1").ok);
        // Joined but without an address still counts as connecting.
        EXPECT_EQ(wifi_icon(*device), "connecting");
        ASSERT_TRUE(device->send("run-until 40 Failed to receive IP configuration").ok);
        ASSERT_TRUE(device->send("run 1").ok);
        EXPECT_EQ(wifi_icon(*device), "disconnected");
        device->quit();
    }
    {
        Device device = boot(settings("s3cret-pass", "static"));
        ASSERT_TRUE(device->send("run-until 60 Connection success").ok);
        ASSERT_TRUE(device->send("run 1").ok);
        EXPECT_EQ(wifi_icon(*device), "connected");
        device->quit();
    }
}

}  // namespace
