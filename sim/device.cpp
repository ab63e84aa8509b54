// The virtual device: the start-up code of the host build.
//
// The process entry reaches it in place of the firmware's main (the link wraps main), after every
// static constructor has run, as the chip's start-up code runs before main on the device. It reads the
// options, prepares the state folder and the models, decides how each way the firmware ends shows up
// to the user (one closing line on standard error and an exit status of its own), and then calls the
// firmware's main. Standard output carries the console, byte for byte.
#include "control_socket.h"
#include "device_control.h"
#include "device_options.h"
#include "device_stage.h"
#include "device_window.h"

#include "board_bq25798_host.h"
#include "chip_backup_host.h"
#include "chip_host.h"
#include "cpu.h"
#include "rtos_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

DeviceOptions g_options;
std::string g_executable;
char** g_argv = nullptr;

// Every way the device ends goes through here: the control socket goes first (its last answers out).
void closing_line(const char* text) {
    control_socket_close();
    fflush(stdout);
    fprintf(stderr, "\nvantrel-device: %s\n", text);
    fflush(stderr);
}

// Whatever way the device stops: what outlives the process, and the outputs asked for. False when an
// output could not be written: the run then ends with its own status.
bool save_state_and_outputs() {
    chip_backup_host_save();  // the clock and backup memory outlive the process, as on the battery
    return device_models_save_outputs(g_options);
}

constexpr int kExitOutputsNotSaved = 3;

void on_halt(int status, void*) {
    if (!save_state_and_outputs() && status == 0) _exit(kExitOutputsNotSaved);
    switch (status) {
        case RtosHostExitHalt: closing_line("halted after a crash report (exit 10)"); break;
        case RtosHostExitDeadlock: closing_line("stopped: every task waits for ever (exit 11)"); break;
        case ChipHostExitBootloader: closing_line("jumped to the boot loader (exit 13)"); break;
        case BoardHostExitPowerOff: closing_line("powered off (exit 14)"); break;
        case kDeviceExitStageEntry:
        case kDeviceExitStageStopped: {
            std::string text = device_stage_closing() + " (exit " + std::to_string(status) + ")";
            closing_line(text.c_str());
            break;
        }
        default: {
            char text[64];
            snprintf(text, sizeof(text), "stopped (exit %d)", status);
            closing_line(text);
            break;
        }
    }
}

// The kernel's report first, then the same end as a halt with that status.
void on_deadlock(const char* report, void*) {
    fflush(stdout);
    fwrite(report, 1, strlen(report), stderr);
    on_halt(RtosHostExitDeadlock, nullptr);
    _exit(RtosHostExitDeadlock);
}

// A reset of the chip restarts the firmware from its entry point: a fresh process image with the same
// options, so that only what the state folder keeps survives, as on the device, and the world around
// the chip (the models of what is outside it) as it stood.
void on_reset(void*) {
    chip_backup_host_save();  // the clock runs on through a reset: the new image must not lose the time
    device_world_hand_over();  // and the world around the chip is as it was
    device_control_run_reset_hooks();
    control_socket_hand_over(device_control_runs_to_resume());  // the controls go on in the new image
    closing_line("reset: restarting the firmware");
    execv(g_executable.c_str(), g_argv);
    fprintf(stderr, "vantrel-device: cannot restart (%s)\n", strerror(errno));
    _exit(ChipHostExitReset);
}

void on_quit_command() {
    save_state_and_outputs();
    closing_line("stopped by the quit command");
    _exit(0);
}

void on_reset_command() { on_reset(nullptr); }

void on_run_for_elapsed(void*) {
    bool saved = save_state_and_outputs();
    std::ostringstream text;
    text << "ran for " << g_options.run_for_seconds << " simulated seconds";
    if (!saved) text << " (exit 3: an output could not be saved)";
    closing_line(text.str().c_str());
    _exit(saved ? 0 : kExitOutputsNotSaved);
}

// Ctrl-C: the handler only wakes the stopper thread, which saves and ends the process outside the
// signal context (the simulated CPU may be anywhere at that moment; the saves read model state).
int g_stop_pipe[2] = {-1, -1};

void on_interrupt_signal(int) {
    char byte = 0;
    ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
    (void)ignored;
}

void stop_on_request() {
    char byte;
    while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    bool saved = save_state_and_outputs();
    closing_line(saved ? "stopped by the user" : "stopped by the user (exit 3: an output could not be saved)");
    _exit(saved ? 0 : kExitOutputsNotSaved);
}

// Console input: bytes typed on standard input arrive on the console's receive line.
void read_console_input() {
    rtos_host_external_source_add();
    uint8_t buffer[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0) break;
        chip_serial_host_receive(6, buffer, static_cast<size_t>(n));
    }
    rtos_host_external_source_remove();
}

// Creates the folder and its parents; false with the path that failed and errno set.
bool make_folder(const std::string& path, std::string* failed) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                *failed = partial;
                return false;
            }
        }
        if (i < path.size()) partial += path[i];
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *failed = path;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        *failed = path;
        return false;
    }
    return true;
}

// A descriptor of the lock file this process came with that holds its lock already, or -1: tools/run
// takes the lock before its build check (a client can then tell a starting device from none), writes
// its pid, which exec keeps, and hands the lock over through exec. Only a lock that names this process
// is taken over: a holder that merely leaks its descriptor into a device does not hand it the folder.
int inherited_lock(int fd) {
    struct stat wanted;
    DIR* fds = opendir("/proc/self/fd");
    if (fstat(fd, &wanted) != 0 || !fds) {
        if (fds) closedir(fds);
        return -1;
    }
    int found = -1;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        int other = atoi(entry->d_name);
        struct stat st;
        if (other == fd || other == dirfd(fds) || fstat(other, &st) != 0) continue;
        if (st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino && flock(other, LOCK_EX | LOCK_NB) == 0) {
            found = other;
            break;
        }
    }
    closedir(fds);
    return found;
}

// One running device per state folder: the lock file holds an exclusive lock and the holder's pid.
// It is closed on exec, so a reset hands the lock to the restarted image.
bool lock_state_folder(const std::string& dir, std::string* error) {
    std::string path = dir + "/lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot use the state folder " + dir + ": " + path + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {0};
        ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
        int held = pid == getpid() ? inherited_lock(fd) : -1;
        if (held < 0) {
            *error = "state folder in use (pid " + std::to_string(pid) + "): " + dir;
            close(fd);
            return false;
        }
        close(fd);
        fd = held;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        *error = "cannot use the state folder " + dir + ": " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open, holding the lock, until the process ends
}

}  // namespace

extern "C" int __real_main(void);

extern "C" int __wrap_main(int argc, char** argv) {
    // A peer that closes its end of a socket must not end the device: the user-mode networks write to
    // the forwards' host sockets themselves, without MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    g_argv = argv;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    g_executable = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);

    std::string error;
    if (!device_options_parse(argc, argv, &g_options, &error)) {
        fprintf(stderr, "vantrel-device: %s\n\n%s", error.c_str(), device_options_usage());  // not routed
        _exit(2);
    }
    if (g_options.help) {
        // Host output bypasses the firmware's printf routing, which the image links in.
        const char* usage = device_options_usage();
        fwrite(usage, 1, strlen(usage), stdout);
        fflush(stdout);
        _exit(0);
    }
    // Before anything reads the clock: virtual time must not begin with the real time the start-up took
    // (a loaded host would shift every timed script line).
    static const RtosHostTimeMode modes[] = {RtosHostTimeReal, RtosHostTimeVirtual, RtosHostTimeStepped};
    rtos_host_set_time_mode(modes[static_cast<int>(g_options.time)]);
    std::string failed;
    if (!make_folder(g_options.state_dir, &failed)) {
        fprintf(stderr, "vantrel-device: cannot use the state folder %s: %s: %s\n", g_options.state_dir.c_str(),
                failed.c_str(), strerror(errno));
        _exit(2);
    }
    if (!lock_state_folder(g_options.state_dir, &error)) {
        fprintf(stderr, "vantrel-device: %s\n", error.c_str());
        _exit(2);
    }
    // A bad script stops the device before anything runs.
    if (!g_options.script.empty() && !device_control_load_script(g_options.script, &error)) {
        fprintf(stderr, "vantrel-device: script %s\n", error.c_str());
        _exit(2);
    }
    if (!device_models_attach(g_options, &error)) {
        fprintf(stderr, "vantrel-device: %s\n", error.c_str());
        _exit(2);
    }
    // The chip starts only a whole firmware: a device left without one must fail its test.
    std::string no_firmware = device_stage_check_active_bank();
    if (!no_firmware.empty()) {
        closing_line(no_firmware.c_str());
        _exit(kDeviceExitNoFirmware);
    }

    if (g_options.window && !device_window_start(&error)) {
        fprintf(stderr, "vantrel-device: %s\n", error.c_str());
        _exit(2);
    }

    device_control_watch_console();
    device_control_set_stops({on_quit_command, on_reset_command});
    if (!g_options.control.empty() && !control_socket_start(g_options.control, &error)) {
        fprintf(stderr, "vantrel-device: %s\n", error.c_str());
        _exit(2);
    }
    device_control_start_script();
    rtos_host_set_halt_handler(on_halt, nullptr);
    rtos_host_set_deadlock_handler(on_deadlock, nullptr);
    chip_host_set_reset_handler(on_reset, nullptr);
    device_stage_attach(g_options.state_dir, g_options.stage_exit);
    if (g_options.run_for_seconds > 0) {
        uint64_t start = rtos_host_time_ns();
        uint64_t length = static_cast<uint64_t>(g_options.run_for_seconds * 1e9);
        uint64_t deadline = length > UINT64_MAX - start ? UINT64_MAX : start + length;
        rtos_host_alarm_add(deadline, on_run_for_elapsed, nullptr);
    }
    if (pipe(g_stop_pipe) == 0) {
        std::thread(stop_on_request).detach();
        signal(SIGINT, on_interrupt_signal);
        signal(SIGTERM, on_interrupt_signal);
    }
    if (g_options.time == DeviceTime::Real || isatty(STDIN_FILENO)) std::thread(read_console_input).detach();
    return __real_main();
}
