// Runs a host tool (mtools, fsck, sfdisk, tools/ctl, curl, nc ...) from a test or bench and collects what it
// printed, its exit status and how long it took.
#pragma once

#include <sys/wait.h>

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
