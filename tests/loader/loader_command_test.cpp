// The "loader" command's handler on a session pipe, with the loader over the fixture tables.
#include <firmware_fixture.h>
#include <kelo_kernel.h>
#include <kelo_record.h>

#include <gtest/gtest.h>

#include <string>

#include "command_session.h"
#include "loader.h"

namespace {

std::string command(const char* args) {
    return command_session_run(loader_cli_command, args, 4096);
}

constexpr const char* kUsage = "Usage:\r\nloader <cmd> <args>\r\nCmd list:\r\n"
                               "\topen <Application Name:string>\t - Open application by name\r\n"
                               "\tkill\t - Kill the current application\r\n";

// The replies are collected while the firmware runs and compared after it has ended, so one wrong
// text does not cut the sequence of starts and kills short.
TEST(LoaderCommand, AnswersEachCaseWithItsText) {
    std::string usage, unknown, no_name, no_app, killed, refused;
    firmware_fixture::run([&] {
        KeloThread* service = kelo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
        kelo_thread_set_priority(service, KeloThreadPriorityNormal);
        kelo_thread_start(service);
        Loader* loader = static_cast<Loader*>(kelo_record_open(RECORD_LOADER));
        // Empty arguments and an unknown subcommand share one answer, the whole usage text.
        usage = command("");
        unknown = command("start Clock");
        // Blanks after "open" do not count as a name.
        no_name = command("open   ");
        no_app = command("kill");
        EXPECT_EQ(loader_start(loader, "Clock", nullptr, nullptr), LoaderStatusOk);
        kelo_delay_ms(5);
        killed = command("kill");
        // Gives the loader time to finish with Clock; while it still counts as running, the next
        // start would be refused.
        kelo_delay_ms(5);
        EXPECT_EQ(loader_start(loader, "Stubborn", nullptr, nullptr), LoaderStatusOk);
        kelo_delay_ms(5);
        // Stubborn answers false to Exit, so the kill fails and the application is still there for
        // the custom signal below.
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
