// The web server end to end, in real time: Debian's curl through the forwards of port 80 on the USB
// cable and on the joined Wi-Fi network fetches files put on the card with mtools; the command line over
// TCP (port 23 through the cable) reads the heap before and after a 10 MiB file; a Wi-Fi peer holding
// idle connections leaves the cable served.
#include <card_image.h>
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>

#include "web_e2e.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace web_e2e;

// A TCP connection to 127.0.0.1:port; -1 when the connect fails.
int tcp_connection(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The command line over TCP, one session kept open across the checks.
class Shell {
public:
    explicit Shell(uint16_t port) : fd_(tcp_connection(port)) {}
    ~Shell() {
        if (fd_ >= 0) close(fd_);
    }
    // Reads up to the next prompt, the text before it into *text; false on a time-out or a close.
    bool until_prompt(std::string* text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            size_t prompt = buffer_.find("\r\n>: ");
            if (prompt != std::string::npos) {
                *text = buffer_.substr(0, prompt);
                buffer_.erase(0, prompt + 5);
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[1024];
            ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return false;
    }
    std::string command(const std::string& line) {
        std::string bytes = line + "\r";
        std::string text;
        if (fd_ < 0 || write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "";
        return until_prompt(&text) ? text : "";
    }
    // The "Free heap size" figure of `free`, or -1.
    long free_heap() {
        std::string text = command("free");
        size_t at = text.find("Free heap size: ");
        return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 16, nullptr, 10);
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

TEST(WebServerEndToEnd, StaticFilesThroughUsbAndWifiForwards) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("web_server_e2e");
    std::system(("mkdir -p " + host_dir).c_str());
    const std::string index =
        "<!DOCTYPE html>\n<html><body><h1>Status bar</h1><p>served from the card</p></body></html>\n";
    std::string big(10u << 20, '\0');
    std::mt19937 random(46);
    for (char& c : big) c = static_cast<char>(random());
    write_host_file(host_dir + "/index.html", index);
    write_host_file(host_dir + "/big.bin", big);
    write_host_file(host_dir + "/secret.txt", "outside the root\n");
    write_host_file(host_dir + "/settings.json",
                    R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", )"
                    R"("security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})");
    for (const char* folder :
         {"/apps_data/wifi", "/apps_assets", "/apps_assets/web_server", "/apps_assets/web_server/www"})
        card_mkdir(dir, folder);
    card_copy(dir, host_dir + "/settings.json", "/apps_data/wifi/settings.json");
    card_copy(dir, host_dir + "/index.html", "/apps_assets/web_server/www/index.html");
    card_copy(dir, host_dir + "/big.bin", "/apps_assets/web_server/www/big.bin");
    card_copy(dir, host_dir + "/secret.txt", "/apps_assets/web_server/secret.txt");

    DeviceSession device(device_options(dir));
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));
    const uint16_t usb = ports.usb, wifi = ports.wifi, cli = ports.cli;

    for (uint16_t port : {usb, wifi}) {
        SCOPED_TRACE(port == usb ? "usb" : "wifi");
        for (const char* target : {"/index.html", "/"}) {
            Reply reply = curl(port, target);
            EXPECT_EQ(reply.status(), "HTTP/1.1 200 OK") << target;
            EXPECT_EQ(reply.body, index) << target;
            EXPECT_TRUE(reply.has("Access-Control-Allow-Origin: *"));
            EXPECT_TRUE(reply.has("Access-Control-Allow-Methods: GET, POST, PUT, DELETE"));
            EXPECT_TRUE(reply.has("Access-Control-Allow-Headers: *"));
            EXPECT_TRUE(reply.has("Content-Type: text/html; charset=utf-8"));
            EXPECT_FALSE(reply.has("Content-Type: application/json"));
        }

        Reply post = curl(port, "/index.html", "-X POST");
        EXPECT_EQ(post.status(), "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(post.count("Allow:"), 1);
        EXPECT_TRUE(post.has("Allow: GET"));

        // Whatever these become, nothing outside the root comes back.
        for (const char* target :
             {"/../secret.txt", "/../../../apps_data/wifi/settings.json", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
              "/.%2e/secret.txt", "/%2e%2e%2fsecret.txt", "/..%2fsecret.txt", "/..%5csecret.txt",
              "/%252e%252e/secret.txt", "//../secret.txt", "//ext/apps_assets/web_server/secret.txt",
              "//apps_assets/web_server/secret.txt", "/x/..//../secret.txt", "/index.html/../../secret.txt"}) {
            Reply reply = curl(port, target);
            EXPECT_TRUE(contains(reply.status(), "HTTP/1.1 4")) << target << ": " << reply.status();
            EXPECT_FALSE(contains(reply.body, "outside the root")) << target;
            EXPECT_FALSE(contains(reply.body, "s3cret")) << target;
        }
    }

    // A file far beyond the heap is streamed whole, and leaves the heap as it found it.
    Shell shell(cli);
    std::string banner;
    ASSERT_TRUE(shell.until_prompt(&banner));
    long before = shell.free_heap();
    ASSERT_GT(before, 0);
    std::string fetched = host_dir + "/fetched.bin";
    HostCommand get =
        host_command("timeout 120 curl -sS -o " + fetched + " http://127.0.0.1:" + std::to_string(usb) + "/big.bin");
    EXPECT_EQ(get.status, 0) << get.output;
    HostCommand cmp = host_command("cmp " + host_dir + "/big.bin " + fetched);
    EXPECT_EQ(cmp.status, 0) << cmp.output;
    // In real time the other services' own blocks come and go around both readings (one of 8 bytes
    // can outlive the wait): the download has left nothing behind once the free heap is back to
    // where it was, give or take less than any record or buffer a connection holds.
    constexpr long kOtherServicesSlack = 32;
    long after = shell.free_heap();
    for (int i = 0; i < 120 && after < before; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        after = shell.free_heap();
    }
    EXPECT_GE(after, before - kOtherServicesSlack);

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    std::system(("rm -rf " + host_dir).c_str());
}

// Seconds until the peer closes the connection (at most limit).
double seconds_until_closed(int fd, double limit) {
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    char byte;
    while (elapsed() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) break;
    }
    return elapsed();
}

// A peer on the Wi-Fi that holds more idle connections to port 80 than the limit takes, opening a new one
// each time the device drops one, until stopped.
class IdleFlood {
public:
    IdleFlood(uint16_t port, int count) : thread_([this, port, count] { hold(port, count); }) {}
    ~IdleFlood() {
        stop_ = true;
        thread_.join();
    }
    // Connections the device closed after the head time, not refused at once.
    int timed_out() const { return timed_out_; }

private:
    void hold(uint16_t port, int count) {
        struct Slot {
            int fd = -1;
            std::chrono::steady_clock::time_point since;
        };
        std::vector<Slot> slots(static_cast<size_t>(count));
        while (!stop_) {
            std::vector<pollfd> polled;
            for (Slot& slot : slots) {
                if (slot.fd < 0) slot = {tcp_connection(port), std::chrono::steady_clock::now()};
                polled.push_back({slot.fd, POLLIN, 0});
            }
            poll(polled.data(), polled.size(), 50);
            char byte;
            for (size_t i = 0; i < slots.size(); i++) {
                Slot& slot = slots[i];
                if (slot.fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (recv(slot.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
                if (std::chrono::steady_clock::now() - slot.since >= std::chrono::milliseconds(9900)) timed_out_++;
                close(slot.fd);
                slot = {};
            }
        }
        for (const Slot& slot : slots) {
            if (slot.fd >= 0) close(slot.fd);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> timed_out_{0};
    std::thread thread_;
};

// Wi-Fi peers take only their share of the connection limit, so the cable is served while one of them
// holds every slot it can get; a connection that never sends a head is closed after 10 s.
TEST(WebServerEndToEnd, IdleWifiConnectionsLeaveTheCableServed) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("web_server_limit_e2e");
    std::system(("mkdir -p " + host_dir).c_str());
    ASSERT_NO_FATAL_FAILURE(card_join_wifi_with_key(dir, host_dir, "86420135"));
    DeviceSession device(device_options(dir));
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));

    int silent = tcp_connection(ports.wifi);
    ASSERT_GE(silent, 0);
    double closed_after = seconds_until_closed(silent, 30);
    close(silent);
    EXPECT_GE(closed_after, 9.9);
    EXPECT_LT(closed_after, 12.0);

    // Once the Wi-Fi's share is full, the cable asks until the flood's connections have all been dropped
    // at their head time and opened again.
    constexpr int kFlood = 12, kWifiShare = 6;  // the Wi-Fi peers' share of the 8 connections
    int asked = 0, served = 0;
    {
        IdleFlood flood(ports.wifi, kFlood);
        DeviceAnswer full = device.send("run-until 60 Connection limit reached, refusing 10.0.2.2");
        ASSERT_TRUE(full.ok) << full.text;
        while ((asked < 20 || flood.timed_out() < kWifiShare) && asked < 1000) {
            Reply reply = curl(ports.usb, "/api/version");
            asked++;
            if (reply.status() == "HTTP/1.1 200 OK" && reply.body == "{\"api_semver\":\"18.3.0\"}\n") served++;
        }
        EXPECT_GE(flood.timed_out(), kWifiShare);
    }
    EXPECT_EQ(served, asked);

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_TRUE(contains(end.console, "Connection limit reached, refusing 10.0.2.2")) << end.console;
    EXPECT_FALSE(contains(end.console, "Connection limit reached, refusing 10.0.4.21")) << end.console;
    std::system(("rm -rf " + host_dir).c_str());
}

}  // namespace
