// Round trips of the control socket's `time` command on a device in stepped time (the command goes
// to the simulated CPU as a host call and its answer comes back), against a plain echo over a
// Unix-domain socket that answers a line of the same size, measured in the same run.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

constexpr int kRoundTrips = 2000;

bool write_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to and including the next line end.
bool read_line(int fd, std::string* line) {
    line->clear();
    char c;
    while (read(fd, &c, 1) == 1) {
        *line += c;
        if (c == '\n') return true;
    }
    return false;
}

// Seconds per round trip of `request` against whatever answers on fd.
double round_trip_seconds(int fd, const std::string& request) {
    std::string answer;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; i++) {
        if (!write_all(fd, request) || !read_line(fd, &answer)) return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRoundTrips;
}

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(address.sun_path) - 1));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/vantrel-bench-XXXXXX";
    std::filesystem::path dir = mkdtemp(pattern);
    std::string state = (dir / "state").string();

    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "r", stdin);
        execl(VANTREL_DEVICE, VANTREL_DEVICE, "--time", "stepped", "--state", state.c_str(), nullptr);
        _exit(127);
    }
    int device = -1;
    for (int i = 0; i < 5000 && device < 0; i++) {
        device = connect_to(state + "/control.sock");
        if (device < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string answer;
    if (device < 0 || !write_all(device, "time\n") || !read_line(device, &answer)) {
        fprintf(stderr, "control_bench: the device did not answer\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
        return 1;
    }
    double control = round_trip_seconds(device, "time\n");

    // The reference: an echo thread that answers each line with a line as long as the device's answer.
    std::string echo_path = (dir / "echo.sock").string();
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, echo_path.c_str(), echo_path.size() + 1);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    std::thread echo([listener, reply = answer] {
        int fd = accept(listener, nullptr, nullptr);
        std::string line;
        while (read_line(fd, &line) && write_all(fd, reply)) {
        }
        close(fd);
    });
    int reference_fd = connect_to(echo_path);
    double reference = round_trip_seconds(reference_fd, "time\n");
    close(reference_fd);
    echo.join();
    close(listener);

    write_all(device, "quit\n");
    read_line(device, &answer);
    close(device);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);

    printf("\nControl socket round trip of \"time\" (%d each), against a reference measured in this run:\n",
           kRoundTrips);
    printf("  control socket, stepped time   %9.0f commands/s\n", control > 0 ? 1 / control : 0.0);
    printf("  Unix-socket echo, same sizes   %9.0f round trips/s   control/echo = %.3f\n",
           reference > 0 ? 1 / reference : 0.0, control > 0 && reference > 0 ? reference / control : 0.0);
    return 0;
}
