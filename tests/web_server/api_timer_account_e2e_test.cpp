// The timer, account and smart-home endpoints end to end, in real time: Debian's curl through the
// forwards of port 80 on the USB cable and on Wi-Fi (access mode 2), jq reading the bodies, Debian's
// mosquitto as the broker (reached as "broker.test"), and the timer's file read off the card with mtools.
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_background.h>
#include <loopback.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "web_e2e.h"

namespace {

using namespace web_e2e;

const std::string kKey = "5318";

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// jq's answer for a filter on a body (-r: raw strings), or "jq failed: " and its error.
std::string jq(const std::string& body, const std::string& filter) {
    std::string path = device_temp_path("jq_input.json");
    write_host_file(path, body);
    HostCommand ran = host_command("jq -r '" + filter + "' " + path + " 2>&1");
    std::remove(path.c_str());
    std::string out = ran.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return ran.status == 0 ? out : "jq failed: " + out;
}

struct Route {
    const char* path;
    std::vector<const char*> methods;
    const char* outside;  // a method the route does not take (nullptr: it takes all)
};

const Route kRoutes[] = {
    {"/api/nolt/snapshot", {"GET", "PUT"}, "DELETE"},
    {"/api/nolt/profiles/nolt", {"GET", "PUT"}, "POST"},
    {"/api/account", {"GET", "POST", "PUT", "DELETE"}, nullptr},
    {"/api/account/link", {"POST"}, "GET"},
    {"/api/account/info", {"GET"}, "POST"},
    {"/api/account/status", {"GET"}, "PUT"},
    {"/api/account/profile", {"GET", "POST"}, "DELETE"},
    {"/api/smart_home/pairing", {"GET", "POST", "DELETE"}, "PUT"},
    {"/api/smart_home/switch", {"GET", "POST"}, "DELETE"},
};

TEST(ApiTimerAccountEndToEnd, PinFlowUnlinkProfilesAndAccess) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_timer_account_e2e");
    std::system(("mkdir -p " + host_dir).c_str());
    card_join_wifi_with_key(dir, host_dir, kKey);
    write_host_file(host_dir + "/mqtt.json",
                    R"({"version": 1, "values": {"profile": "custom", "custom_url": "mqtt://broker.test:1883"}})");
    card_mkdir(dir, "/apps_data/mqtt");
    card_copy(dir, host_dir + "/mqtt.json", "/apps_data/mqtt/settings.json");

    uint16_t broker_port = free_port();
    std::string conf = host_dir + "/mosquitto.conf", log = host_dir + "/mosquitto.log";
    std::ofstream(conf) << "listener " << broker_port << " 127.0.0.1\nallow_anonymous true\n";
    Background broker("mosquitto -v -c " + conf, log);
    ASSERT_TRUE(wait_for_text(log, "running", 10)) << read_file(log);
    const std::string pub = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_port) + " -V mqttv5 -q 2 ";

    DeviceSessionOptions options = device_options(dir);
    for (const std::string& option : {std::string("--dns"), std::string("broker.test"), std::string("--connect"),
                                      "wifi:1883=" + std::to_string(broker_port)}) {
        options.arguments.push_back(option);
    }
    DeviceSession device(options);
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));
    const uint16_t usb = ports.usb, wifi = ports.wifi;
    ASSERT_TRUE(wait_for_text(log, "/down/v1/link/otp", 60)) << read_file(log);
    std::smatch m;
    std::string broker_log = read_file(log);
    ASSERT_TRUE(std::regex_search(broker_log, m, std::regex("devices/([0-9a-f]{24})/down/v1/link/otp"))) << broker_log;
    const std::string down = "devices/" + std::string(m[1]) + "/down/v1/";
    EXPECT_EQ(jq(curl(usb, "/api/account/status").body, ".status"), "connected");

    // The PIN flow: the request waits for the cloud's code, then the connection ends.
    auto linking = std::async(std::launch::async, [&] { return curl(usb, "/api/account/link", "-X POST"); });
    ASSERT_TRUE(wait_for_text(log, "/up/v1/link/request", 10)) << read_file(log);
    ASSERT_EQ(std::system((pub + "-t " + down + "link/otp -m '{\"code\":\"4711\",\"expires_at\":1893456000}'").c_str()),
              0);
    Reply pin = linking.get();
    EXPECT_EQ(pin.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(jq(pin.body, ".code"), "4711");
    EXPECT_EQ(jq(pin.body, ".expires_at"), "1893456000");

    // Linked with a session id that holds a quote: the info is still one JSON document.
    ASSERT_EQ(std::system((pub + "-t " + down +
                           "link/token -m '{\"session_id\":\"s-\\\"7\",\"token\":\"tok-7\",\"email\":\"a@b.test\","
                           "\"user_id\":\"u-7\"}'")
                              .c_str()),
              0);
    ASSERT_TRUE(wait_for_text(log, "/down/v1/gone (QoS 1)", 15)) << read_file(log);
    Reply info = curl(usb, "/api/account/info");
    EXPECT_EQ(jq(info.body, ".linked"), "true") << info.body;
    EXPECT_EQ(jq(info.body, ".id"), "s-\"7") << info.body;
    EXPECT_EQ(jq(info.body, "keys | join(\",\")"), "email,id,linked,user_id") << info.body;

    // DELETE unlinks: the broker sees the device's own topics subscribed again.
    const size_t device_subscriptions = count(read_file(log), down + "link/otp (QoS 2)");
    EXPECT_EQ(jq(curl(usb, "/api/account", "-X DELETE").body, ".result"), "OK");
    for (int i = 0; i < 150 && count(read_file(log), down + "link/otp (QoS 2)") == device_subscriptions; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(count(read_file(log), down + "link/otp (QoS 2)"), device_subscriptions) << read_file(log);
    EXPECT_EQ(jq(curl(usb, "/api/account/info").body, ".linked"), "false");

    // The custom profile round-trips and lands in the timer's file.
    Reply profile = curl(usb, "/api/nolt/profiles/custom");
    ASSERT_EQ(profile.status(), "HTTP/1.1 200 OK");
    // Newer than the timer's copy, and not from the future.
    std::string changed =
        jq(profile.body, ".title = \"Deep work\" | .profile_timestamp_ms = (.profile_timestamp_ms + 1) | tojson");
    write_host_file(host_dir + "/profile.json", changed);
    EXPECT_EQ(jq(curl(usb, "/api/nolt/profiles/custom", "-X PUT --data-binary @" + host_dir + "/profile.json").body,
                 ".result"),
              "OK");
    Reply back = curl(usb, "/api/nolt/profiles/custom");
    EXPECT_EQ(jq(back.body, ".title"), "Deep work");
    EXPECT_EQ(jq(back.body, ".profile_timestamp_ms"), jq(changed, ".profile_timestamp_ms"));
    EXPECT_EQ(jq(back.body, "tojson"), jq(changed, "tojson"));

    // Mode 2: without the key every route is refused on Wi-Fi; with it, or on the cable, it passes (a
    // method the route does not take shows that without doing anything).
    for (const Route& route : kRoutes) {
        for (const char* method : route.methods) {
            SCOPED_TRACE(std::string(method) + " " + route.path);
            EXPECT_EQ(curl(wifi, route.path, std::string("-X ") + method).status(), "HTTP/1.1 403 Forbidden");
        }
        const std::string probe = std::string("-X ") + (route.outside ? route.outside : "GET");
        SCOPED_TRACE(probe + " " + route.path);
        EXPECT_EQ(curl(wifi, route.path, probe + " -H 'X-API-Token: " + kKey + "'").status(),
                  "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(curl(usb, route.path, probe).status(), "HTTP/1.1 405 Method Not Allowed");
    }

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    std::string copy = host_dir + "/settings_custom.json";
    ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + card_drive(dir) +
                           " ::/apps_data/nolt_timer/settings_custom.json " + copy)
                              .c_str()),
              0);
    std::string file = read_file(copy);
    EXPECT_TRUE(contains(file, "Deep work")) << file;
    EXPECT_TRUE(contains(file, jq(changed, ".profile_timestamp_ms"))) << file;
    std::system(("rm -rf " + host_dir).c_str());
}

}  // namespace
