// One TLS 1.3 handshake of the MQTT connection's set-up with the co-processor's key (the TLS crypto
// service, the link and the co-processor model in process) against the same handshake with the device
// key read from the Custom profile's file, both against libssl over a BIO pair, in virtual time. Prints
// wall and simulated time per handshake and their ratios; never fails on a figure.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <rtos_host.h>

#include <chrono>
#include <cstdio>

#include "handshake_fixture.h"
#include "mqtt_tls.h"

namespace {

using namespace handshake_fixture;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20;

struct Figures {
    double wall_ms = 0;
    double simulated_ms = 0;
};

Figures measure(bool custom, const std::string& ca) {
    Figures f;
    for (int i = 0; i < kRounds; i++) {
        Clock::time_point start = Clock::now();
        uint64_t simulated = rtos_host_time_ns();
        Connection conn;
        if (!mqtt_tls_init(&conn.c, mg_str("localhost"), mg_str_n(ca.data(), ca.size()), custom)) {
            ADD_FAILURE() << "set-up failed";
            return f;
        }
        Server server;
        Outcome out = handshake(conn, server);
        if (out.client != 0 || out.server != 1) {
            ADD_FAILURE() << "handshake failed";
            return f;
        }
        f.simulated_ms += static_cast<double>(rtos_host_time_ns() - simulated) / 1e6;
        f.wall_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    f.wall_ms /= kRounds;
    f.simulated_ms /= kRounds;
    return f;
}

TEST(TlsKeyBench, HandshakeWithTheCoprocessorsKeyAgainstAKeyFile) {
    std::string ca = read_host_file(cert_dir() + "/ca.pem");
    run([&](Storage* storage) {
        storage_simply_mkdir(storage, "/ext/apps_assets");
        storage_simply_mkdir(storage, "/ext/apps_assets/mqtt");
        for (const auto& [name, file] : {std::pair<const char*, const char*>{"device.crt", "device.crt"},
                                         {"signing-ca.crt", "intermediate.crt"},
                                         {"device.key", "device.key"}}) {
            std::string bytes = read_host_file(cert_dir() + "/" + file);
            std::string path = std::string("/ext/apps_assets/mqtt/") + name;
            ASSERT_TRUE(storage_simply_write_entire_file(storage, path.c_str(), bytes.data(), bytes.size()));
        }
        Figures hw = measure(false, ca);
        Figures file = measure(true, ca);
        std::printf("handshake, co-processor key: %.2f ms wall, %.2f ms simulated\n", hw.wall_ms, hw.simulated_ms);
        std::printf("handshake, key file:         %.2f ms wall, %.2f ms simulated\n", file.wall_ms, file.simulated_ms);
        std::printf("ratio co-processor / file:   %.2f wall, %.2f simulated\n", hw.wall_ms / file.wall_ms,
                    hw.simulated_ms / file.simulated_ms);
    });
}

}  // namespace
