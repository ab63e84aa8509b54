// Downloads end to end, in real time: the device joins the Wi-Fi network, resolves "files.test"
// through the network's DNS table to the host's loopback and runs "fetch" in a shell, against Debian's
// python3 http.server and openssl s_server with certificates made by make_test_certs.sh; the saved file
// is read back from the card with mtools, and curl on the host, given the same CA, agrees on which TLS
// servers pass.
#include <card_image.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>
#include <loopback.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// sha256sum prints the 64 hexadecimal digits first and the path after them; the path is cut off
// because the served file and its copies have different ones. A failed run gives its message in
// place of a digest, so a mismatch shows the cause.
std::string sha256(const std::string& path) {
    HostCommand ran = host_command("sha256sum " + path);
    return ran.status == 0 ? ran.output.substr(0, 64) : "sha256sum failed: " + ran.output;
}

// A host program serving files of dir on 127.0.0.1:port until destroyed.
class HostServer {
public:
    HostServer(const std::string& dir, const std::vector<std::string>& argv) : port_(free_port()) {
        std::vector<std::string> args;
        for (const std::string& a : argv) {
            std::string arg = a;
            size_t at = arg.find("PORT");
            if (at != std::string::npos) arg.replace(at, 4, std::to_string(port_));
            args.push_back(arg);
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The child leaves with _exit, so it neither runs the exit handlers nor flushes the
            // output buffers it inherited from the test.
            if (chdir(dir.c_str()) != 0) _exit(127);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // execvp needs a list ended by a null pointer. The pointers lead into args, which
            // stays unchanged until the new program replaces the child.
            std::vector<char*> c;
            for (std::string& a : args) c.push_back(a.data());
            c.push_back(nullptr);
            execvp(c[0], c.data());
            _exit(127);
        }
        // Python starts slowly on a busy machine (seconds on two loaded cores).
        for (int i = 0; i < 3000; i++) {
            // 3000 sleeps of 10 ms give the server at least 30 seconds; the constructor returns as
            // soon as the port listens, so the tests need no wait of their own.
            if (listening(port_)) return;
            usleep(10000);
        }
        // A constructor cannot use the ASSERT macros, which return from the function. The failure
        // is recorded, and the destructor still ends the child.
        ADD_FAILURE() << args[0] << " did not start";
    }
    ~HostServer() {
        // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may
        // signal. waitpid then collects the child, so no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would stop and wait for the same process a second time.
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    int pid_ = -1;
};

int mtools(const std::string& command) { return std::system(("MTOOLS_SKIP_CHECK=1 " + command).c_str()); }

std::string joined(const DeviceAnswer& answer) {
    std::string text;
    for (const std::string& line : answer.lines) text += line + "\n";
    return text + answer.text;
}

TEST(FetchEndToEnd, HttpAndHttpsThroughTheWifiNetworkAndAMappedName) {
    std::string dir = device_booted_state_dir();
    std::string served = dir + "/served", certs = dir + "/certs";
    ASSERT_EQ(std::system(("mkdir -p " + served).c_str()), 0);
    HostCommand made = host_command(std::string(VANTREL_TEST_CERTS_SCRIPT) + " " + certs);
    ASSERT_EQ(made.status, 0) << made.output;
    {
        // The fixed seed gives the same 307200 bytes in each run, and their irregular content lets
        // the digest show a lost, repeated or swapped block.
        std::mt19937 random(38);
        std::string bytes(300 * 1024, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        std::ofstream(served + "/a.bin", std::ios::binary) << bytes;
    }

    std::string drive = card_drive(dir);
    std::string settings = dir + "/settings.json";
    // The network name, passphrase and security here must match the --wifi-ap argument below, or
    // the device cannot join.
    std::ofstream(settings) << R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": )"
                               R"("s3cret-pass", "security": "wpa2"}, "ip_config": {"management": "dhcp", )"
                               R"("type": "v4"}}})";
    // The result is ignored because mmd also fails for a directory that exists; a directory really
    // absent shows in the checked mcopy calls.
    mtools("mmd -i " + drive + " ::/apps_data/wifi ::/apps_assets ::/apps_assets/ca 2>/dev/null");
    ASSERT_EQ(mtools("mcopy -o -i " + drive + " " + settings + " ::/apps_data/wifi/settings.json"), 0);
    ASSERT_EQ(mtools("mcopy -o -i " + drive + " " + certs + "/ca.pem ::/apps_assets/ca/cacert.pem"), 0);

    HostServer http(served, {"python3", "-m", "http.server", "PORT", "--bind", "127.0.0.1"});
    // With -WWW, s_server answers a GET with a file relative to its working directory, which is
    // why HostServer changes to dir first.
    HostServer good(served, {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:PORT", "-cert",
                             certs + "/localhost.pem", "-key", certs + "/localhost.key", "-WWW"});
    HostServer other(served, {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:PORT", "-cert",
                              certs + "/other.pem", "-key", certs + "/other.key", "-WWW"});

    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--wifi-ap", "testnet,wpa2,s3cret-pass", "--dns", "files.test"};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    // The downloads wait for the address from DHCP, since neither the name nor the servers can be
    // reached before it.
    DeviceAnswer lease = device.send("run-until 90 IPv4 address:");
    ASSERT_TRUE(lease.ok) << lease.text;

    auto url = [](const char* scheme, const HostServer& server) {
        return std::string(scheme) + "://files.test:" + std::to_string(server.port()) + "/a.bin";
    };
    DeviceAnswer plain = device.send("shell fetch " + url("http", http) + " /ext/a.bin");
    EXPECT_TRUE(contains(joined(plain), "File successfully saved to /ext/a.bin")) << joined(plain);
    DeviceAnswer tls = device.send("shell fetch " + url("https", good) + " /ext/b.bin");
    EXPECT_TRUE(contains(joined(tls), "File successfully saved to /ext/b.bin")) << joined(tls);
    DeviceAnswer wrong_name = device.send("shell fetch " + url("https", other) + " /ext/c.bin");
    EXPECT_TRUE(contains(joined(wrong_name), "Failed to save file to /ext/c.bin")) << joined(wrong_name);
    // Without the bundle an https download cannot start.
    ASSERT_TRUE(device.send("shell storage rename /ext/apps_assets/ca/cacert.pem /ext/apps_assets/ca/kept.pem").ok);
    // This server passed for b.bin above, so the renamed bundle is what makes the difference.
    DeviceAnswer no_bundle = device.send("shell fetch " + url("https", good) + " /ext/d.bin");
    EXPECT_TRUE(contains(joined(no_bundle), "Failed to read CA certificate bundle")) << joined(no_bundle);
    EXPECT_TRUE(contains(joined(no_bundle), "Failed to save file to /ext/d.bin")) << joined(no_bundle);
    // The device ends before mtools reads the card image, so the host does not read it while the
    // device may still write.
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;

    // The card holds both downloads whole, and no file of the failed ones.
    std::string want = sha256(served + "/a.bin");
    for (const char* name : {"a.bin", "b.bin"}) {
        std::string copy = dir + "/got_" + name;
        ASSERT_EQ(mtools("mcopy -o -i " + drive + " ::/" + name + " " + copy), 0) << name;
        EXPECT_EQ(sha256(copy), want) << name;
    }
    // The copies above have shown that the image is readable, so a failing mdir here means that
    // the file is absent.
    for (const char* name : {"c.bin", "d.bin"})
        EXPECT_NE(mtools("mdir -i " + drive + " ::/" + name + " >/dev/null 2>&1"), 0) << name;

    // curl on the host, given the same CA and name, agrees on which TLS servers pass.
    auto curl = [&](const HostServer& server) {
        std::string port = std::to_string(server.port());
        // --resolve sends files.test to the loopback without DNS while curl still checks the
        // certificate against that name, as the device does.
        return host_command("curl -sS -o /dev/null --max-time 10 --cacert " + certs + "/ca.pem --resolve files.test:" + port +
                   ":127.0.0.1 https://files.test:" + port + "/a.bin")
            .status;
    };
    EXPECT_EQ(curl(good), 0);
    EXPECT_NE(curl(other), 0);
}

}  // namespace
