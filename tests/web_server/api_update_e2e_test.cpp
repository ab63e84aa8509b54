// The bundle upload end to end, in real time: Debian's curl posts bundles made by
// tools/make_update_bundle through the forward of port 80 on the USB cable. Refused bundles keep the
// running firmware; a good one is answered, then the device resets into the update path, where the
// update stage model logs the stage's size and zlib CRC-32, and then boots normally once.
#include <card_image.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "http_bench.h"
#include "web_e2e.h"

namespace {

using namespace web_e2e;

const std::string kKey = "24681357";
const std::string kBundles = UPDATE_API_BUNDLES_DIR;
const std::string kMakeBundle = MAKE_UPDATE_BUNDLE;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string error_body(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

Reply upload(uint16_t port, const std::string& file) {
    return curl(port, "/api/update", "-X POST -H 'Content-Type: application/octet-stream' --data-binary @" + file);
}

// The archive of a fixture folder (bundle.tar.gz).
std::string archive(const std::string& name) { return kBundles + "/" + name + "/bundle.tar.gz"; }

// A copy of the good bundle: cut to half its length, or with one byte of the compressed stream flipped.
std::string damaged(const std::string& host_dir, const std::string& how) {
    const std::string out = host_dir + "/" + how + ".tar.gz";
    HostCommand made = host_command("python3 -c \"import sys; d = bytearray(open(sys.argv[1], 'rb').read()); " +
                                    std::string(how == "cut" ? "d = d[:len(d) // 2]; " : "d[len(d) // 2] ^= 0x10; ") +
                                    "open(sys.argv[2], 'wb').write(d)\" " + archive("good") + " " + out);
    EXPECT_EQ(made.status, 0) << made.output;
    return out;
}

// True once /api/storage/read no longer finds the file (the device notices a closed peer soon after).
bool gone_from_card(uint16_t port, const std::string& path) {
    for (int i = 0; i < 50; i++) {
        if (curl(port, "/api/storage/read?path=" + path).body == "{\"error\":\"Bad Request\"}\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(ApiUpdateEndToEnd, BundlesThroughTheCable) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_update_e2e");
    std::system(("mkdir -p " + host_dir).c_str());
    ASSERT_NO_FATAL_FAILURE(card_join_wifi_with_key(dir, host_dir, kKey));
    const std::string cut = damaged(host_dir, "cut");
    const std::string flipped = damaged(host_dir, "flipped");

    DeviceSession device(device_options(dir));
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));
    const uint16_t usb = ports.usb, wifi = ports.wifi;
    const std::string version = curl(usb, "/api/version").body;
    ASSERT_NE(version.find("api_semver"), std::string::npos) << version;

    // Head-time answers, and paths no row takes.
    Reply get = curl(usb, "/api/update");
    EXPECT_EQ(get.status(), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_TRUE(get.has("Allow: POST"));
    EXPECT_EQ(curl(usb, "/api/update/unknown").body, "{\"error\":\"Bad Request\"}\n");
    Reply large = curl(usb, "/api/update", "-X POST -H 'Content-Length: 104857601' --data-binary x --max-time 5");
    EXPECT_EQ(large.status(), "HTTP/1.1 413 Payload Too Large");

    // The largest bundle announced, its body cut short by a closed connection; a second upload meanwhile.
    // The sender marks when its bytes are out and holds the connection until the test releases it.
    const std::string sent = host_dir + "/sent", release = host_dir + "/release";
    const std::string sender =
        "python3 -c \"import os, socket, sys, time; s = socket.create_connection(('127.0.0.1', " +
        std::to_string(usb) +
        ")); s.sendall(b'POST /api/update HTTP/1.1\\r\\nHost: d\\r\\nContent-Length: 104857600\\r\\n\\r\\n' + "
        "b'x' * 100000); open(sys.argv[1], 'w').close(); [time.sleep(0.05) for _ in range(600) "
        "if not os.path.exists(sys.argv[2])]; s.close()\" " +
        sent + " " + release;
    std::thread slow([&] { host_command(sender); });
    for (int i = 0; i < 300 && access(sent.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the device reads the head
    Reply second = upload(usb, archive("good"));
    EXPECT_EQ(second.status(), "HTTP/1.1 409 Conflict");
    EXPECT_EQ(second.body, error_body("Operation already in progress"));
    write_host_file(release, "");
    slow.join();
    EXPECT_TRUE(gone_from_card(usb, "/ext/update/bundle.tar")) << "a cut upload left its bundle";

    // Refused bundles: 400 with the updater's text, no reset, the API still answers.
    struct Row {
        std::string file;
        std::string text;
    };
    const Row rows[] = {
        {archive("other_target"), "Update installation preparation failed: Failed to validate manifest"},
        {archive("bad_stage"), "Update installation preparation failed: Failed to validate manifest"},
        {archive("security"), "Update installation preparation failed: Bundle security mismatch"},
        {flipped, "Update bundle unpack failed: Failed to unpack tar file"},
        {cut, "Update bundle unpack failed: Failed to unpack tar file"},
    };
    for (const Row& row : rows) {
        Reply refused = upload(usb, row.file);
        EXPECT_EQ(refused.status(), "HTTP/1.1 400 Bad Request") << row.file;
        EXPECT_EQ(refused.body, error_body(row.text)) << row.file;
        EXPECT_EQ(curl(usb, "/api/version").body, version) << row.file;
    }

    // The automatic update window, 7:5 being 07:05.
    EXPECT_EQ(curl(usb, "/api/update/autoupdate", "-X POST --data-binary '{\"interval_start\": \"7:5\"}'").body,
              "{\"result\":\"OK\"}\n");
    EXPECT_NE(curl(usb, "/api/update/autoupdate").body.find("\"interval_start\":\t\"07:05\""), std::string::npos);
    EXPECT_EQ(curl(usb, "/api/update/autoupdate", "-X POST --data-binary '{\"interval_end\": \"24:00\"}'").body,
              "{\"error\":\"Bad Request\"}\n");

    // Mode 2: Wi-Fi clients without the key are refused every update route.
    const char* const routes[][2] = {
        {"POST", "/api/update"},           {"POST", "/api/update/check"},   {"GET", "/api/update/status"},
        {"GET", "/api/update/changelog"},  {"POST", "/api/update/install"}, {"POST", "/api/update/abort_download"},
        {"GET", "/api/update/autoupdate"},
    };
    for (const auto& route : routes) {
        EXPECT_EQ(curl(wifi, route[1], std::string("-X ") + route[0]).status(), "HTTP/1.1 403 Forbidden") << route[1];
    }

    // The good bundle: answered before the reset, then the update path and one normal boot.
    const double before = std::atof(device.send("time").text.c_str());
    Reply accepted = upload(usb, archive("good"));
    EXPECT_EQ(accepted.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(accepted.body, "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n");
    // The reset starts the device's clock again; then the restarted web server answers.
    bool reset = false;
    for (int i = 0; i < 300 && !reset; i++) {
        reset = std::atof(device.send("time").text.c_str()) < before;
        if (!reset) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reset);
    bool answering = false;
    for (int i = 0; i < 600 && reset && !answering; i++) {
        answering = curl(usb, "/api/version").body == version;
        if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(answering);
    device.send("run-until 30 Startup complete");  // unless it came already
    DeviceRun end = device.quit();

    const std::string stage = kBundles + "/good/bundle/stage.bin";
    HostCommand crc = host_command("python3 -c \"import sys, zlib; print('%08X' % zlib.crc32(open(sys.argv[1], 'rb')"
                                   ".read()))\" " +
                                   stage);
    ASSERT_EQ(crc.status, 0) << crc.output;
    const std::string crc_text = crc.output.substr(0, 8);
    EXPECT_EQ(count(end.console, "Update stage: image 512 bytes, CRC-32 " + crc_text), 1u) << end.console;
    EXPECT_EQ(count(end.closing, "reset: restarting the firmware"), 2u) << end.closing;
    EXPECT_EQ(count(end.console, "Startup complete"), 2u);
    EXPECT_EQ(count(end.console, "Device will reboot..."), 1u);
}

// Polls until the restarted device answers and the updater allows a session (the battery rule reads 0 %
// until the power service's first charge estimate).
bool ready_for_updates(uint16_t usb) {
    for (int i = 0; i < 600; i++) {
        if (curl(usb, "/api/update/status").body.find("\"is_allowed\":\ttrue") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(ApiUpdateEndToEnd, PowerCutsDuringUploadUnpackAndPrepareKeepTheFirmware) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_update_power_cut");
    std::system(("mkdir -p " + host_dir).c_str());
    ASSERT_NO_FATAL_FAILURE(card_join_wifi_with_key(dir, host_dir, kKey));
    DeviceSession device(device_options(dir));
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));
    const uint16_t usb = ports.usb;
    ASSERT_TRUE(ready_for_updates(usb));

    // The cut moves later by written blocks until it has met the upload, the unpack and the prepare:
    // in long strides through the writer's set-up, then shorter ones through the unpack.
    const std::string upload_failed = "Failed to save update package";
    const std::string unpack_failed = "Update bundle unpack failed";
    const std::string prepare_failed = "Update installation preparation failed";
    bool in_upload = false, in_unpack = false, in_prepare = false;
    int cuts = 0;
    for (int blocks = 1; blocks <= 80 && !in_prepare; blocks += in_unpack ? 4 : 8) {
        SCOPED_TRACE(blocks);
        ASSERT_TRUE(device.send("card fault power-cut " + std::to_string(blocks)).ok);
        Reply reply = upload(usb, archive("good"));
        ASSERT_NE(reply.status(), "HTTP/1.1 200 OK") << "the cut came after the prepare";
        in_upload = in_upload || contains(reply.body, upload_failed);
        in_unpack = in_unpack || contains(reply.body, unpack_failed);
        in_prepare = contains(reply.body, prepare_failed);
        ASSERT_TRUE(contains(reply.body, upload_failed) || contains(reply.body, unpack_failed) || in_prepare)
            << reply.body;
        ASSERT_TRUE(device.send("card fault none").ok);
        ASSERT_TRUE(device.send("reset").ok);
        cuts++;
        ASSERT_TRUE(ready_for_updates(usb));
    }
    EXPECT_TRUE(in_upload && in_unpack && in_prepare);

    // The same upload now succeeds.
    const double before = std::atof(device.send("time").text.c_str());
    Reply accepted = upload(usb, archive("good"));
    EXPECT_EQ(accepted.body, "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n");
    bool reset = false;
    for (int i = 0; i < 300 && !reset; i++) {
        reset = std::atof(device.send("time").text.c_str()) < before;
        if (!reset) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reset);
    EXPECT_TRUE(reset && ready_for_updates(usb));  // seconds after "Startup complete"
    DeviceRun end = device.quit();
    // Each of the test's resets was a normal start; only the accepted bundle went through the stage.
    const size_t resets = count(end.closing, "reset: restarting the firmware");
    EXPECT_EQ(resets, static_cast<size_t>(cuts) + 2) << end.closing;
    EXPECT_EQ(count(end.console, "Startup complete"), resets);
    EXPECT_EQ(count(end.console, "Update stage: image 512 bytes"), 1u);
}

// The check finds a version in a directory that python3's http.server serves on the host through the
// Wi-Fi network ("updates.test" is the host's loopback there), and the install of that version downloads,
// verifies, unpacks and prepares the bundle and restarts into the update, where the run stops at the
// update stage model's entry (--stage-exit): the card holds the pointer and the session file as the
// prepare left them.
TEST(ApiUpdateEndToEnd, CheckThenInstallTheVersionFound) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_update_install");
    std::system(("mkdir -p " + host_dir + "/served").c_str());
    PythonHttpServer server(host_dir + "/served");
    const std::string site = "http://updates.test:" + std::to_string(server.port());
    HostCommand made = host_command(kMakeBundle + " " + host_dir + "/served --version 99.0.0 --signed --url " + site +
                                    "/bundle.tar.gz");
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_TRUE(http_answers_200(server.url("/directory.json")));
    ASSERT_NO_FATAL_FAILURE(card_join_wifi_with_key(dir, host_dir, kKey));
    write_host_file(host_dir + "/updater.json", R"({"version": 1, "values": {"check_url": ")" + site +
                                                    R"(/directory.json", "check_startup_interval": 1200000}})");
    card_mkdir(dir, "/apps_data/updater");
    ASSERT_NO_FATAL_FAILURE(card_copy(dir, host_dir + "/updater.json", "/apps_data/updater/settings.json"));

    DeviceSessionOptions options = device_options(dir);
    options.arguments.insert(options.arguments.end(), {"--dns", "updates.test", "--stage-exit"});
    DeviceSession device(options);
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));
    const uint16_t usb = ports.usb;
    ASSERT_TRUE(ready_for_updates(usb));

    EXPECT_EQ(curl(usb, "/api/update/check", "-X POST").body, "{\"result\":\"OK\"}\n");
    bool found = false;
    for (int i = 0; i < 300 && !found; i++) {
        found = contains(curl(usb, "/api/update/status").body, "\"available_version\":\t\"99.0.0\"");
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(found) << curl(usb, "/api/update/status").body;
    EXPECT_EQ(curl(usb, "/api/update/changelog?version=99.0.0").body,
              "{\n\t\"changelog\":\t\"Fixes and improvements\"\n}\n");
    EXPECT_EQ(curl(usb, "/api/update/install?version=98.0.0", "-X POST").body, error_body("Version mismatch"));

    EXPECT_EQ(curl(usb, "/api/update/install?version=99.0.0", "-X POST").body, "{\"result\":\"OK\"}\n");
    DeviceRun end = device.wait();
    EXPECT_EQ(end.exit_status, 16) << end.closing;  // stopped in the update stage
    EXPECT_EQ(count(end.console, "Update stage: image 512 bytes"), 1u) << end.console;
    const std::string mtype = "MTOOLS_SKIP_CHECK=1 mtype -i " + card_drive(dir) + " ::/";
    EXPECT_EQ(host_command(mtype + ".sys_update.txt").output, "/ext/update/staging/update.json");
    std::string session = host_command(mtype + ".update_session.json").output;
    for (const char* flag :
         {"do_update_u5_firmware", "do_update_917_firmware", "do_update_917_radio_stack", "do_update_resources"}) {
        EXPECT_TRUE(contains(session, std::string("\"") + flag + "\":\tfalse")) << session;
    }
}

}  // namespace
