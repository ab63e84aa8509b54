// What the web server answers: Debian's wrk fetches a 4 KiB file from the card for 5 s through the
// forward of port 80 on the USB cable (the computer on the cable, the controller model, the device stack,
// the IP stack, the server, the storage service, in real time), then the same file from Python's
// http.server on the host's loopback for as long. The ratio is the share of the loopback's rate the
// device reaches.
#include "device_run.h"
#include "device_session.h"
#include "host_command.h"
#include "http_bench.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr int kSeconds = 5;
constexpr int kConnections = 4;  // under the server's limit for peers other than 127.0.0.1
constexpr size_t kFileSize = 4096;

// Requests per second of one wrk run, or a negative number when it failed or got an error answer.
double wrk(uint16_t port) {
    std::string command = "timeout 60 wrk -t 2 -c " + std::to_string(kConnections) + " -d " + std::to_string(kSeconds) +
                          "s http://127.0.0.1:" + std::to_string(port) + "/file.bin";
    HostCommand ran = host_command(command);
    const std::string& out = ran.output;
    size_t at = out.find("Requests/sec:");
    if (ran.status != 0 || at == std::string::npos || out.find("Non-2xx") != std::string::npos ||
        out.find("Socket errors") != std::string::npos) {
        fprintf(stderr, "web_server_bench: %s: %s\n", command.c_str(), out.c_str());
        return -1;
    }
    return std::strtod(out.c_str() + at + 13, nullptr);
}

}  // namespace

int main() {
    std::string dir = device_booted_state_dir();
    std::string host_dir = device_temp_path("web_server_bench");
    std::system(("mkdir -p " + host_dir).c_str());
    std::string content(kFileSize, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(host_dir + "/file.bin", std::ios::binary) << content;
    std::string image = dir + "/card.img";
    std::string drive = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
    std::system((mtools + "mmd -i " + drive +
                 " ::/apps_assets ::/apps_assets/web_server ::/apps_assets/web_server/www" + " 2>/dev/null")
                    .c_str());
    if (std::system(
            (mtools + "mcopy -o -i " + drive + " " + host_dir + "/file.bin ::/apps_assets/web_server/www/").c_str()) !=
        0) {
        fprintf(stderr, "web_server_bench: mcopy failed\n");
        return 1;
    }

    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--forward", "usb:80"};
    DeviceSession device(options);
    if (!device.connected() || !device.send("run-until 60 Startup complete").ok) {
        fprintf(stderr, "web_server_bench: the device did not start\n");
        return 1;
    }
    uint16_t forwarded = first_forward_port(device);
    if (forwarded == 0 || !http_answers_200("http://127.0.0.1:" + std::to_string(forwarded) + "/file.bin")) {
        fprintf(stderr, "web_server_bench: the device never served the file\n");
        return 1;
    }
    double cable = wrk(forwarded);
    device.quit();

    double host = -1;
    {
        PythonHttpServer server(host_dir);
        if (http_answers_200(server.url("/file.bin"))) host = wrk(server.port());
    }
    std::system(("rm -rf " + host_dir).c_str());
    if (cable <= 0 || host <= 0) return 1;
    printf("web_server: wrk GET of a 4 KiB file through the cable %.0f requests/s, python3 -m http.server on the "
           "host's loopback %.0f requests/s, ratio %.5f\n",
           cable, host, cable / host);
    return 0;
}
