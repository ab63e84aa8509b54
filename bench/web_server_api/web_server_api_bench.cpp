// The web server answers one request at a time in one thread, and a Wi-Fi scan holds that thread until
// the radio answers. Debian's wrk asks GET /api/version over one connection through the forward of port
// 80 on the USB cable for 5 s, first alone, then while curl keeps GET /api/wifi/networks running on a
// second connection; the device runs in real time with the model's access point in range and no saved
// network (a scan is allowed only while disconnected). Printed: p50 and p99 of both runs, and their
// ratios (the stall a scan causes).
#include "device_run.h"
#include "device_session.h"
#include "http_bench.h"
#include "host_command.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kSeconds = 5;

struct Latency {
    double p50_ms = -1;
    double p99_ms = -1;
};

// A wrk latency figure ("812.00us", "1.53ms", "2.01s") in milliseconds.
double milliseconds(const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    std::string unit(end);
    if (unit.rfind("us", 0) == 0) return value / 1000.0;
    if (unit.rfind("ms", 0) == 0) return value;
    if (unit.rfind("s", 0) == 0) return value * 1000.0;
    if (unit.rfind("m", 0) == 0) return value * 60000.0;
    return -1;
}

double percentile(const std::string& out, const char* label) {
    size_t at = out.find(label, out.find("Latency Distribution"));
    if (at == std::string::npos) return -1;
    at += std::string(label).size();
    while (at < out.size() && out[at] == ' ') at++;
    return milliseconds(out.substr(at, out.find('\n', at) - at));
}

Latency wrk(uint16_t port) {
    std::string command = "timeout 60 wrk --latency -t 1 -c 1 -d " + std::to_string(kSeconds) +
                          "s http://127.0.0.1:" + std::to_string(port) + "/api/version";
    HostCommand ran = host_command(command);
    Latency latency;
    if (ran.status != 0 || ran.output.find("Non-2xx") != std::string::npos) {
        fprintf(stderr, "web_server_api_bench: %s: %s\n", command.c_str(), ran.output.c_str());
        return latency;
    }
    latency.p50_ms = percentile(ran.output, "50%");
    latency.p99_ms = percentile(ran.output, "99%");
    return latency;
}

// True once a scan answers with the access point in it.
bool scanning(uint16_t port) {
    for (int i = 0; i < 100; i++) {
        std::string body = host_command("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port) +
                                        "/api/wifi/networks")
                               .output;
        if (body.find("\"benchnet\"") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace

int main() {
    DeviceSessionOptions options;
    options.state_dir = device_booted_state_dir();
    options.arguments = {"--time", "real", "--forward", "usb:80", "--wifi-ap", "benchnet,wpa2,bench-pass"};
    DeviceSession device(options);
    if (!device.connected() || !device.send("run-until 60 Startup complete").ok) {
        fprintf(stderr, "web_server_api_bench: the device did not start\n");
        return 1;
    }
    uint16_t port = first_forward_port(device);
    if (port == 0 || !scanning(port)) {
        fprintf(stderr, "web_server_api_bench: no scan answered through the cable\n");
        return 1;
    }
    Latency idle = wrk(port);

    std::atomic<bool> stop{false};
    std::atomic<int> scans{0};
    std::thread scanner([&] {
        while (!stop) {
            host_command("curl -s -o /dev/null --max-time 20 http://127.0.0.1:" + std::to_string(port) +
                         "/api/wifi/networks");
            scans++;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Latency busy = wrk(port);
    stop = true;
    scanner.join();
    device.quit();
    if (idle.p50_ms <= 0 || idle.p99_ms <= 0 || busy.p50_ms <= 0 || busy.p99_ms <= 0) return 1;
    printf("web_server_api: GET /api/version through the cable, wrk -c 1: p50 %.3f ms, p99 %.3f ms alone; "
           "p50 %.3f ms, p99 %.3f ms while %d Wi-Fi scans ran; ratio p50 %.2f, p99 %.2f\n",
           idle.p50_ms, idle.p99_ms, busy.p50_ms, busy.p99_ms, scans.load(), busy.p50_ms / idle.p50_ms,
           busy.p99_ms / idle.p99_ms);
    return 0;
}
