// What one run of the "StorageBenchmark" application costs on the host: the wall time from its start to
// its last read line, on a booted device in stepped time, against dd writing and then reading the same
// eight sizes ten times each to a host file in the same run. Printed: both times and their ratio.
#include "device_session.h"
#include "host_command.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

const int kBlocks[] = {1, 2, 5, 10, 50, 64, 128, 256};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    DeviceSession device;
    if (!device.connected() || !device.send("run-until 60 Startup complete").ok ||
        !device.send("run-until 10 Starting Nolt").ok) {
        fprintf(stderr, "storage_benchmark_bench: the device did not start\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool done = device.send("shell loader open StorageBenchmark").ok &&
                      device.send("run-until 120 Read 131072 bytes took").ok;
    const double device_s = seconds_since(start);
    device.quit();
    if (!done) {
        fprintf(stderr, "storage_benchmark_bench: the benchmark did not finish\n");
        return 1;
    }

    const std::string file = device_temp_path("storage_benchmark_bench.bin");
    std::string script;
    for (int blocks : kBlocks) {
        const std::string size = std::to_string(blocks * 512);
        script += "dd if=/dev/zero of=" + file + " bs=" + size + " count=10 conv=fsync status=none && ";
        script += "dd if=" + file + " of=/dev/null bs=" + size + " count=10 status=none && ";
    }
    script += "rm -f " + file;
    const auto host_start = std::chrono::steady_clock::now();
    const bool host_done = host_command(script).status == 0;
    const double host_s = seconds_since(host_start);
    if (!host_done) {
        fprintf(stderr, "storage_benchmark_bench: dd failed\n");
        return 1;
    }
    printf("storage_benchmark_bench: one run %.3f s on the device (stepped time), dd %.3f s on the host: "
           "ratio %.2f (device / dd)\n",
           device_s, host_s, device_s / host_s);
    return 0;
}
