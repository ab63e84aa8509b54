// What the WebSocket state stream delivers: the device runs in real time with the focus timer running
// (its front display changes every second), and Debian's python3-websockets clients on the host stream
// through the forward of port 80 on the USB cable for 5 s, first one client, then four at once. Printed:
// the messages per second of both runs and their ratio (four clients against one), and the free heap
// read with the command line's "free" before the clients and after they closed.
#include "device_run.h"
#include "device_session.h"
#include "host_command.h"
#include "loopback.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kSeconds = 5;

uint16_t forward_port(DeviceSession& device, const std::string& link) {
    for (int i = 0; i < 300; i++) {
        for (const std::string& line : device.send("forwards").lines) {
            if (line.find(" -> " + link + " listening") == std::string::npos) continue;
            return static_cast<uint16_t>(std::atoi(line.c_str() + line.find(':') + 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// Messages per second of one run, or a negative number when it failed.
double stream(uint16_t port, int clients) {
    HostCommand ran = host_command("timeout 60 /usr/bin/python3 " STATUS_WS_BENCH_CLIENT " " + std::to_string(port) +
                                   " " + std::to_string(clients) + " " + std::to_string(kSeconds) + " 2>&1");
    size_t at = ran.output.find("messages ");
    if (ran.status != 0 || at == std::string::npos) {
        fprintf(stderr, "status_ws_bench: %d clients: %s\n", clients, ran.output.c_str());
        return -1;
    }
    return std::strtod(ran.output.c_str() + at + 9, nullptr) / kSeconds;
}

// The "Free heap size" the command line reports, or -1.
long free_heap(LoopbackClient& shell) {
    shell.send("free\r\n");
    std::string out = shell.read_until("\r\n>: ");
    size_t at = out.find("Free heap size: ");
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 16);
}

}  // namespace

int main() {
    std::string dir = device_booted_state_dir();
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--forward", "usb:80", "--forward", "usb:23"};
    DeviceSession device(options);
    if (!device.connected() || !device.send("run-until 60 Startup complete").ok) {
        fprintf(stderr, "status_ws_bench: the device did not start\n");
        return 1;
    }
    uint16_t http = forward_port(device, "usb:80");
    uint16_t cli = forward_port(device, "usb:23");
    LoopbackClient shell(cli);
    if (http == 0 || cli == 0 || !shell.connected() || shell.read_until("\r\n>: ").empty()) {
        fprintf(stderr, "status_ws_bench: no forwards\n");
        return 1;
    }
    // The Start press runs the timer: a changing display gives frames to stream.
    host_command("curl -s -o /dev/null -X POST 'http://127.0.0.1:" + std::to_string(http) + "/api/input?key=s'");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long heap_before = free_heap(shell);
    double one = stream(http, 1);
    double four = stream(http, 4);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the closes reach the server
    long heap_after = free_heap(shell);
    device.quit();

    printf("status_ws_bench: 1 client: %.1f messages/s\n", one);
    printf("status_ws_bench: 4 clients: %.1f messages/s in all\n", four);
    if (one > 0 && four > 0) printf("status_ws_bench: ratio 4 clients / 1 client: %.2f\n", four / one);
    printf("status_ws_bench: free heap before the clients: %ld bytes, after they closed: %ld bytes\n", heap_before,
           heap_after);
    return 0;
}
