// How fast a bundle is taken: curl posts 100 MiB (the largest bundle allowed) through the forward of port
// 80 on the USB cable, first to POST /api/storage/write, then to POST /api/update, in real time. The
// bytes are no tar archive, so the update endpoint stores them whole and then refuses them (400) without
// a reset. Printed: both rates, the update upload's time as a ratio to the storage write's, and the
// heap's low-water mark after each (flat: both bodies are streamed to the card).
#include "device_session.h"
#include "host_command.h"
#include "http_bench.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kSize = "104857600";

// curl's upload time in seconds, or a negative number when it failed or did not get the expected code.
double upload_seconds(const std::string& url, const std::string& file, const char* code) {
    std::string command = "timeout 600 curl -sS -H 'Expect:' -o /dev/null -w '%{http_code} %{time_total}' "
                          "--data-binary @" +
                          file + " '" + url + "'";
    HostCommand ran = host_command(command);
    size_t at = ran.output.rfind(std::string(code) + " ");
    if (ran.status != 0 || at == std::string::npos) {
        fprintf(stderr, "api_update_bench: %s: %s\n", command.c_str(), ran.output.c_str());
        return -1;
    }
    return std::strtod(ran.output.c_str() + at + 4, nullptr);
}

// "Minimum heap size" of the shell's free command, or 0.
unsigned long low_water(DeviceSession& device) {
    for (const std::string& line : device.send("shell free").lines) {
        const std::string name = "Minimum heap size: ";
        if (line.compare(0, name.size(), name) == 0) return std::strtoul(line.c_str() + name.size(), nullptr, 10);
    }
    return 0;
}

}  // namespace

int main() {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_update_bench");
    std::system(("mkdir -p " + host_dir).c_str());
    const std::string file = host_dir + "/file.bin";
    if (host_command(std::string("head -c ") + kSize + " /dev/urandom > " + file).status != 0) return 1;

    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--forward", "usb:80"};
    DeviceSession device(options);
    if (!device.connected() || !device.send("run-until 60 Startup complete").ok) {
        fprintf(stderr, "api_update_bench: the device did not start\n");
        return 1;
    }
    uint16_t port = first_forward_port(device);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    if (port == 0 || !http_answers_200(base + "/api/version")) {
        fprintf(stderr, "api_update_bench: the device never answered\n");
        return 1;
    }
    const unsigned long before = low_water(device);
    double storage = upload_seconds(base + "/api/storage/write?path=/ext/bench.bin", file, "200");
    const unsigned long after_storage = low_water(device);
    double update = upload_seconds(base + "/api/update", file, "400");
    const unsigned long after_update = low_water(device);
    device.quit();
    std::system(("rm -rf " + host_dir).c_str());
    if (storage <= 0 || update <= 0) return 1;
    printf("api_update: 100 MiB through the cable: POST /api/update %.2f s (%.0f bytes/s), POST "
           "/api/storage/write %.2f s (%.0f bytes/s), ratio %.5f; heap low-water mark %lu bytes before, %lu after "
           "the storage write, %lu after the update upload\n",
           update, 104857600.0 / update, storage, 104857600.0 / storage, update / storage, before, after_storage,
           after_update);
    return 0;
}
