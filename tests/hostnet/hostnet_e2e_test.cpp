// The host's user-mode networks end to end, in real time: the device joins the Wi-Fi network with a
// lease from slirp through the co-processor link, Debian's iperf client runs through the forward of the
// USB cable to the device's iperf server, and the same port forwarded on Wi-Fi is refused at once
// (the server is bound to the USB interface); the command line over TCP takes the USB client and turns
// the Wi-Fi one away. Peers that close at once, on every forward and on the control socket, leave the
// device running.
#include <card_image.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>
#include <loopback.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void card_write(const std::string& state_dir, const std::string& path, const std::string& content) {
    std::string host = device_temp_path("hostnet_settings");
    std::ofstream(host, std::ios::binary) << content;
    std::string drive = card_drive(state_dir);
    std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::/apps_data/wifi 2>/dev/null").c_str());
    int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    ASSERT_EQ(status, 0);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HostnetEndToEnd, WifiLeaseFromSlirpIperfThroughUsbAndWifiRefusedAtOnce) {
    std::string dir = device_booted_state_dir();
    card_write(dir, "/apps_data/wifi/settings.json",
               R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
               R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})");
    uint16_t usb_port = free_port(), wifi_port = free_port(), usb_cli = free_port(), wifi_cli = free_port();
    std::string trace = dir + "/intercom.trace";
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time",           "real",
                         "--wifi-ap",        "testnet,wpa2,s3cret-pass",
                         "--forward",        "usb:5001=" + std::to_string(usb_port),
                         "--forward",        "wifi:5001=" + std::to_string(wifi_port),
                         "--forward",        "usb:23=" + std::to_string(usb_cli),
                         "--forward",        "wifi:23=" + std::to_string(wifi_cli),
                         "--intercom-trace", trace};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    DeviceAnswer joined = device.send("run-until 90 IPv4 address:");
    ASSERT_TRUE(joined.ok) << joined.text;
    // The console may hold the line's start only: the address follows within the same message.
    std::string lines;
    for (int i = 0; i < 50; i++) {
        lines.clear();
        for (const std::string& line : device.send("console 200").lines) lines += line + "\n";
        if (contains(lines, "IPv4 address:\t10.0.2.15")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(contains(lines, "Connection success")) << lines;
    EXPECT_TRUE(contains(lines, "IPv4 address:\t10.0.2.15")) << lines;

    // The lease came through channel 2: a DHCP reply from the co-processor's side (magic cookie, op 2).
    std::string frames = read_file(trace);
    bool request = false, reply = false;
    std::istringstream in(frames);
    for (std::string line; std::getline(in, line);) {
        if (!contains(line, "chan=2 ") || !contains(line, "63825363")) continue;
        (contains(line, "fw>cp") ? request : reply) = true;
    }
    EXPECT_TRUE(request && reply) << "DHCP on channel 2 both ways";

    DeviceAnswer forwards = device.send("forwards");
    ASSERT_TRUE(forwards.ok);
    ASSERT_EQ(forwards.lines.size(), 4u);
    EXPECT_EQ(forwards.lines[1], "127.0.0.1:" + std::to_string(wifi_port) + " -> wifi:5001 listening");

    // The USB forward listens from the computer's lease on.
    for (int i = 0; i < 150 && !contains(device.send("forwards").lines[0], "listening"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(device.send("forwards").lines[0], "127.0.0.1:" + std::to_string(usb_port) + " -> usb:5001 listening");

    HostCommand nc = host_command("timeout 20 nc 127.0.0.1 " + std::to_string(wifi_port) + " < /dev/null");
    EXPECT_EQ(nc.status, 0) << nc.output;
    EXPECT_EQ(nc.output, "") << "no byte from the Wi-Fi side";
    EXPECT_LT(nc.seconds, 10) << "closed at once, not after a time-out";

    HostCommand iperf = host_command("timeout 60 iperf -c 127.0.0.1 -p " + std::to_string(usb_port) + " -t 3");
    EXPECT_EQ(iperf.status, 0) << iperf.output;
    EXPECT_TRUE(contains(iperf.output, "bits/sec")) << iperf.output;

    // The command line over TCP: a client of the USB lease gets the shell, a Wi-Fi client (from
    // 10.0.2.2, no access file) is turned away.
    HostCommand usb_shell = host_command("timeout 5 nc 127.0.0.1 " + std::to_string(usb_cli) + " < /dev/null");
    EXPECT_TRUE(contains(usb_shell.output, "\r\n>: ")) << usb_shell.output;
    HostCommand wifi_shell = host_command("timeout 20 nc 127.0.0.1 " + std::to_string(wifi_cli) + " < /dev/null");
    EXPECT_EQ(wifi_shell.output, "Access denied\r\n");
    EXPECT_LT(wifi_shell.seconds, 10);

    // Without the computer's data the USB forwards wait for its next lease (the Wi-Fi ones stay), and
    // then reach the device again.
    ASSERT_TRUE(device.send("usb data off").ok);
    forwards = device.send("forwards");
    ASSERT_EQ(forwards.lines.size(), 4u);
    EXPECT_EQ(forwards.lines[0], "127.0.0.1:" + std::to_string(usb_port) + " -> usb:5001 waiting for the lease");
    EXPECT_EQ(forwards.lines[1], "127.0.0.1:" + std::to_string(wifi_port) + " -> wifi:5001 listening");
    EXPECT_EQ(forwards.lines[2], "127.0.0.1:" + std::to_string(usb_cli) + " -> usb:23 waiting for the lease");
    ASSERT_TRUE(device.send("usb data on").ok);
    for (int i = 0; i < 150 && !contains(device.send("forwards").lines[2], "listening"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(device.send("forwards").lines[2], "127.0.0.1:" + std::to_string(usb_cli) + " -> usb:23 listening");
    usb_shell = host_command("timeout 5 nc 127.0.0.1 " + std::to_string(usb_cli) + " < /dev/null");
    EXPECT_TRUE(contains(usb_shell.output, "\r\n>: ")) << usb_shell.output;
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// Waits until each connection is up (or has failed) and sends it bytes; false for those that never came
// up in 5 s.
std::vector<bool> send_once_up(const std::vector<int>& fds, const std::string& bytes) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<bool> up(fds.size(), false), done(fds.size(), false);
    for (size_t left = fds.size(); left > 0 && std::chrono::steady_clock::now() < until;) {
        std::vector<pollfd> polled;
        for (int fd : fds) polled.push_back({fd, POLLOUT, 0});
        poll(polled.data(), polled.size(), 100);
        for (size_t i = 0; i < fds.size(); i++) {
            if (done[i] || !polled[i].revents) continue;
            done[i] = true;
            left--;
            up[i] = (polled[i].revents & POLLOUT) && !(polled[i].revents & (POLLERR | POLLHUP));
            if (up[i]) (void)!send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }
    return up;
}

// Connections made by connect_one (-1 when it fails), each sent bytes as soon as it is up: first
// in_a_row one after the other, each closed at once, then at_once open together and closed together.
// Either way the device's answers meet sockets their peers have closed.
void open_and_close(int in_a_row, int at_once, const std::function<int()>& connect_one, const std::string& bytes) {
    int up = 0;
    for (int i = 0; i < in_a_row; i++) {
        int fd = connect_one();
        if (fd < 0) continue;
        up += send_once_up({fd}, bytes)[0];
        close(fd);
    }
    EXPECT_GT(up, in_a_row / 2) << "in a row";
    std::vector<int> fds;
    for (int i = 0; i < at_once; i++) {
        int fd = connect_one();
        if (fd >= 0) fds.push_back(fd);
    }
    std::vector<bool> together = send_once_up(fds, bytes);
    EXPECT_GT(std::count(together.begin(), together.end(), true), at_once / 2) << "at once";
    for (int fd : fds) close(fd);
}

// 127.0.0.1:port, the connect under way.
int tcp_connecting(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// No peer on a forwarded port, nor on the control socket, can end the device by closing early.
TEST(HostnetEndToEnd, PeersThatCloseAtOnceLeaveTheDeviceRunning) {
    std::string dir = device_booted_state_dir();
    card_write(dir, "/apps_data/wifi/settings.json",
               R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
               R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})");
    struct Forward {
        const char* link;
        const char* request;
        uint16_t port;
    };
    Forward forwards[] = {{"usb:23", "help\r\n", free_port()},
                          {"wifi:23", "help\r\n", free_port()},
                          {"usb:80", "GET /api/version HTTP/1.1\r\n\r\n", free_port()},
                          {"wifi:80", "GET /api/version HTTP/1.1\r\n\r\n", free_port()}};
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--wifi-ap", "testnet,wpa2,s3cret-pass"};
    for (const Forward& f : forwards) {
        options.arguments.insert(options.arguments.end(), {"--forward", std::string(f.link) + "=" + std::to_string(f.port)});
    }
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 90 IPv4 address:").ok);
    auto all_listening = [&] {
        for (const std::string& line : device.send("forwards").lines) {
            if (!contains(line, " listening")) return false;
        }
        return true;
    };
    for (int i = 0; i < 150 && !all_listening(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(all_listening());

    for (const Forward& f : forwards) {
        SCOPED_TRACE(f.link);
        open_and_close(50, 200, [&] { return tcp_connecting(f.port); }, f.request);
        ASSERT_TRUE(device.send("forwards").ok) << "the device still answers";
    }
    SCOPED_TRACE("control socket");
    open_and_close(50, 200, [&] { return device.connect_client(); }, "time\nforwards\n");

    // Still running, and still serving the cable.
    DeviceAnswer time = device.send("time");
    EXPECT_TRUE(time.ok) << time.text;
    HostCommand version =
        host_command("timeout 30 curl -sf --retry 10 --retry-all-errors --retry-delay 1 http://127.0.0.1:" +
                     std::to_string(forwards[2].port) + "/api/version");
    EXPECT_EQ(version.output, "{\"api_semver\":\"18.3.0\"}\n");
    LoopbackClient shell(forwards[0].port);
    EXPECT_TRUE(contains(shell.read_until("\r\n>: ", 30), "\r\n>: "));
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
