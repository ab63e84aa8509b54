// Simulated seconds per wall second of an idle device in virtual time: the firmware as built (the GUI
// service waking every 8 ms) against the same firmware without the GUI service, measured in one run.
// Each device boots a state folder once first; the boot's cost is then measured with a one-second run
// and taken off the long run.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kIdleSeconds = 60;

// Wall seconds of one run of the program for the given simulated seconds; negative on a failure.
double timed_run(const std::string& program, const std::string& state, int seconds) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
        std::vector<std::string> args = {
            program, "--time", "virtual", "--control", "none", "--state", state, "--run-for", std::to_string(seconds)};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Simulated seconds per wall second while idle, boot excluded.
double idle_rate(const std::string& program, const std::string& state) {
    if (timed_run(program, state, 1) < 0) return -1;  // the first boot of a new folder
    const double boot = timed_run(program, state, 1);
    const double idle = timed_run(program, state, kIdleSeconds + 1);
    if (boot < 0 || idle < 0) return -1;
    return kIdleSeconds / std::max(idle - boot, 1e-6);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/vantrel-gui-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    const double with_gui = idle_rate(VANTREL_DEVICE, (dir / "with").string());
    const double without_gui = idle_rate(DEVICE_WITHOUT_GUI, (dir / "without").string());
    std::filesystem::remove_all(dir);
    if (with_gui < 0 || without_gui < 0) {
        fprintf(stderr, "gui_bench: a device run failed\n");
        return 1;
    }
    printf("Idle device in virtual time, %d simulated seconds:\n"
           "  with the GUI (8 ms tick):  %.0f simulated seconds per wall second\n"
           "  without the GUI service:   %.0f simulated seconds per wall second\n"
           "  ratio with / without:      %.4f\n",
           kIdleSeconds, with_gui, without_gui, with_gui / without_gui);
    return 0;
}
