// What a download through the Wi-Fi network reaches: the device's "fetch" saving a 1 MiB file to the
// card from Debian's python3 http.server on the host's loopback, reached as "files.test" through the
// network's DNS table (co-processor link, Wi-Fi model, IP stack, TLS-free HTTP client and storage, in
// real time), then curl on the host fetching the same file from the same server. The ratio is the
// share of curl's rate the device reaches.
#include "device_session.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBytes = 1024 * 1024;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
    std::string dir = device_booted_state_dir();
    std::string served = dir + "/served";
    if (std::system(("mkdir -p " + served).c_str()) != 0) return 1;
    std::ofstream(served + "/big.bin", std::ios::binary) << std::string(kBytes, 'x');

    std::string image = dir + "/card.img";
    std::string drive = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    std::string settings = dir + "/settings.json";
    std::ofstream(settings) << R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": )"
                               R"("s3cret-pass", "security": "wpa2"}, "ip_config": {"management": "dhcp", )"
                               R"("type": "v4"}}})";
    if (std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + drive + " ::/apps_data/wifi 2>/dev/null; MTOOLS_SKIP_CHECK=1 "
                     "mcopy -o -i " + drive + " " + settings + " ::/apps_data/wifi/settings.json")
                        .c_str()) != 0)
        return 1;

    uint16_t port = free_port();
    pid_t server = fork();
    if (server == 0) {
        if (chdir(served.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && !listening(port); i++) usleep(10000);

    double device_seconds = -1;
    {
        DeviceSessionOptions options;
        options.state_dir = dir;
        options.arguments = {"--time", "real", "--wifi-ap", "testnet,wpa2,s3cret-pass", "--dns", "files.test"};
        DeviceSession device(options);
        if (device.connected() && device.send("run-until 90 IPv4 address:").ok) {
            auto start = Clock::now();
            DeviceAnswer fetched =
                device.send("shell fetch http://files.test:" + std::to_string(port) + "/big.bin /ext/big.bin");
            std::string text;
            for (const std::string& line : fetched.lines) text += line + "\n";
            if (text.find("File successfully saved") != std::string::npos)
                device_seconds = seconds_since(start);
            else
                fprintf(stderr, "fetch_bench: the download failed: %s%s\n", text.c_str(), fetched.text.c_str());
        } else {
            fprintf(stderr, "fetch_bench: the device did not join the Wi-Fi network\n");
        }
        device.quit();
    }

    auto start = Clock::now();
    int curl = std::system(("curl -sS -o /dev/null --max-time 30 http://127.0.0.1:" + std::to_string(port) +
                            "/big.bin")
                               .c_str());
    double host_seconds = seconds_since(start);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (device_seconds <= 0 || curl != 0) return 1;
    double device_rate = kBytes / device_seconds, host_rate = kBytes / host_seconds;
    printf("fetch: 1 MiB through the Wi-Fi network %.1f kB/s, curl on the host %.1f kB/s, ratio %.5f\n",
           device_rate / 1000, host_rate / 1000, device_rate / host_rate);
    return 0;
}
