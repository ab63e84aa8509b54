// What the USB network link carries: Debian's iperf client for 5 s through the forward of port 5001 to
// the device's iperf server (the computer on the cable, the controller model, the device stack, the IP
// stack, in real time), then the same client against Debian's iperf server on the host's loopback for
// as long. The ratio is the share of the loopback's rate the cable reaches.
#include "device_session.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kSeconds = 5;

// Bits per second of one iperf client run (its CSV report's last field), or a negative number.
double iperf_client(uint16_t port) {
    std::string command =
        "timeout 60 iperf -c 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(kSeconds) + " -y C";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buffer[1024];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) {
        fprintf(stderr, "usb_network_bench: %s failed: %s\n", command.c_str(), out.c_str());
        return -1;
    }
    size_t comma = out.find_last_of(',');
    return comma == std::string::npos ? -1 : std::strtod(out.c_str() + comma + 1, nullptr);
}

bool send(DeviceSession& device, const std::string& command) {
    const DeviceAnswer answer = device.send(command);
    if (!answer.ok) fprintf(stderr, "usb_network_bench: %s: %s\n", command.c_str(), answer.text.c_str());
    return answer.ok;
}

}  // namespace

int main() {
    uint16_t forwarded = free_port();
    DeviceSessionOptions options;
    options.state_dir = device_booted_state_dir();
    options.arguments = {"--time", "real", "--forward", "usb:5001=" + std::to_string(forwarded)};
    DeviceSession device(options);
    if (!device.connected() || !send(device, "run-until 60 Startup complete")) return 1;
    bool listening = false;
    for (int i = 0; i < 300 && !listening; i++) {
        DeviceAnswer forwards = device.send("forwards");
        listening = forwards.ok && !forwards.lines.empty() && forwards.lines[0].find("listening") != std::string::npos;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!listening) {
        fprintf(stderr, "usb_network_bench: the USB forward never listened\n");
        return 1;
    }
    double cable = iperf_client(forwarded);
    device.quit();

    uint16_t loopback = free_port();
    pid_t server = fork();
    if (server == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execlp("iperf", "iperf", "-s", "-p", std::to_string(loopback).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double host = iperf_client(loopback);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (cable <= 0 || host <= 0) return 1;
    printf("usb_network: iperf through the cable %.1f Mbit/s, over the host's loopback %.1f Mbit/s, ratio %.5f\n",
           cable / 1e6, host / 1e6, cable / host);
    return 0;
}
