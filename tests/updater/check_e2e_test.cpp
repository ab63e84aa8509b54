// The update check end to end, in real time: the device joins the Wi-Fi network and asks for its update
// directory at "updates.test", which the network's DNS table maps to the host's loopback, where
// Debian's python3 http.server serves the directory made by tools/make_update_bundle.
#include <card_image.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <loopback.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The variable is set for this one shell command. The result is the raw status from std::system,
// so 0 means the tool succeeded.
int mtools(const std::string& command) { return std::system(("MTOOLS_SKIP_CHECK=1 " + command).c_str()); }

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(UpdateCheckEndToEnd, FindsTheVersionOfADirectoryOnTheHost) {
    std::string dir = device_booted_state_dir();
    std::string served = dir + "/served", log = dir + "/server.log";
    ASSERT_EQ(
        std::system(
            ("mkdir -p " + served + " && cp " + UPDATER_BUNDLES_DIR + "/served/directory.json " + served).c_str()),
        0);
    // Chosen before the fork, so the server and the device's check_url get the same number.
    uint16_t port = free_port();
    pid_t server = fork();
    if (server == 0) {
        // http.server serves its working directory, so /directory.json resolves inside served.
        // _exit ends the child without running the test process's exit handlers or flushing its
        // copied buffers.
        if (chdir(served.c_str()) != 0) _exit(127);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        // http.server logs its requests to stderr; the count at the end depends on them reaching
        // this file.
        dup2(out, 2);
        std::string port_text = std::to_string(port);
        execlp("python3", "python3", "-m", "http.server", port_text.c_str(), "--bind", "127.0.0.1", nullptr);
        _exit(127);
    }
    // Python starts slowly on a busy machine.
    for (int i = 0; i < 3000 && !listening(port); i++) usleep(10000);
    ASSERT_TRUE(listening(port)) << "http.server did not start: " << dir;

    std::string drive = card_drive(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // mcopy reads it. The credentials must match the --wifi-ap argument below.
    std::ofstream(dir + "/wifi.json") << R"({"version": 1, "values": {"credentials": {"ssid": "testnet", )"
                                         R"("passphrase": "s3cret-pass", "security": "wpa2"}, "ip_config": )"
                                         R"({"management": "dhcp", "type": "v4"}}})";
    std::ofstream(dir + "/updater.json") << R"({"version": 1, "values": {"check_url": "http://updates.test:)" +
                                                std::to_string(port) +
                                                R"(/directory.json", "check_startup_interval": 60000}})";
    // The result is ignored because the directories may already exist; if one is really missing,
    // the mcopy after it fails its assertion.
    mtools("mmd -i " + drive + " ::/apps_data/wifi ::/apps_data/updater 2>/dev/null");
    ASSERT_EQ(mtools("mcopy -o -i " + drive + " " + dir + "/wifi.json ::/apps_data/wifi/settings.json"), 0);
    ASSERT_EQ(mtools("mcopy -o -i " + drive + " " + dir + "/updater.json ::/apps_data/updater/settings.json"), 0);

    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--wifi-ap", "testnet,wpa2,s3cret-pass", "--dns", "updates.test"};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    // The first check is due after 60000 ms, so the 90 s limit leaves about 30 s for the request
    // and answer.
    DeviceAnswer found = device.send("run-until 90 Found update version: 99.0.0");
    EXPECT_TRUE(found.ok) << found.text;
    DeviceRun end = device.quit();
    kill(server, SIGTERM);
    // Once the server has exited, its log can no longer grow.
    waitpid(server, nullptr, 0);
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    std::ifstream in(log);
    std::string requests((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count(requests, "\"GET /directory.json HTTP/1.0\" 200"), 1u) << requests;
}

}  // namespace
