// The host port of a device's only forward, for the web server's benchmarks.
#pragma once

#include "device_session.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

// The host port the forward of port 80 was given, from the `forwards` row; 0 when it never listens.
inline uint16_t forwarded_port(DeviceSession& device) {
    for (int i = 0; i < 300; i++) {
        DeviceAnswer forwards = device.send("forwards");
        if (forwards.ok && !forwards.lines.empty() && forwards.lines[0].find("listening") != std::string::npos)
            return static_cast<uint16_t>(std::atoi(forwards.lines[0].c_str() + forwards.lines[0].find(':') + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
