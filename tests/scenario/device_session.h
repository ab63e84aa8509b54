// A virtual device driven only through its control socket, the way scenario tests use it:
//
//     DeviceSession device;                              // stepped time, a state folder that booted once
//     ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
//     device.send("lux 300");
//     DeviceRun end = device.quit();                     // exit status, console, closing line
//
// The device program runs as a child process with --time stepped on its state folder; standard output
// (the console) and standard error (closing line, script answers) are collected in files. Every wait
// has a time-out, so a device that stops answering fails the test instead of hanging it.
#pragma once

#include "device_run.h"

#include <string>
#include <vector>

struct DeviceAnswer {
    bool ok = false;
    std::string text;                // the final line without "ok " or "error: "
    std::vector<std::string> lines;  // result lines, without their "| "
    bool connected = true;           // false when the connection ended before the answer
};

struct DeviceSessionOptions {
    std::string state_dir;               // "" for a new folder
    bool booted_before = true;           // boot a new folder once first (its first boot resets once)
    std::vector<std::string> arguments;  // more device options (--save-oled FILE, --card sd, ...)
    std::string program;                 // "" for the product's device program
};

class DeviceSession {
public:
    DeviceSession() : DeviceSession(DeviceSessionOptions{}) {}
    explicit DeviceSession(const DeviceSessionOptions& options);
    ~DeviceSession();  // a device still running is killed
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // True once the socket answered; false when the device ended first (see wait()).
    bool connected() const { return fd_ >= 0; }
    const std::string& state_dir() const { return state_dir_; }

    // Sends one command line (a line end is added) and reads its answer.
    DeviceAnswer send(const std::string& command);
    // Sends bytes as they are, then reads one answer.
    DeviceAnswer send_raw(const std::string& bytes);
    // A second connection to the same device (another client); -1 when it cannot connect.
    int connect_client() const;
    // Reads one answer from a connection.
    static DeviceAnswer read_answer(int fd, std::string* buffer);

    // Sends quit and waits for the end; or waits for an end the device reaches itself.
    DeviceRun quit();
    DeviceRun wait();  // once

private:
    std::string state_dir_;
    std::string out_path_;
    std::string err_path_;
    int pid_ = -1;
    bool ended_early_ = false;  // before the socket answered
    int early_status_ = 0;
    int fd_ = -1;
    std::string buffer_;
};

// A new state folder of a device that has booted once (past the first boot's reset).
std::string device_booted_state_dir();
