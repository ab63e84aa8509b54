// How fast files move through the storage routes: curl uploads a 10 MiB file through the forward of port
// 80 on the USB cable (POST /api/storage/write) and downloads it again (GET /api/storage/read), in real
// time, then fetches the same file from Python's http.server on the host's loopback. Printed: the
// download's share of the loopback's rate, and the upload's rate as a share of the download's.
#include "device_session.h"
#include "host_command.h"
#include "http_bench.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kSize = "10485760";

// curl's figure (bytes per second) of one transfer, or a negative number when it failed or did not get
// a 200 answer.
double transfer(const std::string& arguments, const char* speed) {
    std::string command =
        std::string("timeout 300 curl -sS -H 'Expect:' -w '%{http_code} %{") + speed + "}' " + arguments;
    HostCommand ran = host_command(command);
    size_t at = ran.output.rfind("200 ");
    if (ran.status != 0 || at == std::string::npos) {
        fprintf(stderr, "api_storage_bench: %s: %s\n", command.c_str(), ran.output.c_str());
        return -1;
    }
    return std::strtod(ran.output.c_str() + at + 4, nullptr);
}

}  // namespace

int main() {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("api_storage_bench");
    std::system(("mkdir -p " + host_dir).c_str());
    const std::string file = host_dir + "/file.bin";
    const std::string back = host_dir + "/back.bin";
    if (host_command(std::string("head -c ") + kSize + " /dev/urandom > " + file).status != 0) return 1;

    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--forward", "usb:80"};
    DeviceSession device(options);
    if (!device.connected() || !device.send("run-until 60 Startup complete").ok) {
        fprintf(stderr, "api_storage_bench: the device did not start\n");
        return 1;
    }
    uint16_t port = first_forward_port(device);
    const std::string api = "'http://127.0.0.1:" + std::to_string(port) + "/api/storage/";
    if (port == 0 || !http_answers_200("http://127.0.0.1:" + std::to_string(port) + "/api/storage/status")) {
        fprintf(stderr, "api_storage_bench: the device never answered\n");
        return 1;
    }
    double up =
        transfer("-o /dev/null --data-binary @" + file + " " + api + "write?path=/ext/bench.bin'", "speed_upload");
    double down = transfer("-o " + back + " " + api + "read?path=/ext/bench.bin'", "speed_download");
    bool same = host_command("cmp " + file + " " + back).status == 0;
    device.quit();

    double host = -1;
    {
        PythonHttpServer server(host_dir);
        const std::string url = server.url("/file.bin");
        if (http_answers_200(url)) host = transfer("-o /dev/null '" + url + "'", "speed_download");
    }
    std::system(("rm -rf " + host_dir).c_str());
    if (!same) fprintf(stderr, "api_storage_bench: the file came back different\n");
    if (up <= 0 || down <= 0 || host <= 0 || !same) return 1;
    printf("api_storage: 10 MiB through the cable: download %.0f bytes/s, python3 -m http.server on the host's "
           "loopback %.0f bytes/s, ratio %.5f; upload %.0f bytes/s, ratio to the download %.5f\n",
           down, host, down / host, up, up / down);
    return 0;
}
