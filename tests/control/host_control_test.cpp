// The control table on rows of the test's own: which row a line chooses, what its handler gets, and
// what the answer looks like.
#include "host_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shared by the handlers and the tests, so a test clears it before it counts on the contents.
// Handlers append only past their checking test, which makes an empty list proof that nothing was
// applied.
std::vector<std::string> g_applied;  // what the handlers applied
// Set by wait_row in a real run, and used by the deferred test to give the answer after
// host_control_execute has returned.
HostControlDeferred* g_later = nullptr;

// The brackets make argument borders visible: "probe   4  x" gives [4][x], while the rest-of-line
// row gives the single argument [a  b] with its inner spaces kept.
std::string words(HostControlCall* call) {
    std::string text;
    for (size_t i = 0; i < host_control_argument_count(call); i++) {
        text += "[" + std::string(host_control_argument(call, i)) + "]";
    }
    return text;
}

// The number is read before the checking test, so a check-only pass reports a bad value as well.
// When reading fails, the error has already been answered and the handler just returns. On success
// it answers nothing itself and the caller sees a plain "ok".
void probe(HostControlCall* call) {
    int64_t n;
    if (!host_control_read_integer(call, 0, 1, 9, &n)) return;
    if (host_control_checking(call)) return;
    g_applied.push_back("probe" + words(call));
}

// Answers with a line and then a closing text. The newline inside the line comes out as a space,
// so one call stays one line of the answer.
void probe_deep(HostControlCall* call) {
    if (host_control_checking(call)) return;
    g_applied.push_back("probe deep" + words(call));
    host_control_line(call, "first\nline");
    host_control_ok(call, "deep");
}

// Deferring only in a real run matters: a check must finish at once with "ok" and leave no open
// answer behind.
void wait_row(HostControlCall* call) {
    if (host_control_checking(call)) return;
    g_later = host_control_defer(call);
}

// The two numbers in a row are the least and the most arguments it takes. "probe" is also the
// first word of "probe deep", which exercises the longest match, and "tune" alone is no row. The
// order here is not by name, so the listing test can see the sorting.
HOST_CONTROL_ROWS(g_test_rows, {"probe", "N [WORD]", "a test row", 1, 2, 0, probe},
                  {"probe deep", "TEXT", "a row beside it", 1, 1, HostControlRowRestOfLine, probe_deep},
                  {"wait", "", "answers later", 0, 0, HostControlRowSessionOnly, wait_row},
                  {"tune coarse", "N", "two rows under one first word", 1, 1, 0, probe},
                  {"tune fine", "N", "the other", 1, 1, 0, probe});

struct Answer {
    std::vector<std::string> lines;
    bool returned;
};

// The context must be the vector of strings given to host_control_execute. Marking the last line
// in the text lets one comparison check both the words and where the answer ends.
void collect(const char* line, bool last, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::string(line) + (last ? " <end>" : ""));
}

// Not suited to "wait" in a real run: that answer comes later, through a context that points at
// this function's own vector.
Answer execute(const std::string& line, HostControlMode mode = HostControlRun) {
    Answer answer;
    answer.returned = host_control_execute(line.data(), line.size(), mode, collect, &answer.lines);
    return answer;
}

TEST(HostControl, LinesChooseTheLongestRowNameAndCheckTheirArguments) {
    struct Case {
        std::string line;
        std::vector<std::string> answer;
        std::string applied;  // "" when nothing may be applied
    };
    // Names match by whole words. "probe deeper" therefore falls back to "probe" with the argument
    // "deeper", which then fails as a number, and "probes" matches nothing. When the first word
    // begins only longer names, the error offers their second words.
    const std::vector<Case> cases = {
        {"probe 3", {"ok <end>"}, "probe[3]"},
        {" \tprobe   4  x ", {"ok <end>"}, "probe[4][x]"},
        {"probe deep  a  b ", {"| first line", "ok deep <end>"}, "probe deep[a  b]"},
        {"probe deeper", {"error: probe: deeper is not a whole number <end>"}, ""},
        {"probe 10", {"error: probe: 10 is out of range (1 to 9) <end>"}, ""},
        {"probe", {"error: missing argument (usage: probe N [WORD]) <end>"}, ""},
        {"probe 1 2 3", {"error: too many arguments (usage: probe N [WORD]) <end>"}, ""},
        {"probes 1", {"error: unknown command probes (help lists the commands) <end>"}, ""},
        {"  ", {"error: no command <end>"}, ""},
        {"tune sideways 3", {"error: unknown command tune sideways (after tune: coarse|fine) <end>"}, ""},
        {"tune", {"error: unknown command tune (after tune: coarse|fine) <end>"}, ""},
        // UTF-8 is kept; other bytes (overlong forms and surrogates too) are escaped.
        {"caf\xc3\xa9\xff\xc0\xaf\xed\xa0\x80 1",
         {"error: unknown command caf\xc3\xa9\\xff\\xc0\\xaf\\xed\\xa0\\x80 (help lists the commands) <end>"},
         ""},
    };
    for (const Case& c : cases) {
        g_applied.clear();
        Answer answer = execute(c.line);
        EXPECT_EQ(answer.lines, c.answer) << c.line;
        // In these cases the call returns true exactly where a handler applied something, so the
        // applied column serves for both checks.
        EXPECT_EQ(answer.returned, c.applied != "") << c.line;
        EXPECT_EQ(g_applied, c.applied.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.applied})
            << c.line;
    }
}

TEST(HostControl, CheckingAppliesNothingAndScriptsRefuseSessionRows) {
    g_applied.clear();
    EXPECT_EQ(execute("probe deep x", HostControlCheck).lines, std::vector<std::string>{"ok <end>"});
    EXPECT_EQ(execute("probe 0", HostControlCheck).lines,
              std::vector<std::string>{"error: probe: 0 is out of range (1 to 9) <end>"});
    // The same row passes a plain check and is refused in a script check, because of its
    // session-only flag.
    EXPECT_EQ(execute("wait", HostControlCheck).lines, std::vector<std::string>{"ok <end>"});
    EXPECT_EQ(execute("wait", HostControlCheckScript).lines,
              std::vector<std::string>{"error: wait is for a control session, not for a script <end>"});
    EXPECT_TRUE(g_applied.empty());
}

TEST(HostControl, ADeferredAnswerComesOnceWhenGiven) {
    // Must outlive the execute call, since the deferred answer is written here through the context
    // pointer.
    std::vector<std::string> lines;
    std::string line = "wait";
    host_control_execute(line.data(), line.size(), HostControlRun, collect, &lines);
    EXPECT_TRUE(lines.empty()) << "no answer until the row gives it";
    // Has to stop the test here, because the calls below use the pointer.
    ASSERT_NE(g_later, nullptr);
    EXPECT_EQ(host_control_deferred_context(g_later), &lines);
    host_control_deferred_line(g_later, "half\xff\nway");
    host_control_deferred_ok(g_later, "done");
    EXPECT_EQ(lines, (std::vector<std::string>{"| half\\xff way", "ok done <end>"}));
}

// The expected list is complete, so a row added to this test program has to be added here too, in
// name order.
TEST(HostControl, HelpListsTheRowsByName) {
    std::vector<std::string> names;
    for (size_t i = 0; i < host_control_row_count(); i++) names.push_back(host_control_row(i)->name);
    EXPECT_EQ(names, (std::vector<std::string>{"probe", "probe deep", "tune coarse", "tune fine", "wait"}));
}

}  // namespace
