// The virtual device's own rows of the control table and its scripts.
//
// Rows: help, time, run, run-until, stop, console, reset and quit (the models register theirs; the
// shell rows are in control_shell.cpp). The console is watched on its way to standard output: the
// last lines are kept (without colour codes) for `console`, and `run-until` waits for a line that holds
// its text, starting with the lines printed since its client's previous answer. `stop` ends every run
// in progress at the current time.
//
// Scripts: a --script file holds lines "AT COMMAND", AT in simulated seconds since the start, in
// order; blank lines and lines starting with '#' are skipped. Each command runs at its moment on the
// simulated CPU (whatever the time mode); its answer goes to standard error, as "script line N: ...".
// A reset restarts the program with the same options, so the script starts over with the firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct DeviceControlStops {
    void (*quit)();   // ends the process cleanly (closing line, status 0); does not return
    void (*reset)();  // restarts the firmware (re-executes the program); does not return
};

void device_control_set_stops(const DeviceControlStops& stops);

// The runs in progress as the commands that would finish them ("run 1.25", "run-until 58 TEXT"), each
// with the context its answer goes to: a reset hands them to the restarted firmware.
std::vector<std::pair<const void*, std::string>> device_control_runs_to_resume();

// Work of the rows to do before a reset hands the controls to the restarted firmware (the shell rows
// answer the commands the reset ends). Hooks register from static constructors; they run on the
// simulated CPU, in the order they came.
void device_control_add_reset_hook(void (*hook)());
void device_control_run_reset_hooks();

// Stepped time may run up to until_ns while holder (a command that lets time pass, such as a shell row)
// goes on; releasing ends the hold. On the simulated CPU.
void device_control_hold_time(const void* holder, uint64_t until_ns);
void device_control_release_time(const void* holder);

// True for a command line taken at once, even while a run or a shell of another client goes on: the rows
// that only read (snap, console, time, power, audio save) and those that end runs (stop, quit). Any thread.
bool device_control_at_once(const char* line, size_t length);

// Whether a command line is one that ends runs: stop (the runs in progress) or quit (the device). Any thread.
enum class DeviceControlEndsRuns { No, Stop, Quit };
DeviceControlEndsRuns device_control_ends_runs(const char* line, size_t length);

// The client that waits for the answer given to context went away: a run it asked for ends. On the
// simulated CPU.
void device_control_client_gone(const void* context);

// Complete console lines so far (only grows): run-until looks at the lines from a client's previous
// answer on (control_socket_console_mark). Any thread.
uint64_t device_control_console_mark();

// Puts the console watcher between USART6 and standard output.
void device_control_watch_console();
// Text a host-side program of the device (the update stage model) prints on the console, seen by the
// watcher as bytes from USART6 are. On the simulated CPU.
void device_control_console_print(const std::string& text);

// Reads and checks the whole script; false with "line N: why" (or why the file cannot be read).
bool device_control_load_script(const std::string& path, std::string* error);
// Sets up an alarm per line of the loaded script: before the scheduler starts.
void device_control_start_script();
