// The "loader" command's handler on a session pipe, with the loader over the fixture tables.
#include <firmware_fixture.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_string.h>
#include <kelo_thread.h>
#include <pipe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "loader.h"

namespace {

struct Session {
    PipeSide* command_side;
    KeloString* args;
};

int32_t command_thread(void* context) {
    auto* session = static_cast<Session*>(context);
    pipe_install_as_stdio(session->command_side);
    loader_cli_command(session->command_side, session->args, nullptr);
    fflush(stdout);
    return 0;
}

// Runs the command in a thread of its own whose standard output is the pipe, as a shell does.
std::string command(const char* args) {
    PipeSideBundle pipe = pipe_alloc(4096, 1);
    Session session{pipe.alices_side, kelo_string_alloc_set_str(args)};
    KeloThread* thread = kelo_thread_alloc_ex("loader", 2048, command_thread, &session);
    kelo_thread_start(thread);
    kelo_thread_join(thread);
    kelo_thread_free(thread);
    std::string out;
    char buffer[256];
    while(size_t available = pipe_bytes_available(pipe.bobs_side)) {
        size_t n = pipe_receive(pipe.bobs_side, buffer, std::min(available, sizeof(buffer)));
        out.append(buffer, n);
    }
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
    kelo_string_free(session.args);
    return out;
}

constexpr const char* kUsage = "Usage:\r\nloader <cmd> <args>\r\nCmd list:\r\n"
                               "\topen <Application Name:string>\t - Open application by name\r\n"
                               "\tkill\t - Kill the current application\r\n";

TEST(LoaderCommand, AnswersEachCaseWithItsText) {
    std::string usage, unknown, no_name, no_app, killed, refused;
    firmware_fixture::run([&] {
        KeloThread* service = kelo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
        kelo_thread_set_priority(service, KeloThreadPriorityNormal);
        kelo_thread_start(service);
        Loader* loader = static_cast<Loader*>(kelo_record_open(RECORD_LOADER));
        usage = command("");
        unknown = command("start Clock");
        no_name = command("open   ");
        no_app = command("kill");
        EXPECT_EQ(loader_start(loader, "Clock", nullptr, nullptr), LoaderStatusOk);
        kelo_delay_ms(5);
        killed = command("kill");
        kelo_delay_ms(5);
        EXPECT_EQ(loader_start(loader, "Stubborn", nullptr, nullptr), LoaderStatusOk);
        kelo_delay_ms(5);
        refused = command("kill");
        loader_send_signal(loader, KeloSignalCustom, nullptr); // the fixture ends itself
        kelo_delay_ms(5);
    });
    EXPECT_EQ(usage, kUsage);
    EXPECT_EQ(unknown, kUsage);
    EXPECT_EQ(no_name, "No application provided\r\n");
    EXPECT_EQ(no_app, "No app running\r\n");
    EXPECT_EQ(killed, "App stopped successfully\r\n");
    EXPECT_EQ(refused, "Failed to stop: update app to support signals\r\n");
}

} // namespace
