// Shell sessions driven key by key: history, word jumps, the line cap, completions with their grid,
// notifications, run-once commands, pastes, the broken pipe and many sessions in a row.
#include <cli.h>
#include <cli_shell.h>
#include <cli_shell_line.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <kelo_thread.h>
#include <memmgr.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli_session.h"

namespace {

void say(PipeSide*, KeloString* args, void*) { printf("said <%s>\r\n", kelo_string_get_cstr(args)); }

// Waits for Ctrl-C or the end of the session.
void hold(PipeSide* pipe, KeloString*, void*) {
    printf("holding\r\n");
    fflush(stdout);
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) kelo_delay_ms(10);
    printf("released\r\n");
}

const std::string kPrompt = "\r\n>: ";

std::string pad(const std::string& name) { return name + std::string(30 - name.size(), ' '); }
std::string rev(const std::string& name) { return "\x1b[7m" + pad(name) + "\x1b[0m"; }

// Names of a registry in its walk order.
std::vector<std::string> walk(CliRegistry* registry, const std::string& prefix) {
    std::vector<std::string> names;
    cli_registry_lock(registry);
    CliCommandDictIterator it;
    cli_command_dict_iterator_init(&it, cli_registry_get_commands(registry));
    const KeloString* name;
    while (cli_command_dict_next(&it, &name, nullptr)) {
        if (kelo_string_start_with_str(name, prefix.c_str())) names.push_back(kelo_string_get_cstr(name));
    }
    cli_registry_unlock(registry);
    return names;
}

CliRegistry* make_registry() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "say", CliCommandFlagDefault, say, nullptr);
    cli_registry_add_command(registry, "hold", CliCommandFlagExclusive, hold, nullptr);
    return registry;
}

TEST(CliShellSession, HistoryRecallsMovesAndKeepsNineLines) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("say one\r");
            s.read_until(kPrompt);
            s.type("say two\r");
            s.read_until(kPrompt);
            s.type("\x1b[A");
            EXPECT_EQ(s.read_until("two\x1b[0K"), "\x1b[1G>: say two\x1b[0K");
            s.type("\x1b[A");
            EXPECT_EQ(s.read_until("one\x1b[0K"), "\x1b[1G>: say one\x1b[0K");
            s.type("\x1b[A");  // no older entry: nothing is drawn
            s.type("\r");
            EXPECT_EQ(s.read_until(kPrompt), "\r\nsaid <one>\r\n" + kPrompt);
            // The recalled line moved to the front.
            s.type("\x1b[A\x1b[A");
            EXPECT_EQ(s.read_until("two\x1b[0K"), "\x1b[1G>: say one\x1b[0K\x1b[1G>: say two\x1b[0K");
            // Editing a recalled line leaves the stored entry alone; Enter stores the new text.
            s.type("!\r");
            EXPECT_EQ(s.read_until(kPrompt), "!\r\nsaid <two!>\r\n" + kPrompt);
            s.type("\x1b[A\x1b[A\x1b[A");
            EXPECT_EQ(s.read_for(100), "\x1b[1G>: say two!\x1b[0K\x1b[1G>: say one\x1b[0K\x1b[1G>: say two\x1b[0K");
            s.type("\x03");
            s.read_until(kPrompt);
            // A line of spaces is not stored.
            s.type("   \r");
            EXPECT_EQ(s.read_until(kPrompt), "   " + kPrompt);

            for (int i = 1; i <= 12; i++) {
                s.type("say l" + std::to_string(i) + "\r");
                s.read_until(kPrompt);
            }
            std::string recalled;
            for (int i = 0; i < 10; i++) s.type("\x1b[A");
            recalled = s.read_for(200);
            EXPECT_NE(recalled.find("say l4\x1b[0K"), std::string::npos);
            EXPECT_EQ(recalled.find("say l3\x1b[0K"), std::string::npos);
            EXPECT_TRUE(recalled.size() >= 6 && recalled.substr(recalled.size() - 6) == "l4\x1b[0K");
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, EditingKeysDrawExactly) {
    struct Case {
        std::string keys;
        std::string output;  // after the first prompt
    };
    const std::vector<Case> cases = {
        {"\x7f", "\a"},                                                        // Backspace at the start: the bell
        {"ab\x1b[Dx", "ab\x1b[1D\x1b[4hx\x1b[4l"},                             // insert in the middle
        {"abc\x1b[D\x1b[D\x08", "abc\x1b[1D\x1b[1D\x1b[1Dbc\x1b[0K\x1b[2D"},   // delete in the middle
        {"help\x1b[1;5D\x1b[1;5D", "help\x1b[4G\x1b[4G"},                      // a word jump, then nothing more
        {"ab cd\x17\x17", "ab cd\x1b[7G\x1b[0K\x1b[7G\x1b[6G\x1b[0K\x1b[6G"},  // Ctrl-W twice
        {"ab\x1b[H\x1b[F", "ab\x1b[4G\x1b[6G"},                                // Home, End
        {"ab\x1b[1;2D", "ab\x1b[1D"},                                          // Shift+Left moves like Left
        {"ab\x0c", "ab\x1b[2J\x1b[3J\x1b[1;1H>: ab\x1b[6G"},                   // Ctrl-L
        {"ab\x03", "ab^C" + kPrompt},                                          // Ctrl-C
    };
    cli_session::run([&] {
        CliRegistry* registry = make_registry();
        for (const Case& c : cases) {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type(c.keys);
            EXPECT_EQ(s.read_for(100), c.output) << "keys: " << c.keys;
        }
        // Two Ctrl-W after "say ab cd" leave "say ab".
        {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("say ab cd\x17\x17\r");
            EXPECT_NE(s.read_until(kPrompt).find("said <ab>"), std::string::npos);
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, LineIsCappedAndRingsPastTheCap) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        {
            cli_session::Session s(registry, cli_session::quiet_motd, nullptr, 4096);
            s.read_until(">: ");
            std::string line = "say " + std::string(CLI_SHELL_LINE_MAX - 4, 'x');
            s.type(line + "yz");
            std::string echoed = s.read_for(200);
            EXPECT_EQ(echoed, line + "\a\a");
            s.type("\r");
            EXPECT_EQ(s.read_until(kPrompt),
                      "\r\nsaid <" + std::string(CLI_SHELL_LINE_MAX - 4, 'x') + ">\r\n" + kPrompt);
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, CompletionGridMovesAndPicks) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        for (const char* name : {"st_a", "st_bb", "st_ccc", "st_d", "st_e"}) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault, say, nullptr);
        }
        std::vector<std::string> v = walk(registry, "st");
        ASSERT_EQ(v.size(), 5u);
        {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("st");
            s.read_for(50);
            s.type("\t");
            EXPECT_EQ(s.read_for(50), "\n\r" + rev(v[0]) + pad(v[1]) + pad(v[2]) + "\r\n" + pad(v[3]) + pad(v[4]) +
                                          "\x1b[0J\x1b[2A\x1b[6G");
            // Tab again moves right: item 0 redrawn plain, item 1 reversed.
            s.type("\t");
            EXPECT_EQ(s.read_for(50), "\n\r\x1b[1G" + pad(v[0]) + "\x1b[1G\x1b[31G" + rev(v[1]) + "\x1b[1A\x1b[6G");
            s.type("\x1b[C\x1b[C\x1b[C");  // to item 4 (row 1, column 1)
            s.read_for(50);
            s.type("\x1b[B");  // Down past column 1's bottom: top of column 2
            EXPECT_EQ(s.read_for(50),
                      "\n\r\x1b[1B\x1b[31G" + pad(v[4]) + "\x1b[1A\x1b[1G\x1b[61G" + rev(v[2]) + "\x1b[1A\x1b[6G");
            s.type("\x1b[D\x1b[D");  // to item 0
            s.read_for(50);
            s.type("\x1b[A");  // Up from the top of column 0: bottom of column 2, which has one item
            EXPECT_EQ(s.read_for(50), "\n\r\x1b[1G" + pad(v[0]) + "\x1b[1G\x1b[61G" + rev(v[2]) + "\x1b[1A\x1b[6G");
            // Enter puts the name on the line and closes without running it.
            s.type("\r");
            size_t end = 3 + v[2].size() + 1;
            EXPECT_EQ(s.read_for(50), "\x1b[4G" + v[2] + "\x1b[0K\x1b[" + std::to_string(end) + "G\x1b[0J\x1b[" +
                                          std::to_string(end) + "G");
            s.type(" x\r");
            EXPECT_EQ(s.read_until(kPrompt), " x\r\nsaid <x>\r\n" + kPrompt);
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, CompletionSingleNoneAndArguments) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("sa");
            s.read_for(50);
            s.type("\t");  // one match: completed in place, no popup
            EXPECT_EQ(s.read_for(50), "\x1b[4Gsay\x1b[0K");
            s.type("\x03zz");
            s.read_for(50);
            s.type("\t");
            EXPECT_EQ(s.read_for(50), "\n\r\x1b[31mno completions\x1b[0m\x1b[0J\x1b[1A\x1b[6G");
            s.type("q");  // any other key closes the popup and goes on to the line
            EXPECT_EQ(s.read_for(50), "\x1b[6G\x1b[0J\x1b[6Gq");
            s.type("\x03say li\t");
            std::string out = s.read_for(50);
            EXPECT_NE(out.find("\x1b[31mno completions"), std::string::npos);
            s.type("\x1b");  // Esc closes
            EXPECT_EQ(s.read_for(50), "\x1b[10G\x1b[0J\x1b[10G");
            // With the prompt "? " the word after a one-character first word is completed.
            s.type("\x03? sa\t");
            out = s.read_for(50);
            EXPECT_NE(out.find("\x1b[4G? say\x1b[0K"), std::string::npos);
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, HelpListsBothRegistriesThreeToARow) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("help\r");
            std::string out = s.read_until(kPrompt);
            std::vector<std::string> main = walk(registry, "");
            std::string expected = "help\r\nAvailable commands:\r\n\x1b[32m" + pad(main[0]) + pad(main[1]);
            EXPECT_EQ(out.substr(0, expected.size()), expected);
            for (const char* builtin : {"help", "?", "exit"}) EXPECT_NE(out.find(pad(builtin)), std::string::npos);
            EXPECT_NE(out.find("\x1b[0m\r\nFind out more: "), std::string::npos);
            // Five names: a row break after the third only.
            size_t start = out.find("\x1b[32m") + 5;
            EXPECT_EQ(out.substr(start + 90, 2), "\r\n");
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, NotificationIsPrintedAboveTheLineAndNeverWaits) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("ab\x1b[D");
            s.read_for(50);
            KeloString* text = kelo_string_alloc_set_str("a\r\nb");
            cli_shell_notification_print(s.shell(), text);
            EXPECT_EQ(s.read_for(50), "\x1b[1G\x1b[96m[notification]\x1b[0m a\x1b[0m\x1b[0K\r\n"
                                      "\x1b[96m[notification]\x1b[0m b\x1b[0m\x1b[0K\r\n"
                                      "\x1b[1G>: ab\x1b[0K\x1b[5G");
            // While a command holds the session, notifications queue up (4) without blocking the notifier.
            s.type("\x03hold\r");
            s.read_until("holding\r\n");
            uint32_t before = kelo_get_tick();
            for (int i = 0; i < 6; i++) cli_shell_notification_print(s.shell(), text);
            EXPECT_EQ(kelo_get_tick(), before);
            EXPECT_EQ(cli_shell_get_dropped_notifications(s.shell()), 2u);
            s.type("\x03");
            std::string out = s.read_until("\x1b[1G>: \x1b[0K\x1b[4G\x1b[1G", 500);
            out += s.read_for(100);
            size_t count = 0;
            for (size_t at = out.find("[notification]"); at != std::string::npos;
                 at = out.find("[notification]", at + 1)) {
                count++;
            }
            EXPECT_EQ(count, 8u);  // four notifications of two lines
            kelo_string_free(text);
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, ExclusiveCommandRunsOnceAcrossShells) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        {
            cli_session::Session a(registry);
            cli_session::Session b(registry);
            a.read_until(">: ");
            b.read_until(">: ");
            a.type("hold\r");
            a.read_until("holding\r\n");
            b.type("hold\r");
            EXPECT_EQ(b.read_until(kPrompt),
                      "hold\r\n\x1b[31mcommand `hold` can only be run once, try closing other instances of the CLI "
                      "shell\x1b[0m" +
                          kPrompt);
            a.type("\x03");
            EXPECT_EQ(a.read_until(kPrompt), "released\r\n" + kPrompt);
            b.type("hold\r");
            EXPECT_NE(b.read_until("holding").find("holding"), std::string::npos);
            b.type("\x03");
            b.read_until(kPrompt);
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, EndsOnExitCtrlDAndAfterTheWaitingInputOfABrokenPipe) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("\x04");
            EXPECT_EQ(s.read_until("never", 200), "^D");
            s.join();
        }
        {
            // Input queued before the client went away still runs: the command's output lands in the
            // broken pipe, and the shell ends after it.
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("say late\r");
            s.hang_up();
            s.join();
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, PasteOfManyShortLinesLosesNothing) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        // In the shell's thread: the paste's path is the shell's input, not thread creation.
        cli_registry_add_command(registry, "tell", CliCommandFlagUseShellThread, say, nullptr);
        {
            cli_session::Session s(registry);
            s.read_until(">: ");
            std::string paste;
            int lines = 0;
            while (paste.size() < 20 * 1024) paste += "tell " + std::to_string(lines++) + "\r\n";
            // The paste goes in with one send from a thread of its own, as a transport writes it.
            std::string out;
            KeloThread* writer = kelo_thread_alloc_ex(
                "Paste", 2048,
                [](void* context) -> int32_t {
                    auto* args = static_cast<std::pair<PipeSide*, std::string*>*>(context);
                    pipe_send(args->first, args->second->data(), args->second->size());
                    return 0;
                },
                nullptr);
            std::pair<PipeSide*, std::string*> args{s.client(), &paste};
            kelo_thread_set_context(writer, &args);
            kelo_thread_start(writer);
            out = s.read_until("said <" + std::to_string(lines - 1) + ">\r\n", 120000);
            kelo_thread_join(writer);
            kelo_thread_free(writer);
            for (int i = 0; i < lines; i++) {
                ASSERT_NE(out.find("said <" + std::to_string(i) + ">\r\n"), std::string::npos) << i;
            }
        }
        cli_registry_free(registry);
    });
}

TEST(CliShellSession, ManySessionsLeaveTheHeapAsItWas) {
    cli_session::run([] {
        CliRegistry* registry = make_registry();
        auto cycle = [&] {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("say x\r");
            s.read_until(kPrompt);
        };
        cycle();
        size_t before = memmgr_get_free_heap();
        for (int i = 0; i < 200; i++) cycle();
        EXPECT_EQ(memmgr_get_free_heap(), before);
        cli_registry_free(registry);
    });
}

}  // namespace
