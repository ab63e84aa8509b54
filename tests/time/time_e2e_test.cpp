// The time service end to end, in real time: the device joins the Wi-Fi network, the DNS table maps the
// server's name to the host's loopback, and a host SNTP server on a free port of 127.0.0.1 (named in a
// seeded settings file) answers at the connect. A good answer sets the clock; a stratum 0 answer or one
// with a wrong originate time leaves it alone.
#include <card_image.h>
#include <device_run.h>
#include <device_session.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char kServerName[] = "sntp.e2e.test";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A state folder that joins "testnet" at start-up and asks kServerName:port for the time.
std::string seeded_state_dir(uint16_t port) {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(
        card_write_file(dir, "/apps_data/wifi/settings.json",
                        R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
                        R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})"));
    EXPECT_TRUE(card_write_file(dir, "/apps_data/time/settings.json",
                                R"({"version": 1, "values": {"server_address": "udp://)" + std::string(kServerName) +
                                    ":" + std::to_string(port) + R"(", "boot_delay": 60}})"));
    return dir;
}

DeviceSessionOptions real_time_options(const std::string& dir) {
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--wifi-ap", "testnet,wpa2,s3cret-pass", "--dns", kServerName};
    return options;
}

std::string console_text(DeviceSession& device) {
    std::string lines;
    for (const std::string& line : device.send("console 200").lines) lines += line + "\n";
    return lines;
}

std::string shell_date(DeviceSession& device) {
    DeviceAnswer answer = device.send("shell date");
    std::string lines;
    for (const std::string& line : answer.lines) lines += line + "\n";
    return lines;
}

// The responder script on a free port of 127.0.0.1; it stops by itself after its answers or 60 s.
class Responder {
public:
    explicit Responder(const std::string& arguments) {
        pipe_ = popen(("exec python3 " SNTP_RESPONDER " --count 1 " + arguments).c_str(), "r");
        char line[32] = {};
        if (pipe_ && fgets(line, sizeof(line), pipe_)) port_ = static_cast<uint16_t>(std::atoi(line));
    }
    ~Responder() {
        if (pipe_) pclose(pipe_);
    }
    uint16_t port() const { return port_; }

private:
    FILE* pipe_ = nullptr;
    uint16_t port_ = 0;
};

uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// True once a client request to 127.0.0.1:port gets a 48-byte answer, within about seconds.
bool ntp_answers(uint16_t port, double seconds) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char request[48] = {0x23};  // version 4, client
    request[47] = 1;                     // a non-zero transmit time
    bool answered = false;
    for (int i = 0; i < static_cast<int>(seconds * 5) && !answered; i++) {
        sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        pollfd p{fd, POLLIN, 0};
        unsigned char answer[128];
        if (poll(&p, 1, 200) == 1) answered = recv(fd, answer, sizeof(answer), 0) >= 48;
    }
    close(fd);
    return answered;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Debian's chronyd serving its own clock on a free port of 127.0.0.1, leaving the host's clock alone
// (-x) and checking no privileges (-U); it exits by itself after two minutes.
class Chrony {
public:
    Chrony() : dir_(device_temp_path("time_chrony")) {
        if (std::system("command -v chronyd > /dev/null") != 0) {
            why_ = "chronyd is not installed (Debian chrony)";
            return;
        }
        std::system(("mkdir -p " + dir_).c_str());
        port_ = free_udp_port();
        std::ofstream(dir_ + "/chrony.conf") << "port " << port_ << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                                             << "local stratum 10\ncmdport 0\npidfile " << dir_ << "/chronyd.pid\n";
        std::string command = "chronyd -x -U -u \"$(id -un)\" -t 120 -f " + dir_ + "/chrony.conf -l " + dir_ +
                              "/chronyd.log > /dev/null 2>&1";
        int status = std::system(command.c_str());
        if (status != 0 || !ntp_answers(port_, 5)) {
            why_ = "chronyd could not be started without root here: " + read_file(dir_ + "/chronyd.log");
            port_ = 0;
        }
    }
    ~Chrony() {
        pid_t pid = static_cast<pid_t>(std::atoi(read_file(dir_ + "/chronyd.pid").c_str()));
        if (pid > 0) kill(pid, SIGTERM);
        std::system(("rm -rf " + dir_).c_str());
    }
    uint16_t port() const { return port_; }
    const std::string& why() const { return why_; }

private:
    std::string dir_;
    std::string why_;
    uint16_t port_ = 0;
};

std::string utc_date_now() {
    std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof(text), "%Y-%m-%d", std::gmtime(&now));
    return text;
}

// 2030-06-01T12:00:00.250Z, the responder's default.
TEST(TimeEndToEnd, AnswerAtTheWifiConnectSetsTheClock) {
    Responder responder("");
    ASSERT_NE(responder.port(), 0);
    DeviceSession device(real_time_options(seeded_state_dir(responder.port())));
    ASSERT_TRUE(device.connected());
    DeviceAnswer adjusted = device.send("run-until 90 RTC time adjusted by");
    ASSERT_TRUE(adjusted.ok) << adjusted.text << console_text(device);
    std::string lines = console_text(device);
    EXPECT_TRUE(contains(lines, "Exact UTC time: 2030-06-01 12:00:00.250")) << lines;
    EXPECT_TRUE(contains(shell_date(device), "2030-06-01T12:00:")) << "the clock runs on from the answer";
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(TimeEndToEnd, StratumZeroOrWrongOriginateLeavesTheClockUnchanged) {
    for (const char* arguments : {"--stratum 0", "--wrong-originate"}) {
        SCOPED_TRACE(arguments);
        Responder responder(arguments);
        ASSERT_NE(responder.port(), 0);
        DeviceSession device(real_time_options(seeded_state_dir(responder.port())));
        ASSERT_TRUE(device.connected());
        DeviceAnswer failed = device.send("run-until 90 SNTP time update failed");
        ASSERT_TRUE(failed.ok) << failed.text << console_text(device);
        std::string lines = console_text(device);
        EXPECT_TRUE(contains(lines, "TIME error: invalid SNTP answer")) << lines;
        EXPECT_FALSE(contains(lines, "Exact UTC time:")) << lines;
        EXPECT_FALSE(contains(lines, "RTC time adjusted by")) << lines;
        EXPECT_FALSE(contains(shell_date(device), "2030-")) << "the clock was not set";
        DeviceRun end = device.quit();
        EXPECT_EQ(end.exit_status, 0) << end.closing;
    }
}

// chronyd on its local clock answers as a stratum 10 server with the host's time.
TEST(TimeEndToEnd, ChronyAsTheServerSetsTheClock) {
    Chrony chrony;
    if (chrony.port() == 0) GTEST_SKIP() << chrony.why();
    std::string before = utc_date_now();
    DeviceSession device(real_time_options(seeded_state_dir(chrony.port())));
    ASSERT_TRUE(device.connected());
    DeviceAnswer adjusted = device.send("run-until 90 RTC time adjusted by");
    ASSERT_TRUE(adjusted.ok) << adjusted.text << console_text(device);
    std::string lines = console_text(device), after = utc_date_now();
    EXPECT_TRUE(contains(lines, "Exact UTC time: " + before) || contains(lines, "Exact UTC time: " + after)) << lines;
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
