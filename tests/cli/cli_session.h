// Shell sessions over pipes in virtual time: the core runtime as at boot, a stand-in "loader" record
// (shells open it around every command), and a client on the far side of each session's pipe.
//
//   cli_session::run([] {
//       cli_session::Session s(registry);          // a started shell on a new pipe
//       s.type("echo hi\r");
//       std::string out = s.read_until(">: ");     // bytes as the terminal gets them
//   });
#pragma once

#include <cli_registry.h>
#include <cli_shell.h>
#include <pipe.h>

#include <functional>
#include <string>

namespace cli_session {

// Runs body in a firmware thread "Test"; the loader record exists throughout.
void run(const std::function<void()>& body);

// Prints nothing: sessions of the tests start with the bare prompt.
void quiet_motd(void* context);

class Session {
public:
    explicit Session(CliRegistry* registry, CliShellMotd motd = quiet_motd, const char* prompt = nullptr,
                     size_t capacity = 1024);
    ~Session();  // closes the client side (if still open) and waits for the shell's end
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void type(const std::string& bytes);
    // What came up to and including text (the rest is kept for the next read), or everything that
    // came within timeout_ms of simulated time.
    std::string read_until(const std::string& text, uint32_t timeout_ms = 5000);
    // Exactly size bytes, or fewer after timeout_ms.
    std::string read_exact(size_t size, uint32_t timeout_ms = 5000);
    // Everything that comes within ms of simulated time.
    std::string read_for(uint32_t ms);
    // The client goes away; the shell ends once it has handled the waiting input.
    void hang_up();
    // Waits for the shell's end (after exit, Ctrl-D or a hang-up).
    void join();

    CliShell* shell() { return shell_; }
    PipeSide* client() { return client_; }

private:
    void take_available();

    std::string pending_;
    CliShell* shell_ = nullptr;
    PipeSide* client_ = nullptr;
    bool joined_ = false;
};

}  // namespace cli_session
