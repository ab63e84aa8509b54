// Host programs that end-to-end tests keep running beside the device (a broker, a subscriber): started
// through the shell with their output in a file, stopped with their whole process group when the
// record goes; and the reads of such an output file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

class Background {
public:
    Background(const std::string& command_line, const std::string& output) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);  // the whole pipeline stops with the group
            execl("/bin/sh", "sh", "-c", (command_line + " > " + output + " 2>&1").c_str(), nullptr);
            _exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t pid_ = -1;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls the file every 100 ms until it holds the text; false after the seconds.
inline bool wait_for_text(const std::string& path, const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}
