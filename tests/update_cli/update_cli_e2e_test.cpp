// The "tar" and "update" commands end to end, in real time, through the command line over TCP (the
// USB cable's forward of port 23): nc types the lines, archives go onto the card and come off it with
// mtools and are made and listed by GNU tar, and a bundle made by tools/make_update_bundle is served
// by Debian's python3 http.server at a name of the Wi-Fi network's DNS table.
#include <card_image.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>
#include <loopback.h>  // free_port, listening

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int mtools(const std::string& command) { return std::system(("MTOOLS_SKIP_CHECK=1 " + command).c_str()); }

// A session through nc: each line typed once the prompt is there (what comes before it is not read
// as a command), its output read up to the next prompt.
class NcSession {
public:
    explicit NcSession(uint16_t port) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            std::string port_text = std::to_string(port);
            execlp("nc", "nc", "127.0.0.1", port_text.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        read_until("\r\n>: ", 20);
    }
    ~NcSession() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    NcSession(const NcSession&) = delete;
    NcSession& operator=(const NcSession&) = delete;

    // The output up to the next prompt, or up to the text given.
    std::string command(const std::string& line, const std::string& until = "\r\n>: ", double seconds = 60) {
        std::string typed = line + "\r\n";
        if (write(to_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return "nc: write failed";
        return read_until(until, seconds);
    }

    // What came up to the text (included), or all that came within the seconds.
    std::string read_until(const std::string& text, double seconds = 60) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        size_t found;
        while ((found = buffer_.find(text)) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{from_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof(chunk));
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        size_t cut = found == std::string::npos ? buffer_.size() : found + text.size();
        std::string out = buffer_.substr(0, cut);
        buffer_.erase(0, cut);
        return out;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// The device in real time with the USB cable's forward of port 23 listening.
std::unique_ptr<DeviceSession> start(const std::string& dir, uint16_t port, std::vector<std::string> more = {}) {
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--forward", "usb:23=" + std::to_string(port)};
    options.arguments.insert(options.arguments.end(), more.begin(), more.end());
    auto device = std::make_unique<DeviceSession>(options);
    if (!device->connected()) return nullptr;
    if (!device->send("run-until 90 Startup complete").ok) return nullptr;
    for (int i = 0; i < 150 && !contains(device->send("forwards").lines[0], "listening"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return device;
}

// The battery rule reads 0 % until the power service's first estimate, a few seconds in.
void wait_for_the_battery_rule(NcSession& nc) {
    for (int i = 0; i < 50 && contains(nc.command("update install /ext/no_such/update.json"), "Battery level too low");
         i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

TEST(TarEndToEnd, PacksAndUnpacksThroughTheCommandLineOverTcpThenInstallsABundleArchive) {
    std::string dir = device_booted_state_dir();
    // A tree of the host's, packed by GNU tar with gzip, and a file under /ext/apps_data to pack.
    std::string tree = dir + "/tree";
    ASSERT_EQ(std::system(("mkdir -p " + tree + "/docs/deep").c_str()), 0);
    std::ofstream(tree + "/docs/readme.txt") << "read me\n";
    std::ofstream(tree + "/docs/deep/data.bin", std::ios::binary) << random_bytes(70000, 5);
    HostCommand packed = host_command("tar -czf " + dir + "/in.tar.gz -C " + tree + " .");
    ASSERT_EQ(packed.status, 0) << packed.output;
    std::ifstream in(dir + "/in.tar.gz", std::ios::binary);
    ASSERT_TRUE(card_write_file(dir, "/in.tar.gz", std::string(std::istreambuf_iterator<char>(in), {})));
    ASSERT_TRUE(card_write_file(dir, "/apps_data/tar_e2e/note.txt", "packed by the device\n"));
    std::ifstream bundle(std::string(UPDATER_BUNDLES_DIR) + "/gzip/bundle.tar.gz", std::ios::binary);
    ASSERT_TRUE(card_write_file(dir, "/bundle.tar.gz", std::string(std::istreambuf_iterator<char>(bundle), {})));

    uint16_t port = free_port();
    auto device = start(dir, port);
    ASSERT_TRUE(device);

    NcSession nc(port);
    std::string usage = nc.command("tar");
    EXPECT_TRUE(contains(usage, "tar <cmd> <path> <args>\r\n")) << usage;
    EXPECT_TRUE(contains(usage, "\tc\t - Compress directory to tar archive")) << usage;
    EXPECT_TRUE(contains(usage, "\tx\t - Extract files from tar archive")) << usage;

    std::string made = nc.command("tar c /ext/backup.tar /ext/apps_data");
    EXPECT_TRUE(contains(made, "Compressing directory /ext/apps_data to /ext/backup.tar\r\n")) << made;
    EXPECT_TRUE(contains(made, "Compression \33[32msuccess\33[0m in ")) << made;
    EXPECT_TRUE(contains(made, "RET: 0\r\n")) << made;

    std::string unpacked = nc.command("tar x /ext/in.tar.gz /ext/unpacked/here");
    EXPECT_TRUE(contains(unpacked, "Extracting archive /ext/in.tar.gz to /ext/unpacked/here\r\n")) << unpacked;
    EXPECT_TRUE(contains(unpacked, "RET: 0\r\n")) << unpacked;

    struct Refused {
        const char* line;
        const char* error;
    };
    const Refused refused[] = {
        {"tar c /tmp/x /ext/apps_data", "Error: Destination path must start with /ext or /bkp: /tmp/x\r\n"},
        {"tar c /ext/x.tar /tmp/src", "Error: Source path must start with /ext or /bkp: /tmp/src\r\n"},
        {"tar x /ext/in.tar.gz /ext", "Error: Source path must start with /ext or /bkp: /ext\r\n"},
        {"tar c /ext/x.tar /ext/no_such_dir", "/ext/no_such_dir"},
        {"tar x /ext/no_such.tar /ext/out", "Error: Failed to open archive for reading\r\n"},
        {"tar x /ext/in.tar.gz /bkp/out", "Error: Failed to create directory: /bkp/out\r\n"},
    };
    for (const Refused& row : refused) {
        std::string out = nc.command(row.line);
        EXPECT_TRUE(contains(out, row.error)) << row.line << "\n" << out;
        EXPECT_TRUE(contains(out, "RET: 1\r\n")) << row.line << "\n" << out;
        EXPECT_FALSE(contains(out, "RET: 0")) << row.line << "\n" << out;
    }
    std::string example = nc.command("tar x /tmp/x /ext/out");
    EXPECT_TRUE(contains(example, "Example: tar x /ext/backup.tar /ext/mydir\r\n")) << example;

    // A bundle archive installed from the card: unpacked, prepared, and the device restarts through
    // the update stage.
    wait_for_the_battery_rule(nc);
    std::string installed = nc.command("update install_tar /ext/bundle.tar.gz", "rebooting...\r\n");
    EXPECT_TRUE(contains(installed, "Installing update bundle from: /ext/bundle.tar.gz\r\n")) << installed;
    EXPECT_TRUE(contains(installed, "Update preparation successful, rebooting...\r\n")) << installed;
    DeviceAnswer restarted = device->send("run-until 60 Startup complete");
    EXPECT_TRUE(restarted.ok) << restarted.text;

    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_TRUE(contains(end.console, "Update stage: image 512 bytes")) << end.closing;

    // The device's archive lists with GNU tar, and the unpacked files are the host's.
    std::string drive = card_drive(dir);
    ASSERT_EQ(mtools("mcopy -o -i " + drive + " ::/backup.tar " + dir + "/backup.tar"), 0);
    HostCommand listed = host_command("tar -tvf " + dir + "/backup.tar");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(contains(listed.output, "tar_e2e/note.txt")) << listed.output;
    ASSERT_EQ(mtools("mcopy -o -s -i " + drive + " ::/unpacked " + dir + "/unpacked"), 0);
    HostCommand same = host_command("diff -r " + tree + " " + dir + "/unpacked/here");
    EXPECT_EQ(same.status, 0) << same.output;
}

// A host program serving a folder on 127.0.0.1:port until destroyed.
class HttpServer {
public:
    explicit HttpServer(const std::string& folder) : port_(free_port()) {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(folder.c_str()) != 0) _exit(127);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::string port = std::to_string(port_);
            execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1", nullptr);
            _exit(127);
        }
        // Python starts slowly on a busy machine.
        for (int i = 0; i < 3000 && !listening(port_); i++) usleep(10000);
    }
    ~HttpServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    pid_t pid_ = -1;
};

TEST(UpdateEndToEnd, InstallWebRebootsIntoTheUpdateStage) {
    std::string dir = device_booted_state_dir();
    HttpServer server(std::string(UPDATER_BUNDLES_DIR) + "/gzip");
    ASSERT_TRUE(listening(server.port())) << "http.server did not start";
    ASSERT_TRUE(card_write_file(dir, "/apps_data/wifi/settings.json",
                                R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": )"
                                R"("s3cret-pass", "security": "wpa2"}, "ip_config": {"management": "dhcp", )"
                                R"("type": "v4"}}})"));
    uint16_t port = free_port();
    auto device = start(dir, port, {"--wifi-ap", "testnet,wpa2,s3cret-pass", "--dns", "updates.test"});
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->send("run-until 90 IPv4 address:").ok);

    NcSession nc(port);
    std::string probe = nc.command("update 917_probe");
    EXPECT_TRUE(contains(probe, "Usage:\r\nupdate <917|917_ta|install|install_tar|install_web> path\r\n")) << probe;

    // A name the network does not know: the download fails and the session is given back.
    std::string lost = nc.command("update install_web http://nowhere.test/bundle.tar.gz");
    EXPECT_TRUE(contains(lost, "Installing update bundle from: http://nowhere.test/bundle.tar.gz\r\n")) << lost;
    EXPECT_TRUE(contains(lost, "Download failed: Failed to download update bundle\r\n")) << lost;
    std::string later = nc.command("update install /ext/no_such/update.json");
    EXPECT_TRUE(contains(later, "Update preparation failed: Manifest not found\r\n")) << later;
    EXPECT_FALSE(contains(later, "Update not allowed")) << later;

    std::string url = "http://updates.test:" + std::to_string(server.port()) + "/bundle.tar.gz";
    std::string installed = nc.command("update install_web " + url, "rebooting...\r\n");
    EXPECT_TRUE(contains(installed, "Update preparation successful, rebooting...\r\n")) << installed;
    // The boot-time loader runs the stage, which resets into a normal start.
    DeviceAnswer restarted = device->send("run-until 60 Startup complete");
    EXPECT_TRUE(restarted.ok) << restarted.text;
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_TRUE(contains(end.console, "Update stage: image 512 bytes")) << end.closing;
}

// A flash restarts the co-processor, which forgets its Wi-Fi association: the HTTP API's Wi-Fi
// status says so instead of "connected" (the Wi-Fi stays down until the next boot).
TEST(UpdateEndToEnd, AFlashOfTheCoprocessorEndsTheReportedWifiConnection) {
    std::string dir = device_booted_state_dir();
    ASSERT_TRUE(card_write_file(dir, "/nwp.rps", random_bytes(8 * 1024, 917)));
    ASSERT_TRUE(card_write_file(dir, "/apps_data/wifi/settings.json",
                                R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": )"
                                R"("s3cret-pass", "security": "wpa2"}, "ip_config": {"management": "dhcp", )"
                                R"("type": "v4"}}})"));
    uint16_t port = free_port(), http = free_port();
    auto device = start(dir, port,
                        {"--wifi-ap", "testnet,wpa2,s3cret-pass", "--forward", "usb:80=" + std::to_string(http)});
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->send("run-until 90 IPv4 address:").ok);
    auto wifi_state = [&] {
        return host_command("curl -sS http://127.0.0.1:" + std::to_string(http) + "/api/wifi/status | jq -r .state")
            .output;
    };
    EXPECT_EQ(wifi_state(), "connected\n");
    NcSession nc(port);
    wait_for_the_battery_rule(nc);
    std::string flashed = nc.command("update 917 /ext/nwp.rps");
    EXPECT_TRUE(contains(flashed, "Update succeeded\r\n")) << flashed;
    // The service takes the news on its own thread: its line, then the status is asked until it moves
    // (the line comes just before the move).
    EXPECT_TRUE(device->send("run-until 10 Deinitializing due to error").ok);
    std::string after = wifi_state();
    for (int i = 0; i < 50 && after == "connected\n"; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = wifi_state();
    }
    EXPECT_EQ(after, "unknown\n");
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// While a flash of the co-processor runs, another session's install is refused, and once it ended
// it is not.
TEST(UpdateEndToEnd, AFlashOfTheCoprocessorHoldsTheUpdateSession) {
    std::string dir = device_booted_state_dir();
    std::string image = random_bytes(48 * 1024, 917);
    ASSERT_TRUE(card_write_file(dir, "/nwp.rps", image));
    uint16_t port = free_port(), http = free_port();
    auto device = start(dir, port, {"--forward", "usb:80=" + std::to_string(http)});
    ASSERT_TRUE(device);
    NcSession flashing(port), other(port);
    wait_for_the_battery_rule(other);
    std::string begun = flashing.command("update 917_ta /ext/nwp.rps", "Uploading: ");
    ASSERT_TRUE(contains(begun, "Update in progress\r\n")) << begun;
    std::string refused = other.command("update install /ext/no_such/update.json");
    EXPECT_TRUE(contains(refused, "Update not allowed: Operation already in progress\r\n")) << refused;
    // A bundle uploaded through the HTTP API meanwhile is refused the same way.
    const std::string bundle = device_temp_path("upload_while_flashing.bin");
    std::ofstream(bundle, std::ios::binary) << random_bytes(1024, 52);
    HostCommand upload = host_command("curl -sS -H 'Expect:' -w ' %{http_code}' --data-binary @" + bundle +
                                      " http://127.0.0.1:" + std::to_string(http) + "/api/update");
    EXPECT_TRUE(contains(upload.output, "{\"error\":\"Update not allowed: Operation already in progress\"}\n 400"))
        << upload.output;
    std::string flashed = flashing.read_until("\r\n>: ");
    EXPECT_TRUE(contains(flashed, "Update succeeded\r\n")) << flashed;
    std::string after = other.command("update install /ext/no_such/update.json");
    EXPECT_TRUE(contains(after, "Update preparation failed: Manifest not found\r\n")) << after;
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
