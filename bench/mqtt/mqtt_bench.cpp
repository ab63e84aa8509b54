// What QoS 1 publishing through the Wi-Fi network reaches: a device program whose start-up hook sends
// 1000 QoS 1 publishes with the networking library's client (co-processor link, Wi-Fi model, IP stack,
// in real time) to Debian's mosquitto on the host's loopback, reached as "broker.test" through the
// network's DNS table and a connect map of port 1883, timed by the device from the first PUBLISH to the
// last PUBACK; then mosquitto_pub -l -q 1 on the host sending the same 1000 lines to the same broker. The
// ratio is the share of mosquitto_pub's rate the device reaches (its time also holds the program's start
// and its connect, the device's only the publishes).
#include "card_image.h"
#include "device_session.h"
#include "loopback.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCount = 1000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
    std::string dir = device_booted_state_dir();
    if (!card_write_file(dir, "/apps_data/wifi/settings.json",
                         R"({"version": 1, "values": {"credentials": {"ssid": "testnet", "passphrase": )"
                         R"("s3cret-pass", "security": "wpa2"}, "ip_config": {"management": "dhcp", )"
                         R"("type": "v4"}}})"))
        return 1;

    uint16_t port = free_port();
    std::string conf = dir + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
    pid_t broker = fork();
    if (broker == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && !listening(port); i++) usleep(10000);

    long device_ms = -1;
    {
        DeviceSessionOptions options;
        options.state_dir = dir;
        options.program = MQTT_BENCH_DEVICE;
        options.arguments = {"--time", "real",        "--wifi-ap", "testnet,wpa2,s3cret-pass",
                             "--dns",  "broker.test", "--connect", "wifi:1883=" + std::to_string(port)};
        DeviceSession device(options);
        // The run ends on the line being printed: a moment more lets it end before the console is read.
        bool done = device.connected() && device.send("run-until 180 PUBACKs in").ok && device.send("run 0.2").ok;
        DeviceRun end = device.quit();
        std::smatch m;
        if (done && std::regex_search(end.console, m, std::regex("Bench: 1000 PUBACKs in ([0-9]+) ms")))
            device_ms = std::stol(m[1]);
        else
            fprintf(stderr, "mqtt_bench: the device's publishes did not finish\n");
    }

    std::string lines = dir + "/lines.txt";
    {
        std::ofstream out(lines);
        for (int i = 0; i < kCount; i++) out << "line " << i << "\n";
    }
    auto start = Clock::now();
    int sent = std::system(
        ("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t bench/lines -l < " + lines).c_str());
    double host_seconds = seconds_since(start);
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
    if (device_ms <= 0 || sent != 0) return 1;
    double device_rate = kCount / (device_ms / 1000.0), host_rate = kCount / host_seconds;
    printf("mqtt: 1000 QoS 1 publishes through the Wi-Fi network %.0f/s (%ld ms), mosquitto_pub -l -q 1 on the "
           "host %.0f/s (%.0f ms), ratio %.5f\n",
           device_rate, device_ms, host_rate, host_seconds * 1000, device_rate / host_rate);
    return 0;
}
