/*
 * Drives a command shell from the far end of a pipe and collects its output as text. type() sends
 * bytes, while the reads poll the pipe into pending_ and take their share from there, so bytes
 * past a match wait for the next read. Teardown has a fixed order: hang_up() frees the client's
 * end, which lets the shell finish, and join() then waits for it and frees it.
 */
#include "cli_session.h"

#include <kelo_kernel.h>
#include <kelo_record.h>

#include <vector>

#include "firmware_fixture.h"

namespace cli_session {

namespace {
int g_loader = 0;
}

void run(const std::function<void()>& body) {
    firmware_fixture::run([&] {
        if (!kelo_record_exists("loader")) kelo_record_create("loader", &g_loader);
        body();
    });
}

void quiet_motd(void*) {}

Session::Session(CliRegistry* registry, CliShellMotd motd, const char* prompt, size_t capacity) {
    PipeSideBundle bundle = pipe_alloc(capacity, 1);
    client_ = bundle.alices_side;
    shell_ = cli_shell_alloc(motd, nullptr, bundle.bobs_side, registry, nullptr);
    if (prompt) cli_shell_set_prompt(shell_, prompt);
    // Leaves the far end of the pipe to the shell; this class frees just the client's end, in
    // hang_up().
    cli_shell_free_pipe_on_exit(shell_);
    cli_shell_start(shell_);
}

Session::~Session() {
    // Has to come first: join() would otherwise wait for a shell that is still waiting for input.
    hang_up();
    join();
}

void Session::type(const std::string& bytes) { pipe_send(client_, bytes.data(), bytes.size()); }

void Session::take_available() {
    size_t available = pipe_bytes_available(client_);
    if (available == 0) return;
    std::vector<char> buffer(available);
    pipe_receive(client_, buffer.data(), available);
    pending_.append(buffer.data(), available);
}

std::string Session::read_until(const std::string& text, uint32_t timeout_ms) {
    uint32_t start = kelo_get_tick();
    size_t searched = 0;
    for (;;) {
        size_t at = pending_.find(text, searched);
        if (at != std::string::npos) {
            std::string out = pending_.substr(0, at + text.size());
            pending_.erase(0, at + text.size());
            return out;
        }
        // A match may straddle two reads, so the last text.size() - 1 characters are searched
        // again: with 100 pending and a text of 5, the search resumes at 96.
        searched = pending_.size() >= text.size() ? pending_.size() - text.size() + 1 : 0;
        if (kelo_get_tick() - start >= timeout_ms) break;
        size_t before = pending_.size();
        take_available();
        if (pending_.size() == before) kelo_delay_ms(1);
    }
    std::string out;
    out.swap(pending_);
    return out;
}

std::string Session::read_exact(size_t size, uint32_t timeout_ms) {
    uint32_t start = kelo_get_tick();
    while (pending_.size() < size && kelo_get_tick() - start < timeout_ms) {
        size_t before = pending_.size();
        take_available();
        if (pending_.size() == before) kelo_delay_ms(1);
    }
    std::string out = pending_.substr(0, std::min(size, pending_.size()));
    pending_.erase(0, out.size());
    return out;
}

std::string Session::read_for(uint32_t ms) {
    uint32_t start = kelo_get_tick();
    while (kelo_get_tick() - start < ms) {
        size_t before = pending_.size();
        take_available();
        if (pending_.size() == before) kelo_delay_ms(1);
    }
    std::string out;
    out.swap(pending_);
    return out;
}

void Session::hang_up() {
    if (client_) pipe_free(client_);
    client_ = nullptr;
}

void Session::join() {
    // Lets the destructor follow an explicit join() without freeing the shell twice.
    if (joined_) return;
    cli_shell_join(shell_);
    cli_shell_free(shell_);
    joined_ = true;
}

}  // namespace cli_session
