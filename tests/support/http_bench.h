// Helpers of the benchmarks that set the device's web server, through a forward of port 80, against
// Python's http.server on the host's loopback in the same run.
#pragma once

#include "device_session.h"
#include "host_command.h"
#include "loopback.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// True once a GET of url answers 200 (tried for about 30 s).
inline bool http_answers_200(const std::string& url) {
    for (int i = 0; i < 300; i++) {
        std::string code = host_command("curl -s -o /dev/null -w '%{http_code}' --max-time 2 '" + url + "'").output;
        if (code == "200") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The host port of the first row of `forwards` once it listens; 0 when it never does.
inline uint16_t first_forward_port(DeviceSession& device) {
    for (int i = 0; i < 300; i++) {
        DeviceAnswer forwards = device.send("forwards");
        if (forwards.ok && !forwards.lines.empty() && forwards.lines[0].find("listening") != std::string::npos)
            return static_cast<uint16_t>(std::atoi(forwards.lines[0].c_str() + forwards.lines[0].find(':') + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// `python3 -m http.server` serving a folder on a free port of the host's loopback while it lives.
class PythonHttpServer {
public:
    explicit PythonHttpServer(const std::string& dir) : port_(free_port()) {
        pid_ = fork();
        if (pid_ == 0) {
            if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
            execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.c_str(),
                   std::to_string(port_).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PythonHttpServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    PythonHttpServer(const PythonHttpServer&) = delete;
    PythonHttpServer& operator=(const PythonHttpServer&) = delete;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    pid_t pid_ = -1;
};
