// A large command output through the command line over TCP: `storage read` of a 1 MiB text file on the
// card, typed through the forward of port 23 on the USB cable (the computer on the cable, the controller
// model, the device stack, the shell, the storage service, in real time), then the same file sent by
// `nc -l` to a client on the host's loopback. The ratio is the share of the loopback's rate the device
// reaches.
#include "card_image.h"
#include "device_run.h"
#include "device_session.h"
#include "host_command.h"
#include "loopback.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr size_t kFileSize = 1 << 20;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Printable lines, so the terminal's output is the file's bytes as they are.
std::string text_file() {
    std::string content;
    content.reserve(kFileSize);
    while (content.size() + 64 <= kFileSize) {
        char line[80];
        std::snprintf(line, sizeof(line), "%08zu abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123\r\n",
                      content.size());
        content += std::string(line).substr(0, 62) + "\r\n";
    }
    content.resize(kFileSize, '.');
    return content;
}

}  // namespace

int main() {
    const std::string content = text_file();
    std::string dir = device_booted_state_dir();
    if (!card_write_file(dir, "/bench.txt", content)) {
        fprintf(stderr, "cli_socket_bench: mcopy failed\n");
        return 1;
    }
    const uint16_t usb = free_port();
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--forward", "usb:23=" + std::to_string(usb)};
    DeviceSession device(options);
    if (!device.connected() || !device.send("run-until 60 Startup complete").ok) {
        fprintf(stderr, "cli_socket_bench: the device did not start\n");
        return 1;
    }
    for (int i = 0; i < 300 && !listening(usb); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LoopbackClient shell(usb);
    if (shell.read_until("\r\n>: ", 30).find(">: ") == std::string::npos) {
        fprintf(stderr, "cli_socket_bench: no prompt through the forward\n");
        return 1;
    }
    Clock::time_point start = Clock::now();
    shell.send("storage read /ext/bench.txt\r\n");
    std::string out = shell.read_until("\r\n>: ", 300);
    const double cable_s = seconds_since(start);
    device.quit();
    if (out.find(content.substr(content.size() - 200)) == std::string::npos) {
        fprintf(stderr, "cli_socket_bench: the file did not come back whole (%zu bytes)\n", out.size());
        return 1;
    }

    const std::string host_file = device_temp_path("cli_socket_bench.txt");
    std::ofstream(host_file, std::ios::binary) << content;
    const uint16_t loopback = free_port();
    HostCommand served;
    std::thread server([&] {
        served = host_command("timeout 60 nc -N -l 127.0.0.1 " + std::to_string(loopback) + " < " + host_file);
    });
    // nc -l serves the first client that connects: no probe before it.
    std::unique_ptr<LoopbackClient> client;
    for (int i = 0; i < 500 && !(client && client->connected()); i++) {
        if (client) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        client = std::make_unique<LoopbackClient>(loopback);
    }
    start = Clock::now();
    std::string received = client->read_until("never", 60);
    const double host_s = seconds_since(start);
    client.reset();  // nc ends once its client has closed too
    server.join();
    std::remove(host_file.c_str());
    if (received.size() != content.size()) {
        fprintf(stderr, "cli_socket_bench: nc sent %zu bytes\n", received.size());
        return 1;
    }
    const double cable_rate = static_cast<double>(kFileSize) / cable_s;
    const double host_rate = static_cast<double>(kFileSize) / host_s;
    printf("cli_socket: storage read of a 1 MiB file through the cable %.0f bytes/s, nc over the host's loopback "
           "%.0f bytes/s, ratio %.5f\n",
           cable_rate, host_rate, cable_rate / host_rate);
    return 0;
}
