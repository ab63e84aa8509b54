// Boots the firmware image in virtual time on a new device and, one simulated second later, prints how
// long that took on the wall clock and what the heap looks like, beside the device's budget; then ends
// the first power-on's welcome with a short OK, lets the device idle on the timer's Start scene and
// prints how many simulated seconds pass per wall second. A new device resets once at its first boot
// (option bytes); the benchmark follows it into the restart and times the boot after it. Last, in the
// same run, the same benchmark built from the product's tables with some rows changed idles as well,
// and the benchmark prints its rate and the ratio: less the front and back display services' rows (no
// application runs then, as the GUI waits for the displays), with sinks in those two services' place
// (the GUI, the applications and their rendering run and no frame goes further: what the display
// services, their drivers and their models cost beside the rest of the firmware), and less the IP
// stack's start-up hook with the rows that wait for the stack (what the network side costs). A build
// whose threads still wait for a record after start-up says so. The boot's first simulated second and
// the idle spell are given in host CPU time too (the whole process, every thread), per simulated
// second and in units of a fixed host workload timed in the same run, which is what a comparison of
// two builds on a shared machine reads (bench/README.md). Built that way
// (BENCH_IDLE_FIGURE_ONLY), the program only writes its idle rate into the file its second argument
// names.
#include "device_options.h"

#include <chip_host.h>
#include <host_control.h>
#include <kelo_record.h>
#include <fcntl.h>
#include <memmgr.h>
#include <rtos.h>
#include <rtos_host.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

char** g_argv = nullptr;
std::string g_state_dir;
std::string g_self;
std::string g_result_path;  // BENCH_IDLE_FIGURE_ONLY: where the idle rate goes
std::chrono::steady_clock::time_point g_start;

constexpr uint64_t kIdleSeconds = 600;  // how long the booted device then idles, in simulated time
constexpr uint64_t kWelcomeEndsAfterNs = 4000000000ull;  // after the boot's first second: start-up is over
constexpr uint64_t kSettleNs = 3000000000ull;            // the welcome's end and the Start scene's entry
std::chrono::steady_clock::time_point g_idle_start;

// The process's host CPU time (every thread: the firmware's and the models' beside it), in ms.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double g_start_cpu_ms = 0;
double g_boot_cpu_ms = 0;  // the boot's first simulated second
double g_idle_start_cpu_ms = 0;

#ifndef BENCH_IDLE_FIGURE_ONLY
// A fixed host workload (table walks and integer arithmetic on 256 KiB, about as much as a few
// simulated seconds of idling): the yardstick the host CPU figures are given in, so that runs on
// machines or hours of other speeds compare. The best of three, in ms of CPU.
double reference_cpu_ms() {
    static std::vector<uint32_t> table(1u << 16);
    double best = 1e300;
    for (int run = 0; run < 3; run++) {
        const double start = cpu_ms();
        uint32_t x = 2463534242u;
        for (uint32_t& v : table) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = x;
        }
        uint64_t sum = 0;
        for (int pass = 0; pass < 64; pass++) {
            uint32_t at = static_cast<uint32_t>(pass);
            for (size_t i = 0; i < table.size(); i++) {
                at = (table[at & 0xFFFFu] + at * 2654435761u) >> 3;
                sum += at;
            }
        }
        volatile uint64_t keep = sum;
        (void)keep;
        best = std::min(best, cpu_ms() - start);
    }
    return best;
}

// The idle rate of one of the benchmark's builds with fewer rows, on a state folder of its own; a
// negative figure when its run failed.
double idle_rate_of(const char* program, const char* name) {
    const std::string state = g_state_dir + "/" + name;
    const std::string result = state + ".rate";
    std::error_code error;
    if (!std::filesystem::create_directory(state, error)) return -1;
    std::vector<std::string> args = {program, state, result};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Spawned, not forked: this process is the running firmware, with its threads.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    double rate = -1;
    if (FILE* f = fopen(result.c_str(), "r")) {
        if (fscanf(f, "%lf", &rate) != 1) rate = -1;
        fclose(f);
    }
    return rate;
}

// Idles the build without some rows and prints its rate beside the product's.
void report_ratio(double product_rate, const char* program, const char* name, const char* left_out) {
    const double without = idle_rate_of(program, name);
    if (without <= 0) {
        fprintf(stderr, "boot_bench: the run without %s failed\n", left_out);
        return;
    }
    fprintf(stderr,
            "Idle without %s: %.0f simulated seconds per wall second\n"
            "Idle ratio, product / without %s: %.4f\n",
            left_out, without, left_out, product_rate / without);
}
#endif

void report_idle(void*) {
    double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_idle_start).count();
    const double rate = static_cast<double>(kIdleSeconds) / std::max(wall_s, 1e-9);
    std::error_code ignored;
#ifdef BENCH_IDLE_FIGURE_ONLY
    bool written = false;
    if (FILE* f = fopen(g_result_path.c_str(), "w")) {
        written = fprintf(f, "%.6g\n", rate) > 0;
        written = fclose(f) == 0 && written;
    }
    std::filesystem::remove_all(g_state_dir, ignored);
    _exit(written ? 0 : 1);
#else
    fprintf(stderr, "Idle device in virtual time: %.0f simulated seconds per wall second (%llu s idled)\n", rate,
            static_cast<unsigned long long>(kIdleSeconds));
    const double idle_cpu_ms = (cpu_ms() - g_idle_start_cpu_ms) / static_cast<double>(kIdleSeconds);
    const double reference_ms = reference_cpu_ms();
    fprintf(stderr,
            "Host CPU per simulated second, boot: %.2f ms, %.3f references\n"
            "Host CPU per simulated second, idle: %.4f ms, %.5f references\n"
            "Reference (a fixed host workload): %.2f ms of CPU\n",
            g_boot_cpu_ms, g_boot_cpu_ms / reference_ms, idle_cpu_ms, idle_cpu_ms / reference_ms, reference_ms);
    report_ratio(rate, BENCH_WITHOUT_DISPLAYS, "without-displays", "the front and back display services");
    report_ratio(rate, BENCH_DISPLAY_SINKS, "display-sinks", "the display services' work (sinks in their place)");
    report_ratio(rate, BENCH_WITHOUT_NETWORK, "without-network", "the IP stack and the services on it");
    std::filesystem::remove_all(g_state_dir, ignored);
    _exit(0);
#endif
}

// What a person sees of virtual time: the booted device left alone on the timer's Start scene, with
// every tick its services add.
void start_idle() {
    g_idle_start = std::chrono::steady_clock::now();
    g_idle_start_cpu_ms = cpu_ms();
    rtos_host_alarm_add(rtos_host_time_ns() + kIdleSeconds * 1000000000ull, report_idle, nullptr);
}

// A build whose rows leave a thread waiting for a record no row creates idles without that thread's
// work (a service stopped half-way), which its figure must say: the check runs before the idle spell,
// on a task of its own, as the registry is locked by threads only.
RtosTask g_check_task;
uint32_t g_check_stack[1024];

void check_records(void*) {
    rtos_task_notify_wait(0, 0, UINT32_MAX, nullptr, RTOS_WAIT_FOREVER);
    char awaited[32];
    if (const size_t count = kelo_record_awaited(awaited, sizeof(awaited)); count > 0) {
        fprintf(stderr, "%s: %zu record(s) awaited after start-up, \"%s\" among them: their threads idle too\n",
                std::filesystem::path(g_self).filename().c_str(), count, awaited);
    }
    start_idle();
    rtos_task_delete(nullptr);
}

void settled(void*) {
    bool woken = false;
    rtos_task_notify_from_isr(&g_check_task, 0, 0, RtosNotifyNoAction, &woken);
}

void control_answer(const char* line, bool last, void*) {
    if (last && std::strncmp(line, "ok", 2) != 0) fprintf(stderr, "boot_bench: click ok: %s\n", line);
}

// A new device holds the first power-on's welcome (an animation on both displays) until a short OK; the
// idle figure is the desktop's, so the benchmark presses OK as a person would and lets the Start scene
// settle before it measures.
void end_welcome(void*) {
    static const char kClick[] = "click ok";
    host_control_execute(kClick, sizeof(kClick) - 1, HostControlRun, control_answer, nullptr);
    rtos_host_alarm_add(rtos_host_time_ns() + kSettleNs, settled, nullptr);
}

void report(void*) {
    g_boot_cpu_ms = cpu_ms() - g_start_cpu_ms;
#ifndef BENCH_IDLE_FIGURE_ONLY
    constexpr size_t kDeviceHeapBudget = 2272680;  // the region on the board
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
#endif
    rtos_host_alarm_add(rtos_host_time_ns() + kWelcomeEndsAfterNs, end_welcome, nullptr);
}

void restart(void*) {
    execv(g_self.c_str(), g_argv);
    _exit(1);
}

}  // namespace

extern "C" int __real_main(void);

extern "C" int __wrap_main(int argc, char** argv) {
    g_start = std::chrono::steady_clock::now();
    g_start_cpu_ms = cpu_ms();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    static char* restart_argv[4];
    std::string& dir = g_state_dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char pattern[] = "/tmp/vantrel-boot-bench-XXXXXX";
        dir = mkdtemp(pattern);
    }
    if (argc > 2) g_result_path = argv[2];
    restart_argv[0] = argv[0];
    restart_argv[1] = dir.data();
    restart_argv[2] = argc > 2 ? argv[2] : nullptr;
    restart_argv[3] = nullptr;
    g_argv = restart_argv;

    DeviceOptions options;
    options.state_dir = dir;
    std::string error;
    if (!device_models_attach(options, &error)) {
        fprintf(stderr, "boot_bench: %s\n", error.c_str());
        return 1;
    }
    if (!getenv("KEEPCON")) chip_serial_host_set_sink(6, nullptr, nullptr);
    chip_host_set_reset_handler(restart, nullptr);
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    rtos_host_alarm_add(rtos_host_time_ns() + 1000000000ull, report, nullptr);
    rtos_task_create_static(check_records, "BenchCheck", sizeof(g_check_stack) / sizeof(g_check_stack[0]), nullptr,
                            1, g_check_stack, &g_check_task);
    return __real_main();
}
