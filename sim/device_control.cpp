/*
 * Lets control commands move simulated time, watch the console and stop the device, and replays
 * timed scripts through the same commands. A run that has to wait sits in g_runs until its alarm,
 * a matching console line, a stop or its client's departure ends it; it then moves to g_ended and
 * is answered from a later host call, which frees it. Console bytes pass through console_sink,
 * which forwards them, keeps recent lines and checks the waiting run-until commands. Lines are
 * numbered, and marks made of those numbers decide which lines a client's next run-until looks at.
 */
#include "device_control.h"

#include "control_socket.h"

#include "chip_host.h"
#include "host_control.h"
#include "rtos.h"
#include "rtos_host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Empty until device_control_set_stops fills it, so that call must come before a quit or reset
// command can run.
DeviceControlStops g_stops;

// Gives six decimals, cut off rather than rounded. The microseconds are padded with zeros on the
// left, so 58000005999 ns becomes "58.000005" and not "58.5".
std::string seconds_text(uint64_t ns) {
    std::string micro = std::to_string((ns % 1000000000u) / 1000u);
    return std::to_string(ns / 1000000000u) + "." + std::string(6 - micro.size(), '0') + micro;
}

// ---- time: runs move it ----

// A run in progress: it ends at its target, or (run-until) when a console line holds its text.
struct Run {
    // Held from host_control_defer until answer_run gives the answer; its context also tells which
    // client the run belongs to.
    HostControlDeferred* answer;
    uint64_t target_ns;
    // The alarm's context is this Run, so whoever ends the run early must cancel it before
    // answer_run deletes the Run.
    uint32_t alarm;
    bool until;
    std::string text;
    // Still empty when the run ends without a match, which is how answer_run chooses between the
    // line and the error.
    std::string matched;
    uint64_t end_mark = 0;  // the console lines that were the run's
};

// Together with g_ended this list owns the runs: end_run moves a run across, and answer_run
// deletes it.
std::list<Run*> g_runs;
std::list<Run*> g_ended;                  // over, the answer not given yet
std::map<const void*, uint64_t> g_holds;  // device_control_hold_time

// Atomic because device_control_console_mark reads it from any thread while the console watcher
// raises it.
std::atomic<uint64_t> g_line_count{0};  // complete console lines so far
// While a run's answer is given: the console mark its client's next run-until starts from.
const uint64_t* g_answer_mark = nullptr;

// Stepped time may move up to the furthest target of the runs and holds in progress, and no further.
void set_step_limit() {
    if (rtos_host_get_time_mode() != RtosHostTimeStepped) return;
    // Starts from the present, so with no run and no hold stepped time stands still. Runs to 5 s
    // and 8 s with a hold to 6 s give a limit of 8 s.
    uint64_t limit = rtos_host_time_ns();
    for (const Run* run : g_runs) limit = std::max(limit, run->target_ns);
    for (const auto& [holder, until] : g_holds) limit = std::max(limit, until);
    rtos_host_step_limit_set(limit);
}

// Answers come as host calls, so that in stepped time they go out only once the CPU pauses.
void answer_run(void* context) {
    Run* run = static_cast<Run*>(context);
    // Points into the run, so it must be cleared before the run is deleted below.
    g_answer_mark = &run->end_mark;  // lines printed after the run ended are for the next command
    std::string now = seconds_text(rtos_host_time_ns()) + " s";
    if (!run->until) {
        host_control_deferred_ok(run->answer, now.c_str());
    } else if (!run->matched.empty()) {
        host_control_deferred_ok(run->answer, (now + ": " + run->matched).c_str());
    } else {
        host_control_deferred_error(run->answer,
                                    ("run-until: no console line held \"" + run->text + "\" by " + now).c_str());
    }
    g_answer_mark = nullptr;
    g_ended.remove(run);
    delete run;
}

// end_mark: the console lines up to it were the run's.
void end_run(Run* run, uint64_t end_mark) {
    // The alarm is not touched here: callers cancel it first, unless it is the alarm that brought
    // them here.
    run->end_mark = end_mark;
    g_runs.remove(run);
    // The run stops counting for the step limit at once, but stays reachable here in case a reset
    // comes before its answer call.
    g_ended.push_back(run);
    set_step_limit();
    rtos_host_call(answer_run, run);
}

// A line still being printed is not in g_line_count yet, so it is left for the client's next
// run-until.
void run_reached_target(void* context) { end_run(static_cast<Run*>(context), g_line_count); }

bool match_kept_lines(Run* run, uint64_t since);

void start_run(HostControlCall* call, double seconds, bool until, const std::string& text) {
    // The call is deferred first, because the client's console mark is looked up through the
    // deferred answer's context.
    Run* run = new Run{host_control_defer(call), 0, 0, until, text, {}};
    // 0.25 s becomes 250000000 ns; at kMaxRunSeconds the product is 1e15, well inside 64 bits.
    run->target_ns = rtos_host_time_ns() + static_cast<uint64_t>(std::llround(seconds * 1e9));
    // Text that is already on the console is answered with no alarm and no higher step limit, so
    // no simulated time has to pass for it.
    if (until && match_kept_lines(run, control_socket_console_mark(host_control_deferred_context(run->answer)))) {
        g_ended.push_back(run);
        rtos_host_call(answer_run, run);
        return;
    }
    run->alarm = rtos_host_alarm_add(run->target_ns, run_reached_target, run);
    g_runs.push_back(run);
    set_step_limit();
}

// Ends every run in progress at the current time; how many there were.
size_t end_runs(const void* context) {
    size_t ended = 0;
    // Walks a copy, since end_run takes the run out of g_runs.
    for (Run* run : std::vector<Run*>(g_runs.begin(), g_runs.end())) {
        if (context && host_control_deferred_context(run->answer) != context) continue;
        rtos_host_alarm_cancel(run->alarm);
        end_run(run, g_line_count);
        ended++;
    }
    return ended;
}

void stop_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    std::string now = seconds_text(rtos_host_time_ns()) + " s";
    // Null stands for the runs of all clients, not just the caller's.
    if (end_runs(nullptr) == 0) {
        host_control_error(call, ("stop: no run in progress at " + now).c_str());
        return;
    }
    host_control_ok(call, now.c_str());
}

constexpr double kMaxRunSeconds = 1e6;

void run_command(HostControlCall* call) {
    double seconds;
    if (!host_control_read_number(call, 0, 0, kMaxRunSeconds, &seconds)) return;
    // SECONDS is read before this test, so a call that only checks still finds a bad number but
    // starts no run.
    if (host_control_checking(call)) return;
    start_run(call, seconds, false, {});
}

void run_until_command(HostControlCall* call) {
    double seconds;
    if (!host_control_read_number(call, 0, 0, kMaxRunSeconds, &seconds)) return;
    if (host_control_checking(call)) return;
    start_run(call, seconds, true, host_control_argument(call, 1));
}

void time_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    std::string text = seconds_text(rtos_host_time_ns()) + " s, tick " + std::to_string(rtos_tick_count_from_isr());
    host_control_ok(call, text.c_str());
}

// ---- the console ----

constexpr size_t kKeptLines = 200;
// Bytes past this length are dropped from the kept text, so words further along such a line cannot
// end a run-until.
constexpr size_t kMaxLine = 4096;

std::deque<std::string> g_lines;  // complete lines, oldest first (the last is number g_line_count - 1)
std::string g_line;               // the line being printed
// Lasts between calls of console_sink, so a sequence split over two chunks of bytes is still left
// out.
enum class Escape { None, Start, Sequence } g_escape = Escape::None;

// Called at a newline and at the end of each chunk, so a prompt without a newline can end a run
// too. With 57 complete lines the one being printed will be number 57, and a match ends the run
// with mark 58.
void check_runs_until() {
    for (Run* run : std::vector<Run*>(g_runs.begin(), g_runs.end())) {
        if (run->until && g_line.find(run->text) != std::string::npos) {
            rtos_host_alarm_cancel(run->alarm);
            run->matched = g_line;
            end_run(run, g_line_count + 1);  // the line being printed is the run's
        }
    }
}

// A run-until starts with the lines printed since its client's previous answer (the first that holds
// the text), and the line being printed.
bool match_kept_lines(Run* run, uint64_t since) {
    // The number of the oldest kept line. After 250 lines with 200 kept it is 50; with since at
    // 248 only entries 198 and 199 are searched, and a match in entry 198 sets the mark to 249.
    uint64_t first = g_line_count - g_lines.size();
    for (size_t i = 0; i < g_lines.size(); i++) {
        if (first + i >= since && g_lines[i].find(run->text) != std::string::npos) {
            run->matched = g_lines[i];
            run->end_mark = first + i + 1;
            return true;
        }
    }
    if (!g_line.empty() && g_line.find(run->text) != std::string::npos) {
        run->matched = g_line;
        run->end_mark = g_line_count + 1;
        return true;
    }
    return false;
}

// Colour codes (escape sequences) and other control bytes stay out of the kept text.
void console_sink(const uint8_t* data, size_t size, void* context) {
    // Standard output gets the bytes unchanged; the filtering below shapes only the kept text.
    chip_serial_host_stdout_sink(data, size, context);
    for (size_t i = 0; i < size; i++) {
        char c = static_cast<char>(data[i]);
        if (g_escape == Escape::Start) {
            g_escape = c == '[' ? Escape::Sequence : Escape::None;
        } else if (g_escape == Escape::Sequence) {
            // A byte from 0x40 to 0x7E closes the sequence: in ESC [ 3 1 m the digits lie below
            // that range and the m ends it.
            if (c >= 0x40 && c <= 0x7E) g_escape = Escape::None;
        } else if (c == 0x1B) {
            g_escape = Escape::Start;
        } else if (c == '\n') {
            // Must come before the line moves to g_lines, because the check reads g_line and
            // numbers it from the count not yet raised.
            check_runs_until();
            g_lines.push_back(std::move(g_line));
            g_line.clear();
            g_line_count++;
            if (g_lines.size() > kKeptLines) g_lines.pop_front();
        } else if ((static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) || c == '\t') {
            // Bytes from 0x80 up get here as well, so UTF-8 text is kept.
            if (g_line.size() < kMaxLine) g_line += c;
        }
    }
    check_runs_until();
}

void console_command(HostControlCall* call) {
    int64_t count = 20;
    if (host_control_argument_count(call) == 1 && !host_control_read_integer(call, 0, 1, kKeptLines, &count)) return;
    if (host_control_checking(call)) return;
    std::vector<const std::string*> lines;
    for (const std::string& line : g_lines) lines.push_back(&line);
    if (!g_line.empty()) lines.push_back(&g_line);
    // The unfinished line counts as one of the N: 30 complete lines and one unfinished make 31, so
    // the default of 20 starts at entry 11.
    size_t first = lines.size() > static_cast<size_t>(count) ? lines.size() - static_cast<size_t>(count) : 0;
    for (size_t i = first; i < lines.size(); i++) host_control_line(call, lines[i]->c_str());
    host_control_ok(call, (std::to_string(lines.size() - first) + " lines").c_str());
}

// ---- the rest ----

void help_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    for (size_t i = 0; i < host_control_row_count(); i++) {
        const HostControlRow* row = host_control_row(i);
        std::string text = row->name;
        if (row->arguments && *row->arguments) text += std::string(" ") + row->arguments;
        text += std::string(": ") + row->summary;
        host_control_line(call, text.c_str());
    }
    host_control_ok(call, nullptr);
}

void quit_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    // Answered first, because the stop function does not return; reset_command keeps the same
    // order.
    host_control_ok(call, nullptr);
    g_stops.quit();
}

void reset_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    host_control_ok(call, nullptr);
    g_stops.reset();
}

// The two numbers in a row are the least and the most arguments. run-until takes exactly two,
// because its TEXT is one argument, spaces included.
HOST_CONTROL_ROWS(g_device_rows, {"help", "", "list the commands", 0, 0, 0, help_command},
                  {"time", "", "the simulated time in seconds and the kernel's tick count", 0, 0, 0, time_command},
                  {"run", "SECONDS", "let SECONDS of simulated time pass (stepped time moves only here)", 1, 1,
                   HostControlRowSessionOnly, run_command},
                  {"run-until", "SECONDS TEXT",
                   "run until a console line holds TEXT (the rest of the line), at most SECONDS", 2, 2,
                   HostControlRowSessionOnly | HostControlRowRestOfLine, run_until_command},
                  {"console", "[N]", "the last N console lines (default 20, at most 200), without colour codes", 0, 1,
                   0, console_command},
                  {"reset", "",
                   "reset the chip: the firmware restarts; the state folder and the world outside the chip (switch, "
                   "light, battery, USB and the computer on it, card faults, access points, names, co-processor faults) "
                   "stay",
                   0, 0,
                   HostControlRowSessionOnly, reset_command},
                  {"stop", "", "end the runs in progress now (they answer with the time reached)", 0, 0,
                   HostControlRowSessionOnly, stop_command},
                  {"quit", "", "stop the device cleanly (exit status 0)", 0, 0, 0, quit_command});

// ---- scripts ----

struct ScriptLine {
    int number;
    uint64_t at_ns;
    std::string command;
};

// The alarms hold pointers to these elements, so the vector must not change once
// device_control_start_script has run.
std::vector<ScriptLine> g_script;

void script_answer(const char* line, bool last, void* context) {
    const ScriptLine* script_line = static_cast<const ScriptLine*>(context);
    fprintf(stderr, "vantrel-device: script line %d: %s\n", script_line->number, line);
    (void)last;
}

void run_script_line(void* context) {
    const ScriptLine* line = static_cast<const ScriptLine*>(context);
    host_control_execute(line->command.data(), line->command.size(), HostControlRun, script_answer,
                         const_cast<ScriptLine*>(line));
}

struct CheckResult {
    bool ok = true;
    std::string why;
};

void check_answer(const char* line, bool last, void* context) {
    CheckResult* result = static_cast<CheckResult*>(context);
    // Only the last line of an answer gives the verdict. The 7 characters skipped are "error: ",
    // which leaves the bare reason.
    if (last && std::string(line).rfind("error: ", 0) == 0) {
        result->ok = false;
        result->why = line + 7;
    }
}

// The character filter keeps out "inf" and "nan", which from_chars would take. "1.5.2" is refused
// because reading stops after 1.5, short of the end, and "1e999" because it is out of range.
bool parse_seconds(const std::string& text, double* value) {
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
    auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && std::isfinite(*value);
}

}  // namespace

void device_control_set_stops(const DeviceControlStops& stops) { g_stops = stops; }

namespace {
std::vector<void (*)()>& reset_hooks() {
    // A local static is built at the first call, so hooks can register in whatever order the
    // files' static constructors run.
    static std::vector<void (*)()> hooks;  // filled by static constructors of other files
    return hooks;
}
}  // namespace

void device_control_add_reset_hook(void (*hook)()) { reset_hooks().push_back(hook); }

namespace {
// A run that ended before a reset (a run-until that matched a line the update stage printed just before
// it resets the chip) is answered now, with its line: the restarted image never printed that line. Its
// pending answer call goes with this image.
void answer_ended_runs() {
    // Walks a copy, since answer_run removes each run from g_ended and deletes it.
    for (Run* run : std::vector<Run*>(g_ended.begin(), g_ended.end())) answer_run(run);
}
const bool g_answers_ended_runs_at_reset = (device_control_add_reset_hook(answer_ended_runs), true);
}  // namespace

void device_control_run_reset_hooks() {
    for (void (*hook)() : reset_hooks()) hook();
}

void device_control_hold_time(const void* holder, uint64_t until_ns) {
    // A second hold by the same holder replaces its first one, even with an earlier time.
    g_holds[holder] = until_ns;
    set_step_limit();
}

void device_control_release_time(const void* holder) {
    g_holds.erase(holder);
    set_step_limit();
}

bool device_control_at_once(const char* line, size_t length) {
    // The choice rests on the row that was found, not on the raw line, so arguments play no part
    // in it.
    const HostControlRow* row = host_control_find_row(line, length);
    if (!row) return false;
    std::string name = row->name;
    static const char* const kAtOnce[] = {"console", "time", "power", "audio save", "stop", "quit"};
    if (name.rfind("snap ", 0) == 0) return true;  // every picture row, whatever its words
    return std::any_of(std::begin(kAtOnce), std::end(kAtOnce), [&](const char* at_once) { return name == at_once; });
}

DeviceControlEndsRuns device_control_ends_runs(const char* line, size_t length) {
    const HostControlRow* row = host_control_find_row(line, length);
    if (!row) return DeviceControlEndsRuns::No;
    std::string name = row->name;
    if (name == "stop") return DeviceControlEndsRuns::Stop;
    return name == "quit" ? DeviceControlEndsRuns::Quit : DeviceControlEndsRuns::No;
}

// A null context would end the runs of all clients, so the caller must pass the client's own.
void device_control_client_gone(const void* context) { end_runs(context); }

uint64_t device_control_console_mark() { return g_answer_mark ? *g_answer_mark : g_line_count.load(); }

std::vector<std::pair<const void*, std::string>> device_control_runs_to_resume() {
    std::vector<std::pair<const void*, std::string>> resume;
    uint64_t now = rtos_host_time_ns();
    // Runs in g_ended are left out, as answer_ended_runs deals with them. A target of 60 s seen at
    // 2 s gives "run-until 58.000000 TEXT"; a target already reached gives 0 instead of a wrapped
    // difference.
    for (const Run* run : g_runs) {
        uint64_t left = run->target_ns > now ? run->target_ns - now : 0;
        std::string line = (run->until ? "run-until " : "run ") + seconds_text(left);
        if (run->until) line += " " + run->text;
        resume.emplace_back(host_control_deferred_context(run->answer), line);
    }
    return resume;
}

void device_control_watch_console() { chip_serial_host_set_sink(6, console_sink, nullptr); }

void device_control_console_print(const std::string& text) {
    console_sink(reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr);
}

bool device_control_load_script(const std::string& path, std::string* error) {
    // Cleared so that an open that fails without setting errno is reported as EIO and not as some
    // older error.
    errno = 0;
    std::ifstream in(path);
    if (!in) {
        *error = path + ": " + strerror(errno ? errno : EIO);
        return false;
    }
    std::string text;
    uint64_t last_ns = 0;
    for (int number = 1; std::getline(in, text); number++) {
        auto fail = [&](const std::string& why) {
            *error = path + " line " + std::to_string(number) + ": " + why;
            // A refused script leaves no lines behind that could be started.
            g_script.clear();
            return false;
        };
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (std::any_of(text.begin(), text.end(), [](char c) {
                unsigned char u = static_cast<unsigned char>(c);
                return (u < 0x20 && c != '\t') || u == 0x7F;
            })) {
            return fail("the line holds control bytes");  // a NUL would cut the line short anywhere else
        }
        // In "1.5 lux 300" the time is characters 0 to 2 and the command starts at 4. Skipped
        // lines still count in number, so messages match the file.
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos || text[start] == '#') continue;
        size_t end = text.find_first_of(" \t", start);
        std::string at = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t command = end == std::string::npos ? std::string::npos : text.find_first_not_of(" \t", end);
        double seconds;
        if (!parse_seconds(at, &seconds) || seconds < 0 || seconds > 1e9) {
            return fail("a line starts with its time in seconds (0 or more), not " + at);
        }
        if (command == std::string::npos) return fail("a command follows the time");
        // The limit of 1e9 s makes at most 1e18 ns, which fits in 64 bits. Equal times are
        // allowed; only a step back is refused.
        uint64_t at_ns = static_cast<uint64_t>(std::llround(seconds * 1e9));
        if (at_ns < last_ns) return fail(at + " s is before the line above");
        last_ns = at_ns;
        ScriptLine line{number, at_ns, text.substr(command)};
        CheckResult result;
        // A trial in checking mode: the handlers above return at host_control_checking, and
        // check_answer turns a refusal into result.
        host_control_execute(line.command.data(), line.command.size(), HostControlCheckScript, check_answer, &result);
        if (!result.ok) return fail(result.why);
        g_script.push_back(std::move(line));
    }
    // getline ends the loop at the end of the file and on a read error alike; this tells them
    // apart.
    if (in.bad()) {
        *error = path + ": " + strerror(errno ? errno : EIO);
        g_script.clear();
        return false;
    }
    return true;
}

void device_control_start_script() {
    for (const ScriptLine& line : g_script) {
        rtos_host_alarm_add(line.at_ns, run_script_line, const_cast<ScriptLine*>(&line));
    }
}
