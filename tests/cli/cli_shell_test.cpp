// Whole shell sessions over a pipe in virtual time: typed keys in, the exact terminal bytes out.
#include <cli.h>
#include <cli_shell.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli_session.h"

namespace {

// Runs one shell session against a registry that holds a single command and compares each stretch
// of terminal output whole, with echo, colour codes and prompt. The callback puts its arguments
// between angle brackets, so spaces kept at either end show up in the comparison.
void say(PipeSide*, KeloString* args, void*) { printf("said <%s>\r\n", kelo_string_get_cstr(args)); }

TEST(CliShell, RunsACommandInItsOwnThreadOverThePipe) {
    cli_session::run([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "say", CliCommandFlagDefault, say, nullptr);
        {
            cli_session::Session s(registry);
            EXPECT_EQ(s.read_until(">: "), "\r\n>: ");
            s.type("say  a b\r");
            // One space separates the name from its arguments and the second belongs to them,
            // hence `< a b>`.
            EXPECT_EQ(s.read_until("\r\n>: "), "say  a b\r\nsaid < a b>\r\n\r\n>: ");
            s.type("nope x\r");
            EXPECT_EQ(s.read_until("\r\n>: "),
                      "nope x\r\n\x1b[31mcould not find command `nope`, try `help`\x1b[0m\r\n>: ");
            s.type("exit\r");
            EXPECT_EQ(s.read_until("never", 200), "exit\r\n");
            s.join();
        }
        cli_registry_free(registry);
    });
}

}  // namespace
