// A command's handler run as a shell runs it: in a thread of its own whose standard output is a
// session pipe. while_running may type into the session; the result is what the command printed.
#pragma once

#include <kelo_string.h>
#include <kelo_thread.h>
#include <pipe.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

using CommandHandler = void (*)(PipeSide* pipe, KeloString* args, void* context);

inline std::string command_session_run(CommandHandler handler, const char* args, size_t pipe_size = 8192,
                                       const std::function<void(PipeSide*)>& while_running = {}) {
    struct Session {
        CommandHandler handler;
        PipeSide* command_side;
        KeloString* args;
    };
    PipeSideBundle pipe = pipe_alloc(pipe_size, 1);
    Session session{handler, pipe.alices_side, kelo_string_alloc_set_str(args)};
    KeloThread* thread = kelo_thread_alloc_ex(
        "command", 2048,
        [](void* context) -> int32_t {
            auto* s = static_cast<Session*>(context);
            pipe_install_as_stdio(s->command_side);
            s->handler(s->command_side, s->args, nullptr);
            fflush(stdout);
            return 0;
        },
        &session);
    kelo_thread_start(thread);
    if (while_running) while_running(pipe.bobs_side);
    kelo_thread_join(thread);
    kelo_thread_free(thread);
    std::string out;
    char buffer[256];
    while (size_t available = pipe_bytes_available(pipe.bobs_side)) {
        size_t n = pipe_receive(pipe.bobs_side, buffer, std::min(available, sizeof(buffer)));
        out.append(buffer, n);
    }
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
    kelo_string_free(session.args);
    return out;
}
