// Boots the firmware image in virtual time on a new device and, one simulated second later, prints how
// long that took on the wall clock and what the heap looks like, beside the device's budget; then lets
// the device idle and prints how many simulated seconds pass per wall second. A new
// device resets once at its first boot (option bytes); the benchmark follows it into the restart and
// times the boot after it. Last, in the same run, the product's device program and the same firmware
// without the front and back display services each idle as child processes, and the benchmark prints
// their rates and ratio: what the displays' paths cost beside the rest of the firmware.
#include "device_options.h"

#include <chip_host.h>
#include <fcntl.h>
#include <memmgr.h>
#include <rtos_host.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kDeviceHeapBudget = 2272680;  // the region on the board
char** g_argv = nullptr;
std::string g_state_dir;
std::string g_self;
std::chrono::steady_clock::time_point g_start;

constexpr uint64_t kIdleSeconds = 600;       // how long the booted device then idles, in simulated time
constexpr uint64_t kChildIdleSeconds = 120;  // how long each device program idles for the ratio
std::chrono::steady_clock::time_point g_idle_start;

// Wall seconds of one run of a device program for the given simulated seconds; negative on a failure.
// Spawned, not forked: this process is the running firmware, with its threads.
double timed_run(const std::string& program, const std::string& state, uint64_t seconds) {
    std::vector<std::string> args = {
        program, "--time", "virtual", "--control", "none", "--state", state, "--run-for", std::to_string(seconds)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Simulated seconds per wall second of a device program idling kChildIdleSeconds, its boot excluded: a new
// folder boots once first (its first boot resets), then a one-second run gives the boot's cost, which
// is taken off the long run's.
double child_idle_rate(const std::string& program, const std::string& state) {
    if (timed_run(program, state, 1) < 0) return -1;
    const double boot = timed_run(program, state, 1);
    const double idle = timed_run(program, state, kChildIdleSeconds + 1);
    if (boot < 0 || idle < 0) return -1;
    return static_cast<double>(kChildIdleSeconds) / std::max(idle - boot, 1e-6);
}

void report_idle(void*) {
    double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_idle_start).count();
    fprintf(stderr, "Idle device in virtual time: %.0f simulated seconds per wall second (%llu s idled)\n",
            wall_s > 0 ? static_cast<double>(kIdleSeconds) / wall_s : 0.0,
            static_cast<unsigned long long>(kIdleSeconds));
    const double product = child_idle_rate(VANTREL_DEVICE, g_state_dir + "/product");
    const double without = child_idle_rate(DEVICE_WITHOUT_DISPLAYS, g_state_dir + "/without-displays");
    if (product < 0 || without < 0) {
        fprintf(stderr, "boot_bench: a device program's run failed\n");
    } else {
        fprintf(stderr,
                "Idle device programs, %llu simulated seconds each:\n"
                "  the product's device:                         %.0f simulated seconds per wall second\n"
                "  without the front and back display services:  %.0f simulated seconds per wall second\n"
                "  ratio product / without the displays:         %.3f\n",
                static_cast<unsigned long long>(kChildIdleSeconds), product, without, product / without);
    }
    std::error_code ignored;
    std::filesystem::remove_all(g_state_dir, ignored);
    _exit(0);
}

void report(void*) {
    double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
    size_t total = memmgr_get_total_heap();
    size_t free_now = memmgr_get_free_heap();
    size_t lowest = memmgr_get_minimum_free_heap();
    // fprintf is not routed through the firmware's printf.
    fprintf(stderr,
            "\nBoot to one simulated second in virtual time: %.1f ms wall\n"
            "Heap: total %zu (device budget %zu), in use %zu, most ever in use %zu (%.1f%% of the budget)\n",
            wall_ms, total, kDeviceHeapBudget, total - free_now, total - lowest,
            100.0 * static_cast<double>(total - lowest) / static_cast<double>(kDeviceHeapBudget));
    // What a person sees of virtual time: the booted device left alone, with every tick its services add.
    g_idle_start = std::chrono::steady_clock::now();
    rtos_host_alarm_add(rtos_host_time_ns() + kIdleSeconds * 1000000000ull, report_idle, nullptr);
}

void restart(void*) {
    execv(g_self.c_str(), g_argv);
    _exit(1);
}

}  // namespace

extern "C" int __real_main(void);

extern "C" int __wrap_main(int argc, char** argv) {
    g_start = std::chrono::steady_clock::now();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    static char* restart_argv[3];
    std::string& dir = g_state_dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char pattern[] = "/tmp/vantrel-boot-bench-XXXXXX";
        dir = mkdtemp(pattern);
    }
    restart_argv[0] = argv[0];
    restart_argv[1] = dir.data();
    restart_argv[2] = nullptr;
    g_argv = restart_argv;

    DeviceOptions options;
    options.state_dir = dir;
    std::string error;
    if (!device_models_attach(options, &error)) {
        fprintf(stderr, "boot_bench: %s\n", error.c_str());
        return 1;
    }
    chip_serial_host_set_sink(6, nullptr, nullptr);  // the console is not what is measured
    chip_host_set_reset_handler(restart, nullptr);
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    rtos_host_alarm_add(rtos_host_time_ns() + 1000000000ull, report, nullptr);
    return __real_main();
}
