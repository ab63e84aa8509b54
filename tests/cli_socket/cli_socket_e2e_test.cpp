// The command line over TCP end to end, in real time: the whole device with the USB cable's and the
// Wi-Fi network's forwards of port 23, a client on the host's loopback typing as a person would, and
// the access file written onto the card with mtools between two runs.
#include <device_session.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// A TCP client of a forward on the host's loopback.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return fd_ >= 0; }

    void send(const std::string& bytes) {
        size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // Everything received until `text` has come (included) or the time is over; "" marks the peer's close.
    std::string read_until(const std::string& text, double seconds = 10) {
        auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        size_t found;
        while ((found = buffer_.find(text)) == std::string::npos && !closed_) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        std::string out;
        if (found != std::string::npos && !text.empty()) {
            out = buffer_.substr(0, found + text.size());
            buffer_.erase(0, found + text.size());
        } else {
            out.swap(buffer_);
        }
        return out;
    }
    // A command line's output up to the next prompt.
    std::string command(const std::string& line, double seconds = 10) {
        send(line + "\r\n");
        return read_until("\r\n>: ", seconds);
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

std::string card_drive(const std::string& state_dir) {
    std::string image = state_dir + "/card.img";
    return image + "@@" + std::to_string(device_card_partition_offset(image, 1));
}

void card_write(const std::string& state_dir, const std::string& folder, const std::string& path,
                const std::string& content) {
    std::string host = state_dir + "/card_write.tmp";
    std::ofstream(host, std::ios::binary) << content;
    std::string drive = card_drive(state_dir);
    std::string mkdirs = "MTOOLS_SKIP_CHECK=1 mmd -i " + drive;
    std::string so_far;
    std::istringstream parts(folder);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        so_far += "/" + part;
        std::system((mkdirs + " ::" + so_far + " 2>/dev/null").c_str());
    }
    int status = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::" + path).c_str());
    std::remove(host.c_str());
    ASSERT_EQ(status, 0);
}

void write_access(const std::string& state_dir, const std::string& json) {
    card_write(state_dir, "/apps_data/web_server", "/apps_data/web_server/access.json", json);
}

struct Ports {
    uint16_t usb = free_port();
    uint16_t wifi = free_port();
};

// The device with both forwards of port 23, joined to the Wi-Fi network, the USB one listening.
std::unique_ptr<DeviceSession> start(const std::string& dir, const Ports& ports) {
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time",    "real",
                         "--wifi-ap", "testnet,wpa2,s3cret-pass",
                         "--forward", "usb:23=" + std::to_string(ports.usb),
                         "--forward", "wifi:23=" + std::to_string(ports.wifi)};
    auto device = std::make_unique<DeviceSession>(options);
    if (!device->connected()) return nullptr;
    if (!device->send("run-until 90 IPv4 address:").ok) return nullptr;
    for (int i = 0; i < 150 && !contains(device->send("forwards").lines[0], "listening"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return device;
}

std::string booted_with_wifi() {
    std::string dir = device_booted_state_dir();
    card_write(dir, "/apps_data/wifi", "/apps_data/wifi/settings.json",
               R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
               R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})");
    return dir;
}

TEST(CliSocketEndToEnd, UsbSessionAndWifiShellInModeOne) {
    std::string dir = booted_with_wifi();
    write_access(dir, R"({"access_mode": 1})");
    Ports ports;
    auto device = start(dir, ports);
    ASSERT_TRUE(device);

    Client usb(ports.usb);
    ASSERT_TRUE(usb.connected());
    std::string banner = usb.read_until("\r\n>: ");
    EXPECT_TRUE(contains(banner, "Command Line Interface!\r\n")) << banner;
    EXPECT_TRUE(contains(banner, "Firmware version: ")) << banner;
    EXPECT_FALSE(contains(banner, "Access key")) << banner;

    std::string help = usb.command("help");
    for (const char* name : {"netstat", "date", "timezone", "fetch", "storage"})
        EXPECT_TRUE(contains(help, name)) << name << "\n" << help;

    // This very connection, seen from the device, and the listener.
    std::string netstat = usb.command("netstat");
    EXPECT_TRUE(std::regex_search(netstat, std::regex(R"(10\.0\.4\.20:23 +10\.0\.4\.\d+:\d+ +ESTABLISHED)")))
        << netstat;
    EXPECT_TRUE(std::regex_search(netstat, std::regex(R"(\*:23 +\*:\* +LISTEN)"))) << netstat;

    EXPECT_TRUE(std::regex_search(usb.command("date"), std::regex(R"(\d{4}-\d\d-\d\d)")));
    EXPECT_TRUE(contains(usb.command("timezone Europe/Berlin"), "Timezone set OK, new timezone: Europe/Berlin"));
    EXPECT_TRUE(contains(usb.command("timezone"), "Europe/Berlin"));

    // 20 KiB pasted at once: 400 short lines, every answer whole and in order.
    std::string paste;
    for (int i = 0; i < 400; i++) {
        char line[64];
        std::snprintf(line, sizeof(line), "echo line%03d-abcdefghijklmnopqrstuvwxyz0123456789\r\n", i);
        paste += line;
    }
    ASSERT_GE(paste.size(), 20000u);
    usb.send(paste);
    std::string echoed = usb.read_until("\r\nline399-abcdefghijklmnopqrstuvwxyz0123456789\r\n", 30);
    echoed += usb.read_until(">: ");
    size_t at = 0;
    for (int i = 0; i < 400; i++) {
        char answer[64];
        std::snprintf(answer, sizeof(answer), "\r\nline%03d-abcdefghijklmnopqrstuvwxyz0123456789\r\n", i);
        size_t found = echoed.find(answer, at);
        ASSERT_NE(found, std::string::npos) << "answer " << i << " missing or out of order";
        at = found + 1;
    }

    // Through the Wi-Fi forward, mode 1 gives the shell too.
    Client wifi(ports.wifi);
    std::string wifi_banner = wifi.read_until("\r\n>: ");
    EXPECT_TRUE(contains(wifi_banner, "Firmware version: ")) << wifi_banner;
    EXPECT_FALSE(contains(wifi_banner, "Access key")) << wifi_banner;
    wifi.send("exit\r\n");
    wifi.read_until("never", 10);
    EXPECT_TRUE(wifi.closed());

    // "exit" closes from the device's side.
    usb.send("exit\r\n");
    usb.read_until("never", 10);
    EXPECT_TRUE(usb.closed());
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(CliSocketEndToEnd, WifiKeyPromptInModeTwoUsbWithout) {
    std::string dir = booted_with_wifi();
    write_access(dir, R"({"access_mode": 2, "access_key": "482913"})");
    Ports ports;
    auto device = start(dir, ports);
    ASSERT_TRUE(device);

    Client usb(ports.usb);
    std::string banner = usb.read_until("\r\n>: ");
    EXPECT_TRUE(contains(banner, "Firmware version: ")) << banner;
    EXPECT_FALSE(contains(banner, "Access key")) << banner;

    Client right(ports.wifi);
    EXPECT_EQ(right.read_until("Access key: "), "Access key: ");
    right.send("482913\r\n");
    EXPECT_TRUE(contains(right.read_until("\r\n>: "), "Firmware version: "));

    Client wrong(ports.wifi);
    EXPECT_EQ(wrong.read_until("Access key: "), "Access key: ");
    wrong.send("4829130\r\n");
    EXPECT_EQ(wrong.read_until("never", 10), "Access denied\r\n");
    EXPECT_TRUE(wrong.closed());
    DeviceRun end = device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
