// The key parser's byte table, the argument readers, the registry and the line editor's word runs.
#include <cli.h>
#include <cli_ansi.h>
#include <cli_shell_line.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_session.h"

namespace {

// Checks the parts of the command line below a whole session: bytes turned into key combos, words
// taken off an argument string, the command registry, and the cursor's jumps over words. Three of
// these are tables whose rows hold an input and the expected result, walked by a loop inside
// cli_session::run, where the Kelo objects are also made and freed. The registry test is one
// sequence instead: its counts depend on the adds and deletes before them, so a step added in the
// middle changes the numbers below it.
struct KeyCase {
    std::string bytes;  // fed one at a time; a trailing '~' stands for the inter-byte time-out
    std::vector<CliKeyCombo> keys;
};

// Collects a combo only when the parser reports one done, so bytes in the middle of a sequence add
// nothing and a time-out on an idle parser gives an empty list.
std::vector<CliKeyCombo> feed(CliAnsiParser* parser, const std::string& bytes) {
    std::vector<CliKeyCombo> out;
    for (char c : bytes) {
        // The time-out replaces '~' wherever it stands, so a real tilde byte can't be fed through
        // this table. In "\x1b[1;~a" it cuts the sequence short and the 'a' then arrives as a
        // plain key.
        CliAnsiParserResult r = c == '~' ? cli_ansi_parser_feed_timeout(parser) : cli_ansi_parser_feed(parser, c);
        if (r.is_done) out.push_back(r.result);
    }
    return out;
}

// A C struct has no == of its own in C++, so both fields are compared here.
bool operator==(CliKeyCombo a, CliKeyCombo b) { return a.modifiers == b.modifiers && a.key == b.key; }

TEST(CliAnsiParser, ByteTable) {
    const std::vector<KeyCase> cases = {
        {"a", {{CliModKeyNo, CliKey('a')}}},
        {"\r", {{CliModKeyNo, CliKeyCR}}},
        {"\x1b\x1b", {{CliModKeyNo, CliKeyEsc}}},
        {"\x1b~", {{CliModKeyNo, CliKeyEsc}}},
        {"\x1bx", {{CliModKeyAlt, CliKey('x')}}},
        {"\x1b[A", {{CliModKeyNo, CliKeyUp}}},
        {"\x1b[B\x1b[C\x1b[D", {{CliModKeyNo, CliKeyDown}, {CliModKeyNo, CliKeyRight}, {CliModKeyNo, CliKeyLeft}}},
        {"\x1b[H\x1b[F", {{CliModKeyNo, CliKeyHome}, {CliModKeyNo, CliKeyEnd}}},
        {"\x1b[1;5D", {{CliModKeyCtrl, CliKeyLeft}}},
        {"\x1b[1;5C", {{CliModKeyCtrl, CliKeyRight}}},
        {"\x1b[1;3A", {{CliModKeyAlt, CliKeyUp}}},
        {"\x1b[1;2C", {{CliModKeyNo, CliKeyRight}}},  // Shift is dropped
        {"\x1b[1;6C", {{CliModKeyCtrl, CliKeyRight}}},
        {"\x1b[1;9H", {{CliModKeyMeta, CliKeyHome}}},
        {"\x1b[1x", {{CliModKeyNo, CliKeyUnrecognized}}},
        {"\x1b[Z", {{CliModKeyNo, CliKeyUnrecognized}}},
        // Other parameters end after their first byte; the rest arrive as keys.
        {"\x1b[3~", {{CliModKeyNo, CliKeyUnrecognized}}},
        {"\x1b[1;~a", {{CliModKeyNo, CliKey('a')}}},  // an unfinished sequence is dropped on the time-out
        {"~", {}},
        {"\xe9", {{CliModKeyNo, CliKey(0xe9)}}},
    };
    cli_session::run([&] {
        // One parser serves every row, so each row must end with its sequence finished or timed
        // out; otherwise the leftover state would swallow the first bytes of the next row.
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        for (const KeyCase& c : cases) {
            std::vector<CliKeyCombo> got = feed(parser, c.bytes);
            // The sizes must agree before the loop below, which indexes both vectors with the same
            // i.
            ASSERT_EQ(got.size(), c.keys.size()) << "bytes: " << c.bytes;
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_TRUE(got[i] == c.keys[i])
                    << "bytes: " << c.bytes << " key " << i << ": " << int(got[i].modifiers) << "/" << int(got[i].key);
            }
        }
        cli_ansi_parser_free(parser);
    });
}

enum class Reader { Int, String, Quoted };

// When ok is false, word is empty and rest repeats the whole input: a reader that fails must leave
// the argument string untouched.
struct ArgCase {
    Reader reader;
    std::string input;
    bool ok;
    std::string word;  // or the number
    std::string rest;
};

// A number ends at its first non-digit and the remainder of that word is dropped: "12ab  x " gives
// 12 and leaves "x". A value too large for int fails rather than wrapping. A leading space fails
// for both the Int and String readers. For the quoted reader an unclosed "\"ab" fails, while a
// lone quote counts as a word and "\"\"" reads as an empty one with ok true.
TEST(CliArgs, ReaderTable) {
    const std::vector<ArgCase> cases = {
        {Reader::Int, "42 rest", true, "42", "rest"},
        {Reader::Int, "abc", false, "", "abc"},
        {Reader::Int, "-7", true, "-7", ""},
        {Reader::Int, "", false, "", ""},
        {Reader::Int, "12ab  x ", true, "12", "x"},
        {Reader::Int, " 5", false, "", " 5"},
        {Reader::Int, "99999999999 x", false, "", "99999999999 x"},
        {Reader::String, "word  rest\r\n", true, "word", "rest"},
        {Reader::String, "", false, "", ""},
        {Reader::String, " lead", false, "", " lead"},
        {Reader::String, "only", true, "only", ""},
        {Reader::Quoted, "\"a b\" c", true, "a b", "c"},
        {Reader::Quoted, "\"ab", false, "", "\"ab"},
        {Reader::Quoted, "\"", true, "\"", ""},
        {Reader::Quoted, "\"\" x", true, "", "x"},
        {Reader::Quoted, "plain \"q\"", true, "plain", "\"q\""},
    };
    cli_session::run([&] {
        for (const ArgCase& c : cases) {
            KeloString* args = kelo_string_alloc_set_str(c.input.c_str());
            KeloString* word = kelo_string_alloc();
            bool ok = false;
            std::string got;
            if (c.reader == Reader::Int) {
                int value = 0;
                ok = args_read_int_and_trim(args, &value);
                // The number is turned back into text so that one word column serves all the
                // readers.
                got = ok ? std::to_string(value) : "";
            } else {
                ok = c.reader == Reader::String ? args_read_string_and_trim(args, word)
                                                : args_read_probably_quoted_string_and_trim(args, word);
                // The output string is looked at only on success, so whatever a failed read left
                // in it has no effect.
                got = ok ? kelo_string_get_cstr(word) : "";
            }
            EXPECT_EQ(ok, c.ok) << c.input;
            EXPECT_EQ(got, c.word) << c.input;
            EXPECT_EQ(kelo_string_get_cstr(args), c.rest) << c.input;
            kelo_string_free(word);
            kelo_string_free(args);
        }
    });
}

// Neither callback is run; their addresses tell which registration is in force.
void nop(PipeSide*, KeloString*, void*) {}
void other(PipeSide*, KeloString*, void*) {}

TEST(CliRegistry, AddReplaceDeleteAndWalk) {
    cli_session::run([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "my_cmd", CliCommandFlagDefault, nop, nullptr);
        // Adding a name again replaces the earlier entry, so callback, context and stack depth
        // must all come from this call.
        cli_registry_add_command_ex(registry, "my_cmd", CliCommandFlagExclusive, other, &context, 2048);
        // Enough names to make the dictionary grow.
        for (int i = 0; i < 60; i++) {
            cli_registry_add_command(registry, ("c" + std::to_string(i)).c_str(), CliCommandFlagDefault, nop, nullptr);
        }
        KeloString* name = kelo_string_alloc_set_str("my_cmd");
        CliRegistryCommand command = {};
        ASSERT_TRUE(cli_registry_get_command(registry, name, &command));
        EXPECT_EQ(command.execute_callback, other);
        EXPECT_EQ(command.context, &context);
        EXPECT_EQ(command.stack_depth, 2048u);
        EXPECT_NE(command.run_semaphore, nullptr);

        // The lock is held for the whole walk, because the iterator and the names it hands out
        // refer to the dictionary itself.
        cli_registry_lock(registry);
        CliCommandDictIterator it;
        cli_command_dict_iterator_init(&it, cli_registry_get_commands(registry));
        const KeloString* walked;
        size_t count = 0;
        size_t mine = 0;
        while (cli_command_dict_next(&it, &walked, nullptr)) {
            count++;
            if (kelo_string_equal_str(walked, "my_cmd")) mine++;
        }
        cli_registry_unlock(registry);
        // The 60 names c0 to c59 plus my_cmd, which counts once although it was added twice.
        EXPECT_EQ(count, 61u);
        EXPECT_EQ(mine, 1u);

        // Deleting tidies the name first: the outer blanks and line end go and the inner space
        // becomes an underscore, so this finds my_cmd. Adding does no such thing and halts on a
        // space, as the death test below shows.
        cli_registry_delete_command(registry, " my cmd \r\n");
        EXPECT_FALSE(cli_registry_get_command(registry, name, &command));
        cli_registry_delete_command(registry, "never_there");
        // 61 less my_cmd; deleting an unknown name changed nothing.
        EXPECT_EQ(cli_command_dict_size(cli_registry_get_commands(registry)), 60u);
        kelo_string_free(name);
        cli_registry_free(registry);
    });
}

// EXPECT_DEATH runs its statement in a child process, which is expected to end inside the add, so
// nothing after it frees the registry.
TEST(CliRegistryDeathTest, BrokenContracts) {
    EXPECT_DEATH(cli_session::run([] {
                     CliRegistry* registry = cli_registry_alloc();
                     cli_registry_add_command(registry, "my cmd", CliCommandFlagDefault, nop, nullptr);
                 }),
                 "kelo_check failed");
    EXPECT_DEATH(cli_session::run([] {
                     CliRegistry* registry = cli_registry_alloc();
                     // The name is valid here, so the pair of flags is what must trip the check.
                     // The cast is needed because or-ing two enumerators gives an integer.
                     cli_registry_add_command(
                         registry, "x", CliCommandFlag(CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio),
                         nop, nullptr);
                 }),
                 "kelo_check failed");
}

struct RunCase {
    std::string text;
    size_t position;
    CliSkipDirection direction;
    size_t expected;
};

// One call crosses one run of like characters and returns the new cursor position. From 5 in "ab
// cd" going left it crosses "cd" and stops at 3; from 3 it crosses just the space and stops at 2.
// Digits and underscores belong to words while '.' and '/' do not, so "x_1.y" goes from 3 to 0 in
// one step. At either end of the text the position stays put.
TEST(CliShellLine, WordRuns) {
    const std::vector<RunCase> cases = {
        {"help", 4, CliSkipDirectionLeft, 0},    {"help", 0, CliSkipDirectionLeft, 0},
        {"ab cd", 5, CliSkipDirectionLeft, 3},   {"ab cd", 3, CliSkipDirectionLeft, 2},
        {"ab  cd", 0, CliSkipDirectionRight, 2}, {"ab  cd", 2, CliSkipDirectionRight, 4},
        {"a/b", 1, CliSkipDirectionRight, 2},    {"", 0, CliSkipDirectionRight, 0},
        {"x_1.y", 5, CliSkipDirectionLeft, 4},   {"x_1.y", 3, CliSkipDirectionLeft, 0},
    };
    cli_session::run([&] {
        for (const RunCase& c : cases) {
            KeloString* s = kelo_string_alloc_set_str(c.text.c_str());
            EXPECT_EQ(cli_shell_line_skip_run(s, c.position, c.direction), c.expected) << c.text << " @" << c.position;
            kelo_string_free(s);
        }
    });
}

}  // namespace
