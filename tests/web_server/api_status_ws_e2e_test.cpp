// The WebSocket state stream end to end, in real time: Debian's python3-websockets and raw sockets
// through the forwards of port 80 on Wi-Fi and on the cable in access mode 2 (status_ws_client.py),
// the messages decoded with python3-protobuf over the project's .proto files (Debian's own python).
#include <device_session.h>
#include <gtest/gtest.h>
#include <host_command.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "web_e2e.h"

namespace {

using namespace web_e2e;

const std::string kKey = "1234";

std::map<std::string, std::string> results(const std::string& output) {
    std::map<std::string, std::string> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        size_t space = line.find(' ');
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

TEST(ApiStatusWsEndToEnd, StreamsHeartbeatsUpdatesAndFramesAndRefusesTheFifthClient) {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_status_ws_e2e");
    std::system(("mkdir -p " + host_dir).c_str());
    ASSERT_NO_FATAL_FAILURE(card_join_wifi_with_key(dir, host_dir, kKey));

    DeviceSession device(device_options(dir));
    ForwardPorts ports;
    ASSERT_NO_FATAL_FAILURE(wait_for_forwards(device, &ports));

    HostCommand ran = host_command("timeout 120 /usr/bin/python3 " STATUS_WS_CLIENT " " + std::to_string(ports.wifi) + " " +
                                   std::to_string(ports.usb) + " " + kKey + " " STATE_PROTO_DIR " 2>&1");
    ASSERT_EQ(ran.status, 0) << ran.output;
    std::map<std::string, std::string> r = results(ran.output);
    SCOPED_TRACE(ran.output);

    EXPECT_EQ(r["wifi_without_token"], "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(r["usb_without_token"], "HTTP/1.1 101 Switching Protocols");

    // Enabled: heartbeats about 991 ms apart (never closer; an update may go out in one's place), then
    // the volume set through curl.
    EXPECT_GE(std::atoi(r["heartbeats"].c_str()), 2);
    EXPECT_GE(std::atoi(r["heartbeat_gap_min"].c_str()), 900);
    EXPECT_LE(std::atoi(r["heartbeat_gap_min"].c_str()), 1100);
    EXPECT_EQ(r["volume_30"], "1");

    // The fifth client: one error message of 11 bytes (FATAL, RESOURCE_LIMIT: both 0), then the close.
    EXPECT_EQ(r["fifth_length"], "11");
    EXPECT_EQ(r["fifth_has_error"], "1");
    EXPECT_EQ(r["fifth_closed"], "1");

    // The running timer's frames are the front display's, at most 11 messages in each window of the
    // limiter: a span of S ms meets at most S / 1000 + 1 of them. The limiter counts on the kernel's
    // clock, the stamps are the wall clock's: on a loaded host they drift apart by a message or two.
    EXPECT_GE(std::atoi(r["frames"].c_str()), 1);
    EXPECT_EQ(r["frame_sizes"], "72x16");
    const int running = std::atoi(r["running_messages"].c_str());
    const int span_ms = std::atoi(r["running_span_ms"].c_str());
    EXPECT_GE(running, 20);  // about three seconds of frames
    EXPECT_LE(running, 11 * (span_ms / 1000 + 1) + 2);

    // Never enabled and never answering: only the ping, and the close at the next heartbeat.
    EXPECT_EQ(r["silent_status"], "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(r["silent_opcodes"], "9");
    double first_ping = std::atof(r["silent_first_ping"].c_str());
    double closed_at = std::atof(r["silent_closed_at"].c_str());
    EXPECT_NEAR(first_ping, 10.0, 1.0);
    EXPECT_GT(closed_at, first_ping);
    EXPECT_LE(closed_at - first_ping, 20.0);

    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    std::system(("rm -rf " + host_dir).c_str());
}

}  // namespace
