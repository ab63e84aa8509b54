// The shell rows of the control table: `shell LINE` and `shell-for SECONDS LINE` run LINE in a shell of
// the device's main command registry ("cli"), on a new pipe pair, and answer with what the command
// printed (one result line per line, colour codes removed).
//
// A row's handler runs in handler mode, where no thread can be made or waited for, so one firmware
// thread ("ControlShell") drives the shells, one command at a time in the order the rows came: it types
// the line, reads the pipe until the prompt comes back (`shell`, at most 30 s) or the seconds are over
// (`shell-for`), then types Ctrl-C and waits a little more for the prompt. Its waits run on the
// device's clock, so real, virtual and stepped time all work; in stepped time the row holds time
// running up to its end, and the device pauses again as soon as the answer is known.
//
// A command that opens a shell of its own ("matter") leaves the session at that shell's prompt
// ("\r\nNAME>: " ending the output, then quiet): the session is kept, and the next shell rows are typed
// into that shell, each answer starting with what it printed meanwhile (its notifications), until the
// session is back at the device's prompt (the shell's "exit").
//
// A command that outlives its Ctrl-C is left as a dropped port-23 client leaves it: its pipe broken,
// which ends every command as Ctrl-C would. The next row waits for that session to end, then opens a
// new one.
#include "device_control.h"
#include "host_control.h"
#include "rtos.h"
#include "rtos_host.h"

#include <cli_registry.h>
#include <cli_shell.h>
#include <kelo_kernel.h>
#include <kelo_message_queue.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <pipe.h>

#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kShellMs = 30000;       // `shell`: the longest wait for the prompt
constexpr uint32_t kAfterCtrlCMs = 5000;   // for the prompt after Ctrl-C
constexpr uint32_t kFirstPromptMs = 5000;  // for a new shell's first prompt
constexpr uint32_t kPollMs = 5;            // the pipe is looked at this often while nothing comes
constexpr size_t kPipeBytes = 8192;        // each direction of the session's pipe
constexpr size_t kMaxOutput = 1u << 20;    // of a command's output kept for the answer
constexpr uint32_t kQueuedShells = 16;     // rows waiting for the thread
constexpr double kMaxShellForSeconds = 86400;
constexpr const char* kPrompt = "control";  // a prompt of its own, so its return is not mistaken
constexpr const char* kPromptText = "control>: ";
constexpr uint32_t kQuietMs = 100;  // a shell's prompt ends the output for this long

struct ShellJob {
    HostControlDeferred* answer;
    std::string line;
    uint32_t ms;       // before Ctrl-C
    bool for_time;     // shell-for: the command is expected to run the whole time
    std::string keys;  // shell-answer: typed right after the line, for the command to read
    // The outcome, filled in by the thread.
    std::vector<std::string> lines;
    bool ok = true;
    std::string result;
};

KeloMessageQueue* g_queue = nullptr;
KeloThread* g_thread = nullptr;
std::set<ShellJob*> g_unanswered;  // on the simulated CPU

// ---- reading the session ----

// Plain text of what the terminal got: escape sequences (colours, cursor moves) and control bytes out.
std::vector<std::string> output_lines(const std::string& bytes) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1B) {
            if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
                i += 2;
                while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) i++;
            } else {
                i++;
            }
        } else if (c == '\n') {
            lines.emplace_back();
        } else if (c >= 0x20 ? c != 0x7F : c == '\t') {
            lines.back() += static_cast<char>(c);
        }
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    size_t first = 0;
    while (first < lines.size() && lines[first].empty()) first++;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    return lines;
}

class Reader {
public:
    explicit Reader(PipeSide* pipe) : pipe_(pipe) {}

    // Reads until text has come (true; what came before it is kept) or the tick deadline passes.
    bool until(const std::string& text, uint32_t deadline) {
        for (;;) {
            if (found(text)) return true;
            if (static_cast<int32_t>(kelo_get_tick() - deadline) >= 0) return false;
            if (!take()) kelo_delay_ms(kPollMs);
        }
    }

    // Reads until the device's prompt (true), or the prompt of the shell named nested (false, nested
    // unchanged), or, with no nested name, the prompt of any other shell that ends the output and stays
    // quiet (false, its name in nested); "" in nested and false after the deadline.
    bool until_prompt(std::string* nested, uint32_t deadline) {
        const std::string control = std::string("\r\n") + kPromptText;
        const std::string own = nested->empty() ? std::string() : "\r\n" + *nested + ">: ";
        uint32_t quiet_since = kelo_get_tick();
        std::string wanted = *nested;
        for (;;) {
            if (found(control)) return true;
            if (!own.empty() && found(own)) return false;
            std::string name = tail_prompt();
            if (own.empty() && !name.empty() && kelo_get_tick() - quiet_since >= kelo_ms_to_ticks(kQuietMs)) {
                kept_ += got_.substr(0, got_.size() - name.size() - 5);
                got_.clear();
                searched_.clear();
                *nested = name;
                return false;
            }
            if (static_cast<int32_t>(kelo_get_tick() - deadline) >= 0) {
                *nested = "";
                return false;
            }
            if (take()) {
                quiet_since = kelo_get_tick();
            } else {
                kelo_delay_ms(kPollMs);
            }
        }
    }

    // Reads what the pipe holds now.
    void drain() {
        while (take()) {
        }
    }

    // What came before the texts waited for; forgets it.
    std::string take_kept() {
        std::string out;
        out.swap(kept_);
        return out;
    }
    // And what came after the last one.
    std::string take_all() {
        std::string out = take_kept() + got_;
        got_.clear();
        searched_.clear();
        return out;
    }
    bool cut() const { return cut_; }

private:
    // Each text waited for has its own mark of how far it was looked for.
    bool found(const std::string& text) {
        size_t& searched = searched_[text];
        size_t at = got_.find(text, searched);
        if (at != std::string::npos) {
            kept_ += got_.substr(0, at);
            got_.erase(0, at + text.size());
            searched_.clear();
            return true;
        }
        searched = got_.size() >= text.size() ? got_.size() - text.size() + 1 : 0;
        return false;
    }

    // NAME when what came ends with "\r\nNAME>: " (NAME of letters, digits and '_').
    std::string tail_prompt() const {
        static constexpr std::string_view kEnd = ">: ";
        if (got_.size() < kEnd.size() + 3 || got_.compare(got_.size() - kEnd.size(), kEnd.size(), kEnd) != 0) return {};
        size_t name_end = got_.size() - kEnd.size();
        size_t start = got_.rfind("\r\n", name_end);
        if (start == std::string::npos || start + 2 >= name_end) return {};
        std::string name = got_.substr(start + 2, name_end - start - 2);
        for (char c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return {};
        }
        return name == kPrompt ? std::string() : name;
    }

    bool take() {
        size_t available = pipe_bytes_available(pipe_);
        if (available == 0) return false;
        std::string chunk(available, '\0');
        chunk.resize(pipe_receive(pipe_, chunk.data(), available));
        size_t room = kMaxOutput > kept_.size() + got_.size() ? kMaxOutput - kept_.size() - got_.size() : 0;
        if (chunk.size() > room) {
            // What a command prints past the limit is read (the command does not block) but not kept;
            // the tail is kept so the prompt can still be found.
            cut_ = true;
            size_t tail = std::string(kPromptText).size() + 2;
            if (got_.size() > tail) got_.erase(0, got_.size() - tail);
            searched_.clear();
            chunk.erase(0, chunk.size() > tail ? chunk.size() - tail : 0);
        }
        got_ += chunk;
        return true;
    }

    PipeSide* pipe_;
    std::string kept_;
    std::string got_;
    std::map<std::string, size_t> searched_;
    bool cut_ = false;
};

void quiet_motd(void*) {}

uint32_t ticks_from_now(uint32_t ms) { return kelo_get_tick() + kelo_ms_to_ticks(ms); }

// A session: the device's shell on a pipe, and the shell of a command it is in ("" for none).
struct Session {
    PipeSideBundle pipes;
    CliShell* shell;
    Reader reader;
    std::string nested;
};

Session* g_session = nullptr;  // kept inside a command's shell between rows
Session* g_dropped = nullptr;  // its command outlived Ctrl-C; its pipe is broken

// Ends the dropped session as the end of a port-23 client's connection ends its session: the broken
// pipe ends the command (commands take it for Ctrl-C), then the shell.
void end_dropped_session() {
    if (!g_dropped) return;
    cli_shell_join(g_dropped->shell);
    cli_shell_free(g_dropped->shell);
    kelo_record_close(RECORD_CLI);
    delete g_dropped;
    g_dropped = nullptr;
}

// Runs the job's line in a new session, or in the kept one.
void run_shell(ShellJob* job) {
    Session* session = g_session;
    g_session = nullptr;
    bool at_prompt = true;
    std::vector<std::string> meanwhile;
    if (!session) {
        CliRegistry* registry = static_cast<CliRegistry*>(kelo_record_open(RECORD_CLI));
        PipeSideBundle pipes = pipe_alloc(kPipeBytes, 1);
        CliShell* shell = cli_shell_alloc(quiet_motd, nullptr, pipes.bobs_side, registry, nullptr);
        cli_shell_set_prompt(shell, kPrompt);
        cli_shell_free_pipe_on_exit(shell);
        cli_shell_start(shell);
        session = new Session{pipes, shell, Reader(pipes.alices_side), ""};
        at_prompt = session->reader.until(kPromptText, ticks_from_now(kFirstPromptMs));
        session->reader.take_kept();
    } else {
        // What the command's shell printed since the last row, without the prompt it drew again.
        const std::string prompt = session->nested + ">: ";
        session->reader.drain();
        for (std::string& line : output_lines(session->reader.take_all())) {
            while (line.rfind(prompt, 0) == 0) line.erase(0, prompt.size());
            if (!line.empty()) meanwhile.push_back(std::move(line));
        }
    }
    Reader& reader = session->reader;
    if (at_prompt) {
        // An answer typed at once waits in the pipe: the shell hands the pipe to the command at the
        // line end, so the command reads it as if a person answered its question.
        std::string typed = job->line + "\r" + job->keys;
        pipe_send(session->pipes.alices_side, typed.data(), typed.size());
        // The echo of the line ends with the line end Enter prints; the output follows it.
        at_prompt = reader.until("\r\n", ticks_from_now(kFirstPromptMs));
        reader.take_kept();
    }
    bool ctrl_c = false;
    bool at_device_prompt = false;
    if (at_prompt) {
        std::string nested = session->nested;
        at_device_prompt = reader.until_prompt(&nested, ticks_from_now(job->ms));
        if (!at_device_prompt && nested.empty()) {
            ctrl_c = true;
            pipe_send(session->pipes.alices_side, "\x03", 1);
            nested = session->nested;
            at_device_prompt = reader.until_prompt(&nested, ticks_from_now(kAfterCtrlCMs));
        }
        at_prompt = at_device_prompt || !nested.empty();
        session->nested = at_device_prompt ? std::string() : nested;
        job->lines = meanwhile;
        for (std::string& line : output_lines(at_prompt ? reader.take_kept() : reader.take_all())) {
            job->lines.push_back(std::move(line));
        }
        if (reader.cut()) job->lines.push_back("(the output is cut at 1 MiB)");
    }
    if (!at_prompt) {
        job->ok = false;
        job->result = ctrl_c ? "shell: the command did not end after Ctrl-C; the next shell row ends its session"
                             : "shell: the shell did not start";
    } else if (ctrl_c && !job->for_time) {
        job->result = "the prompt did not come back in " + std::to_string(job->ms / 1000) + " s: stopped with Ctrl-C";
    }
    if (at_prompt && !at_device_prompt) {
        if (job->result.empty()) job->result = "in the " + session->nested + " shell: the next shell rows go to it";
        g_session = session;
        return;
    }

    pipe_free(session->pipes.alices_side);  // the shell ends once it sees the pipe broken
    if (!at_prompt) {
        // Not waited for before answering: the next row waits for it.
        g_dropped = session;
        return;
    }
    cli_shell_join(session->shell);
    cli_shell_free(session->shell);
    kelo_record_close(RECORD_CLI);
    delete session;
}

// ---- answering, on the simulated CPU ----

void give_answer(void* context) {
    ShellJob* job = static_cast<ShellJob*>(context);
    if (!g_unanswered.erase(job)) return;  // answered at a reset
    for (const std::string& line : job->lines) host_control_deferred_line(job->answer, line.c_str());
    if (job->ok) {
        host_control_deferred_ok(job->answer, job->result.c_str());
    } else {
        host_control_deferred_error(job->answer, job->result.c_str());
    }
    delete job;
}

// At once: stepped time stops running for this row, then the answer goes out at the pause.
void shell_done(void* context) {
    device_control_release_time(context);
    rtos_host_call(give_answer, context);
}

int32_t shell_thread(void*) {
    for (;;) {
        ShellJob* job = nullptr;
        if (kelo_message_queue_get(g_queue, &job, KeloWaitForever) != KeloStatusOk) continue;
        if (!kelo_record_exists(RECORD_CLI)) {
            job->ok = false;
            job->result = "shell: the command line has not started yet";
            rtos_host_call_at_once(shell_done, job);
            continue;
        }
        end_dropped_session();
        run_shell(job);
        rtos_host_call_at_once(shell_done, job);
    }
    return 0;
}

// In the timer task, where threads may be made: hands the job to the shell thread.
void queue_shell(void* context, uint32_t) {
    ShellJob* job = static_cast<ShellJob*>(context);
    if (!g_queue) {
        g_queue = kelo_message_queue_alloc(kQueuedShells, sizeof(ShellJob*));
        g_thread = kelo_thread_alloc_service("ControlShell", 4096, shell_thread, nullptr);
        kelo_thread_start(g_thread);
    }
    if (kelo_message_queue_put(g_queue, &job, 0) != KeloStatusOk) {
        job->ok = false;
        job->result = "shell: " + std::to_string(kQueuedShells) + " shell commands wait already";
        rtos_host_call_at_once(shell_done, job);
    }
}

void start_shell(HostControlCall* call, uint32_t ms, bool for_time, const std::string& line,
                 const std::string& keys = {}) {
    ShellJob* job = new ShellJob{host_control_defer(call), line, ms, for_time, keys, {}, true, {}};
    g_unanswered.insert(job);
    uint64_t longest = static_cast<uint64_t>(ms) + kFirstPromptMs * 2 + kAfterCtrlCMs + 1000;
    device_control_hold_time(job, rtos_host_time_ns() + longest * 1000000u);
    bool woken = false;
    if (!rtos_timer_pend_call_from_isr(queue_shell, job, 0, &woken)) {
        job->ok = false;
        job->result = "shell: the timer task is busy; try again";
        shell_done(job);
        return;
    }
    rtos_yield_from_isr(woken);
}

// A reset ends the commands of the rows not yet answered (one that resets the device, such as an
// install): they are answered so, rather than run again in the restarted firmware. The jobs themselves
// stay with the old image's threads, which end with it.
void end_at_reset() {
    for (ShellJob* job : g_unanswered) {
        host_control_deferred_error(job->answer, "shell: the device reset during the command");
    }
    g_unanswered.clear();
}

const bool g_reset_hook_added = (device_control_add_reset_hook(end_at_reset), true);

void shell_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    start_shell(call, kShellMs, false, host_control_argument(call, 0));
}

void shell_for_command(HostControlCall* call) {
    double seconds;
    if (!host_control_read_number(call, 0, 0.001, kMaxShellForSeconds, &seconds)) return;
    if (host_control_checking(call)) return;
    start_shell(call, static_cast<uint32_t>(std::llround(seconds * 1000)), true, host_control_argument(call, 1));
}

void shell_answer_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    start_shell(call, kShellMs, false, host_control_argument(call, 1), host_control_argument(call, 0));
}

HOST_CONTROL_ROWS(g_shell_rows,
                  {"shell", "LINE",
                   "run LINE on the device's command line until its prompt returns (at most 30 s, then Ctrl-C)", 1, 1,
                   HostControlRowSessionOnly | HostControlRowRestOfLine, shell_command},
                  {"shell-for", "SECONDS LINE",
                   "run LINE on the device's command line for SECONDS (or until it ends), then Ctrl-C", 2, 2,
                   HostControlRowSessionOnly | HostControlRowRestOfLine, shell_for_command},
                  {"shell-answer", "KEYS LINE",
                   "run LINE as shell does and type KEYS right after it, the answer to a question the command asks", 2,
                   2, HostControlRowSessionOnly | HostControlRowRestOfLine, shell_answer_command});

}  // namespace
