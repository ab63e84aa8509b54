// Runs a host tool (mtools, fsck, sfdisk, tools/ctl, curl, nc ...) from a test or bench and collects what it
// printed, its exit status and how long it took.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

struct HostCommand {
    int status;          // the exit status, -1 when the command could not run or was killed
    std::string output;  // standard output and standard error
    double seconds = 0;  // how long it ran
};

inline HostCommand host_command(const std::string& command_line) {
    HostCommand result{-1, {}};
    auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, got);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// A host program in the background (a broker, a subscriber), its output in a file; the whole process
// group is stopped when the object goes.
class HostBackground {
public:
    HostBackground(const std::string& command_line, const std::string& output) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);  // the whole pipeline stops with the group
            execl("/bin/sh", "sh", "-c", (command_line + " > " + output + " 2>&1").c_str(), nullptr);
            _exit(127);
        }
    }
    ~HostBackground() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    HostBackground(const HostBackground&) = delete;
    HostBackground& operator=(const HostBackground&) = delete;

private:
    pid_t pid_ = -1;
};
