// What a 25-minute focus run costs in wall time: from a new state folder in stepped time, only through
// the control socket, the buttons start the built-in profile's interval run (20 minutes of work, then
// 5 of rest), Start takes it from the page between the periods into the rest, and the rest runs to the
// page of the next period. The 25 simulated minutes are timed, and so is the idle device on the Start
// scene over the same simulated time, in a second device of the same run; the ratio is what the timer
// scenes cost over the idle desktop.
#include "device_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The simulated seconds the device's clock stands at ("time": "12.345 s, tick ...").
double simulated_seconds(DeviceSession& device) {
    const DeviceAnswer answer = device.send("time");
    return answer.ok ? std::strtod(answer.text.c_str(), nullptr) : -1;
}

bool send(DeviceSession& device, const std::string& command) {
    const DeviceAnswer answer = device.send(command);
    if (!answer.ok) fprintf(stderr, "focus_bench: %s: %s\n", command.c_str(), answer.text.c_str());
    return answer.ok;
}

// A device booted up to the Start scene of the timer (the desktop's first scene).
bool boot_to_start(DeviceSession& device) {
    return device.connected() && send(device, "run-until 60 Startup complete") && send(device, "run 3");
}

double wall_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    double focus_wall = 0, simulated = 0;
    {
        DeviceSession device;
        if (!boot_to_start(device)) return 1;
        const double from = simulated_seconds(device);
        const auto start = std::chrono::steady_clock::now();
        // The overview of the plan, then 20 minutes of work; the page between the periods waits for Start.
        if (!send(device, "click start") || !send(device, "run-until 1230 State change: Work -> Rest") ||
            !send(device, "run 5") || !send(device, "click start") ||
            !send(device, "run-until 310 State change: Rest -> Work") || !send(device, "run 5")) {
            return 1;
        }
        focus_wall = wall_since(start);
        simulated = simulated_seconds(device) - from;
    }
    double idle_wall = 0;
    {
        DeviceSession device;
        if (!boot_to_start(device)) return 1;
        char command[64];
        std::snprintf(command, sizeof(command), "run %.3f", simulated);
        const auto start = std::chrono::steady_clock::now();
        if (!send(device, command)) return 1;
        idle_wall = wall_since(start);
    }
    printf("Focus run of the built-in profile in stepped time (20 min work, 5 min rest, %.0f simulated s):\n"
           "  the focus run:            %.2f wall seconds (%.0f simulated seconds per wall second)\n"
           "  the idle Start scene:     %.2f wall seconds (%.0f simulated seconds per wall second)\n"
           "  ratio focus / idle:       %.2f\n",
           simulated, focus_wall, simulated / focus_wall, idle_wall, simulated / idle_wall, focus_wall / idle_wall);
    return 0;
}
