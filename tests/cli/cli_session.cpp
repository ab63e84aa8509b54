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
    cli_shell_free_pipe_on_exit(shell_);
    cli_shell_start(shell_);
}

Session::~Session() {
    hang_up();
    join();
}

void Session::type(const std::string& bytes) { pipe_send(client_, bytes.data(), bytes.size()); }

std::string Session::read_until(const std::string& text, uint32_t timeout_ms) {
    std::string out;
    uint32_t start = kelo_get_tick();
    while (out.find(text) == std::string::npos && kelo_get_tick() - start < timeout_ms) {
        size_t available = pipe_bytes_available(client_);
        if (available == 0) {
            kelo_delay_ms(1);
            continue;
        }
        std::vector<char> buffer(available);
        pipe_receive(client_, buffer.data(), available);
        out.append(buffer.data(), available);
    }
    return out;
}

std::string Session::read_for(uint32_t ms) {
    std::string out;
    uint32_t start = kelo_get_tick();
    while (kelo_get_tick() - start < ms) {
        size_t available = pipe_bytes_available(client_);
        if (available == 0) {
            kelo_delay_ms(1);
            continue;
        }
        std::vector<char> buffer(available);
        pipe_receive(client_, buffer.data(), available);
        out.append(buffer.data(), available);
    }
    return out;
}

void Session::hang_up() {
    if (client_) pipe_free(client_);
    client_ = nullptr;
}

void Session::join() {
    if (joined_) return;
    cli_shell_join(shell_);
    cli_shell_free(shell_);
    joined_ = true;
}

}  // namespace cli_session
