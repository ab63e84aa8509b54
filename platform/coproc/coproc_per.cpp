// The radio test programs of the co-processor's shell: "ble_per_test" and "wifi_rf_test". While one
// runs, the shell's lines go to it: it answers the start with "start_app:", reports its counters once a
// simulated second while it sends or receives, stops on "stop" / "tx_stop" and leaves on "exit". Every
// line it took is logged for the `coproc per log` row; `coproc per set` and `coproc per mode` choose
// what it reports and how it answers (both kept for the whole run of the model).
#include "coproc_far_end.h"

#include <chip_model.h>
#include <host_control.h>
#include <rtos_host.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>

namespace coproc {
namespace {

constexpr size_t kLogMax = 256;
constexpr uint64_t kReportNs = 1000000000ull;
constexpr uint64_t kLateNs = 6000000000ull;
constexpr char kLead[] = "[per] ";

enum class Mode { Normal, Silent, Refuse, Late, Esc };
constexpr char kModes[] = "normal|silent|refuse|late|esc";

constexpr std::array<const char*, 4> kKeys = {"tx_dones", "crc_fail_cnt", "crc_pass_cnt", "rssi"};
constexpr char kKeyChoices[] = "tx_dones|crc_fail_cnt|crc_pass_cnt|rssi";

struct Per {
    bool running = false;  // a program has the shell
    bool active = false;   // it sends or receives
    uint32_t session = 0;  // alarms of an earlier program or run do nothing
    Mode mode = Mode::Normal;
    std::array<int32_t, 4> values = {100, 2, 98, -40};
    std::deque<std::string> log;
};

Per p;

void note(const std::string& line) {
    p.log.push_back(line);
    if (p.log.size() > kLogMax) p.log.pop_front();
}

// One key line, with the program's leading word; ESC mode wraps it in colour sequences.
void print_key(const std::string& key, int32_t value) {
    std::string line = kLead + key + ": " + std::to_string(value);
    if (p.mode == Mode::Esc) line = "\x1b[32m" + line + "\x1b[0m";
    far_end::cli_write(line + "\r\n");
}

uintptr_t tag() { return static_cast<uintptr_t>(far_end::generation()) << 32 | p.session; }
bool current(void* context) { return reinterpret_cast<uintptr_t>(context) == tag() && p.running; }

void report_alarm(void* context) {
    chip::HostAccess access;
    if (!current(context) || !p.active) return;
    for (size_t i = 0; i < kKeys.size(); i++) print_key(kKeys[i], p.values[i]);
    rtos_host_alarm_add(rtos_host_time_ns() + kReportNs, report_alarm, reinterpret_cast<void*>(tag()));
}

void start_answer_alarm(void* context) {
    chip::HostAccess access;
    if (current(context)) print_key("start_app", 1);
}

void program_start() {
    p.running = true;
    p.active = false;
    p.session++;
    switch (p.mode) {
        case Mode::Silent: break;
        case Mode::Refuse: print_key("start_app", 0); break;
        case Mode::Late:
            rtos_host_alarm_add(rtos_host_time_ns() + kLateNs, start_answer_alarm, reinterpret_cast<void*>(tag()));
            break;
        case Mode::Normal:
        case Mode::Esc: print_key("start_app", 1); break;
    }
}

void run_start() {
    if (p.active) return;
    p.active = true;
    p.session++;
    rtos_host_alarm_add(rtos_host_time_ns() + kReportNs, report_alarm, reinterpret_cast<void*>(tag()));
}

void run_stop() {
    p.active = false;
    p.session++;
}

}  // namespace

namespace far_end {

bool per_shell_line(const std::string& line) {
    const std::string command = line.substr(0, line.find(' '));
    if (!p.running) {
        if (command != "ble_per_test" && command != "wifi_rf_test") return false;
        note(line);
        program_start();
        return true;
    }
    if (line.empty()) return true;
    note(line);
    if (command == "exit") {
        run_stop();
        p.running = false;
        far_end::cli_write("nwp> ");  // back at the shell
        return true;
    }
    if (p.mode == Mode::Silent) return true;
    if (command == "tx" || command == "rx" || command == "tx_start") {
        run_start();
    } else if (command == "stop" || command == "tx_stop") {
        run_stop();
    }
    return true;
}

void per_shell_reset() {
    p.running = false;
    p.active = false;
    p.session++;
}

}  // namespace far_end

// ---- control rows ----

namespace {

void log_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    std::deque<std::string> log;
    {
        chip::HostAccess access;
        log = p.log;
    }
    for (const std::string& line : log) host_control_line(call, line.c_str());
}

void set_command(HostControlCall* call) {
    size_t key;
    int64_t value;
    if (!host_control_read_choice(call, 0, kKeyChoices, &key) ||
        !host_control_read_integer(call, 1, INT32_MIN, INT32_MAX, &value) || host_control_checking(call))
        return;
    chip::HostAccess access;
    p.values[key] = static_cast<int32_t>(value);
}

void mode_command(HostControlCall* call) {
    size_t choice;
    if (!host_control_read_choice(call, 0, kModes, &choice) || host_control_checking(call)) return;
    chip::HostAccess access;
    p.mode = static_cast<Mode>(choice);
}

HOST_CONTROL_ROWS(g_per_rows,
                  {"coproc per log", "", "the lines the shell's radio test programs received (the last 256)", 0, 0, 0,
                   log_command},
                  {"coproc per set", "tx_dones|crc_fail_cnt|crc_pass_cnt|rssi VALUE",
                   "the value the radio test programs report for the key each second", 2, 2, 0, set_command},
                  {"coproc per mode", kModes,
                   "how the radio test programs answer their start: normal, silent (nothing at all), refuse "
                   "(start_app: 0), late (after 6 s), esc (every line in colour sequences)",
                   1, 1, 0, mode_command});

}  // namespace

}  // namespace coproc
