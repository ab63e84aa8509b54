// The device modules of the HTTP API end to end, in real time: Debian's curl through the forwards of
// port 80 on the USB cable and on the joined Wi-Fi network, the replies judged with jq, the displays and
// the speaker read through the control socket, the Wi-Fi network made of the model's access points.
#include <device_session.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "web_e2e.h"

namespace {

using namespace web_e2e;

const std::string kKey = "13572468";

// jq's verdict on a reply body (its program exits 0 only for true).
bool jq(const std::string& body, const std::string& program) {
    std::string path = device_temp_path("api_device_e2e.json");
    write_host_file(path, body);
    return host_command("jq -e '" + program + "' " + path + " >/dev/null").status == 0;
}

std::string jq_text(const std::string& body, const std::string& program) {
    std::string path = device_temp_path("api_device_e2e.json");
    write_host_file(path, body);
    std::string out = host_command("jq -r '" + program + "' " + path).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string post_json(const std::string& body) {
    return "-X POST -H 'Content-Type: application/json' --data-binary '" + body + "'";
}

// Every route of the seven modules, with a method of its set.
const std::vector<std::pair<const char*, const char*>> kRoutes = {
    {"POST", "audio/play"},      {"DELETE", "audio/play"},     {"GET", "audio/volume"},  {"POST", "audio/volume"},
    {"POST", "ble/enable"},      {"POST", "ble/disable"},      {"GET", "ble/status"},    {"DELETE", "ble/pairing"},
    {"POST", "input"},           {"GET", "name"},              {"POST", "name"},         {"GET", "status"},
    {"GET", "status/device"},    {"GET", "status/firmware"},   {"GET", "status/system"}, {"GET", "status/power"},
    {"GET", "time"},             {"POST", "time/timestamp"},   {"GET", "time/timezone"}, {"POST", "time/timezone"},
    {"GET", "time/tzlist"},      {"GET", "wifi/networks"},     {"POST", "wifi/connect"}, {"POST", "wifi/disconnect"},
    {"GET", "wifi/status"},
};

// Whether any sound started at or after the device time `at`, by the speaker's recording.
bool sound_since(DeviceSession& device, double at) {
    std::string wav = device_temp_path("api_device_e2e.wav");
    if (!device.send("audio save " + wav).ok) return false;
    std::istringstream starts(device_read_file(wav + ".txt"));
    std::string line;
    while (std::getline(starts, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        double t;
        if (fields >> t && t >= at) return true;
    }
    return false;
}

// Which of the front's 72 x 16 pixels are lit (any channel word not zero): what it shows, whatever its
// brightness does meanwhile.
std::string front_lit(DeviceSession& device) {
    std::string path = device_temp_path("api_device_front.raw");
    if (!device.send("snap front raw " + path).ok) return "";
    std::string words = device_read_file(path);
    std::string lit;
    for (size_t at = 0; at + 6 <= words.size(); at += 6) lit += words.compare(at, 6, std::string(6, '\0')) ? '#' : '.';
    return lit;
}

double device_time(DeviceSession& device) {
    DeviceAnswer answer = device.send("time");
    return answer.ok ? std::stod(answer.text) : -1;
}

TEST(ApiDeviceEndToEnd, SevenModulesThroughCurl) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_device_e2e");
    std::system(("mkdir -p " + host_dir).c_str());
    write_host_file(host_dir + "/settings.json",
                    R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
                    R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})");
    write_host_file(host_dir + "/access.json", "{\"access_mode\": 2, \"access_key\": \"" + kKey + "\"}");
    for (const char* folder : {"/apps_data/wifi", "/apps_data/web_server"}) card_mkdir(dir, folder);
    card_copy(dir, host_dir + "/settings.json", "/apps_data/wifi/settings.json");
    card_copy(dir, host_dir + "/access.json", "/apps_data/web_server/access.json");

    DeviceSessionOptions options = device_options(dir);
    options.arguments.insert(options.arguments.end(), {"--wifi-ap", "othernet,wpa3,other-pass,-71,1"});
    DeviceSession device(options);
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));
    const uint16_t usb = ports.usb, wifi = ports.wifi;

    // Mode 2: a Wi-Fi peer without the key is refused on every route; the cable's peers pass.
    for (const auto& [method, route] : kRoutes) {
        SCOPED_TRACE(std::string(method) + " " + route);
        EXPECT_EQ(curl(wifi, std::string("/api/") + route, std::string("-X ") + method).status(),
                  "HTTP/1.1 403 Forbidden");
    }
    for (const char* route : {"status", "name", "time", "wifi/status", "ble/status", "audio/volume"}) {
        EXPECT_EQ(curl(usb, std::string("/api/") + route).status(), "HTTP/1.1 200 OK") << route;
    }

    // Status: four sections, the API version and the uptime's form; one section alone.
    Reply status = curl(usb, "/api/status");
    EXPECT_TRUE(jq(status.body, R"(keys_unsorted == ["device","firmware","system","power"])")) << status.body;
    EXPECT_TRUE(jq(status.body, R"(.system.api_semver == "18.3.0")")) << status.body;
    EXPECT_TRUE(jq(status.body, R"(.system.uptime | test("^[0-9]{2,}d [0-9]{2}h [0-9]{2}m [0-9]{2}s$"))"))
        << status.body;
    EXPECT_TRUE(jq(status.body, R"(.device.serial_number | test("^[0-9a-f]{24}$"))")) << status.body;
    Reply power = curl(usb, "/api/status/power");
    EXPECT_TRUE(jq(power.body,
                   R"(keys_unsorted == ["state","battery_charge","battery_voltage","battery_current","usb_voltage"])"))
        << power.body;
    // A full battery on the cable: once the charger has terminated, the state is "charged".
    ASSERT_TRUE(device.send("battery 100").ok);
    std::string full;
    for (int i = 0; i < 50 && !jq(full, R"(.state == "charged")"); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        full = curl(usb, "/api/status/power").body;
    }
    EXPECT_TRUE(jq(full, R"(.state == "charged")")) << full;
    // The WebSocket's path without an upgrade is not the status module's.
    Reply ws = curl(usb, "/api/status/ws");
    EXPECT_NE(ws.status(), "HTTP/1.1 200 OK");
    EXPECT_FALSE(contains(ws.body, "serial_number")) << ws.body;

    // A Start press injected through the API changes the front display, as the button does.
    // First the start-up's drawing settles: two looks a second and a half apart agree.
    std::string before = front_lit(device), settled;
    ASSERT_EQ(before.size(), 72u * 16u);
    for (int i = 0; i < 30 && settled != before; i++) {
        settled = before;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        before = front_lit(device);
    }
    ASSERT_EQ(settled, before) << "the idle front holds still";
    EXPECT_EQ(curl(usb, "/api/input?key=s", "-X POST").body, "{\"result\":\"OK\"}\n");
    bool changed = false;
    // A loaded machine may take some seconds to draw it.
    for (int i = 0; i < 100 && !changed; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        changed = front_lit(device) != before;
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(curl(usb, "/api/input?key=x", "-X POST").status(), "HTTP/1.1 400 Bad Request");

    // Volume with the confirmation sound, read back; a silent change plays nothing.
    double at = device_time(device);
    EXPECT_EQ(curl(usb, "/api/audio/volume?volume=40", "-X POST").body, "{\"result\":\"OK\"}\n");
    EXPECT_EQ(curl(usb, "/api/audio/volume").body, "{\"volume\":40}\n");
    EXPECT_TRUE(sound_since(device, at));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    at = device_time(device);
    EXPECT_EQ(curl(usb, "/api/audio/volume?volume=55&silent=1", "-X POST").body, "{\"result\":\"OK\"}\n");
    EXPECT_EQ(curl(usb, "/api/audio/volume").body, "{\"volume\":55}\n");
    EXPECT_FALSE(sound_since(device, at));
    EXPECT_EQ(curl(usb, "/api/audio/play?application_name=clock&path=../../shared/sounds/volume_change.snd",
                   "-X POST")
                  .status(),
              "HTTP/1.1 400 Bad Request");

    // The device name, escaped on the way out.
    EXPECT_EQ(curl(usb, "/api/name", post_json(R"({"name":"Desk \"42\""})")).body, "{\"result\":\"OK\"}\n");
    EXPECT_EQ(jq_text(curl(usb, "/api/name").body, ".name"), "Desk \"42\"");
    EXPECT_EQ(curl(usb, "/api/name", post_json(R"({"name":"   "})")).body,
              "{\"error\":\"Name consists of only spaces\"}\n");

    // BLE advertising on and off.
    EXPECT_EQ(jq_text(curl(usb, "/api/ble/status").body, ".status"), "disabled");
    EXPECT_EQ(curl(usb, "/api/ble/enable", "-X POST").body, "{\"result\":\"OK\"}\n");
    EXPECT_EQ(jq_text(curl(usb, "/api/ble/status").body, ".status"), "enabled");
    EXPECT_EQ(curl(usb, "/api/ble/disable", "-X POST").body, "{\"result\":\"OK\"}\n");
    EXPECT_EQ(jq_text(curl(usb, "/api/ble/status").body, ".status"), "disabled");

    // Wi-Fi: connected to testnet; disconnect, scan the model's two access points, connect again.
    Reply joined = curl(usb, "/api/wifi/status");
    EXPECT_TRUE(jq(joined.body, R"(.state == "connected" and .ssid == "testnet" and .security == "WPA2")"))
        << joined.body;
    EXPECT_TRUE(jq(joined.body, R"(.ip_config.ip_method == "dhcp" and (.ip_config.address | test("^10\\.")))"))
        << joined.body;
    EXPECT_EQ(curl(usb, "/api/wifi/networks").body, "{\"error\":\"Scan not possible when connected\"}\n");
    EXPECT_EQ(curl(usb, "/api/wifi/disconnect", "-X POST").body, "{\"result\":\"OK\"}\n");
    EXPECT_TRUE(jq(curl(usb, "/api/wifi/status").body, R"(.state == "disconnected" and (has("ssid") | not))"));
    Reply scan = curl(usb, "/api/wifi/networks");
    EXPECT_TRUE(jq(scan.body, R"(.count == (.networks | length) and .count >= 2)")) << scan.body;
    EXPECT_TRUE(jq(scan.body, R"(any(.networks[]; .ssid == "testnet" and .security == "WPA2"))")) << scan.body;
    EXPECT_TRUE(jq(scan.body, R"(any(.networks[]; .ssid == "othernet" and .security == "WPA3"))")) << scan.body;
    const std::string testnet = R"({"ssid":"testnet","password":"%s","security":"WPA2",)"
                                R"("ip_config":{"ip_method":"dhcp"}})";
    auto with_password = [&](const std::string& password) {
        std::string body = testnet;
        return body.replace(body.find("%s"), 2, password);
    };
    EXPECT_EQ(curl(usb, "/api/wifi/connect", post_json(with_password("wrong-pass"))).body,
              "{\"error\":\"Authentication failed\"}\n");
    EXPECT_EQ(curl(usb, "/api/wifi/connect", post_json(R"({"ssid":"testnet","password":"x","security":"WPA2"})")).body,
              "{\"error\":\"ip_config is missing\"}\n");
    EXPECT_EQ(curl(usb, "/api/wifi/connect", post_json(with_password("s3cret-pass"))).body, "{\"result\":\"OK\"}\n");
    EXPECT_TRUE(jq(curl(usb, "/api/wifi/status").body, R"(.state == "connected" and .ssid == "testnet")"));

    // Time zones: an unknown one changes nothing; the list runs west to east, then by name.
    const std::string zone = curl(usb, "/api/time/timezone").body;
    EXPECT_TRUE(jq(zone, R"(has("name") and (.offset | test("^[+-][0-9]{2}:[0-9]{2}$")))")) << zone;
    EXPECT_EQ(curl(usb, "/api/time/timezone?timezone=Nowhere/City", "-X POST").status(), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(curl(usb, "/api/time/timezone").body, zone);
    Reply list = curl(usb, "/api/time/tzlist");
    EXPECT_TRUE(jq(list.body,
                   R"([.list[] | {o: (((.offset[1:3] | tonumber) * 60 + (.offset[4:6] | tonumber)) *)"
                   R"( (if .offset[0:1] == "-" then -1 else 1 end)), n: .name}] as $l)"
                   R"( | ($l | length) > 100 and $l == ($l | sort_by(.o, .n)))"));
    // The clock set in UTC reads back in the zone's local time.
    EXPECT_EQ(curl(usb, "/api/time/timezone?timezone=Asia/Tokyo", "-X POST").body, "{\"result\":\"OK\"}\n");
    EXPECT_EQ(curl(usb, "/api/time/timestamp?timestamp=2031-05-06T07:08:09Z", "-X POST").body,
              "{\"result\":\"OK\"}\n");
    std::string local = jq_text(curl(usb, "/api/time").body, ".timestamp");
    EXPECT_EQ(local.substr(0, 17), "2031-05-06T16:08:") << local;
    EXPECT_EQ(local.substr(local.size() - 6), "+09:00") << local;

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    std::system(("rm -rf " + host_dir).c_str());
}

}  // namespace
