// KeloString: storage modes and growth, editing, searching, comparing, UTF-8.
#include <gtest/gtest.h>
#include <kelo_string.h>
#include <memmgr.h>
#include <rtos_host.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Frees through kelo_string_free. unique_ptr skips its deleter when it holds null, which matters
// because kelo_string_free(nullptr) halts, as BrokenContractsCrash checks.
struct StringDeleter {
    void operator()(KeloString* s) const { kelo_string_free(s); }
};
using String = std::unique_ptr<KeloString, StringDeleter>;

// The result owns the string. In a call such as make("A").get() the temporary lives until the end
// of the full expression, so the raw pointer must not be kept beyond it.
String make(const char* text) {
    return String(kelo_string_alloc_set_str(text));
}

// Heap bytes the string holds besides its record: 0 while inline.
size_t heap_bytes(const std::function<void(KeloString*)>& action) {
    // The record is allocated before the first heap reading, so it does not count towards the
    // result.
    KeloString* s = kelo_string_alloc();
    const size_t before = memmgr_get_free_heap();
    action(s);
    // Read before the free, so it shows what the action left allocated; blocks it took and gave
    // back cancel out. The type is unsigned, so an action that released more than it took would
    // give a huge number.
    const size_t held = before - memmgr_get_free_heap();
    kelo_string_free(s);
    return held;
}

struct GrowthCase {
    // Becomes the test name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::function<void(KeloString*)> action;
    size_t buffer_block; // heap block of the buffer: capacity + 8, rounded up to 8; 0 while inline
};

class StringGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(StringGrowth, TakesTheExpectedStorage) {
    EXPECT_EQ(heap_bytes(GetParam().action), GetParam().buffer_block);
}

// The expected capacities equal the needed bytes, terminator included, times 1.5 and rounded down:
// 8 gives 12, 21 gives 31, 101 gives 151. The heap block follows from that: 12 + 8 = 20 becomes
// 24, 31 + 8 = 39 becomes 40, 151 + 8 = 159 becomes 160.
INSTANTIATE_TEST_SUITE_P(
    Sizes, StringGrowth,
    testing::Values(GrowthCase{"SixCharactersStayInline", [](KeloString* s) { kelo_string_set_str(s, "abcdef"); }, 0},
                    GrowthCase{"SevenCharactersTakeTwelve", [](KeloString* s) { kelo_string_set_str(s, "abcdefg"); },
                               24},
                    GrowthCase{"TwentyCharactersInTwelveTake31",
                               [](KeloString* s) {
                                   // Seven characters put the text on the heap first, so the 13
                                   // appended ones test growth of an existing buffer: 20
                                   // characters need 21 bytes, more than the 12 there.
                                   kelo_string_set_str(s, "abcdefg");
                                   kelo_string_cat_str(s, "hijklmnopqrst");
                               },
                               40},
                    GrowthCase{"PrintfOfHundredTakes151",
                               [](KeloString* s) { EXPECT_EQ(kelo_string_printf(s, "%100s", "x"), 100); }, 160},
                    GrowthCase{"ResetReturnsInline",
                               [](KeloString* s) {
                                   // The text must be on the heap before the reset, or a result of
                                   // 0 would prove nothing.
                                   kelo_string_set_str(s, "a long text on the heap");
                                   kelo_string_reset(s);
                               },
                               0},
                    GrowthCase{"ReserveZeroBringsShortTextInline",
                               [](KeloString* s) {
                                   kelo_string_set_str(s, "a long text on the heap");
                                   // Six characters is the longest text that stays inline, so
                                   // after this cut the reserve can give the buffer back.
                                   kelo_string_left(s, 6);
                                   kelo_string_reserve(s, 0);
                                   // The text has to survive the move from the heap into the
                                   // record.
                                   EXPECT_STREQ(kelo_string_get_cstr(s), "a long");
                               },
                               0},
                    GrowthCase{"ReserveBelowSizeTakesSizePlusOne",
                               [](KeloString* s) {
                                   kelo_string_set_str(s, "0123456789abcdef"); // 17 bytes -> capacity 25
                                   // A request below the size is raised to the size plus
                                   // terminator. 17 + 8 = 25 rounds up to 32, while the old
                                   // capacity of 25 would show as 33 rounded up to 40, so 32
                                   // proves that the buffer shrank.
                                   kelo_string_reserve(s, 3);                  // exactly 17
                               },
                               32}),
    [](const testing::TestParamInfo<GrowthCase>& info) { return info.param.name; });

TEST(String, NewAndResetAreEmpty) {
    String s(kelo_string_alloc());
    EXPECT_TRUE(kelo_string_empty(s.get()));
    // An empty string still yields a terminated text, not null.
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "");
    // Starts from heap storage, so the reset is checked on a string that had a buffer.
    kelo_string_set_str(s.get(), "some text on the heap");
    kelo_string_reset(s.get());
    EXPECT_EQ(kelo_string_size(s.get()), 0U);
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "");
}

// The search text must not be empty: that halts, see BrokenContractsCrash.
struct ReplaceAllCase {
    const char* text;
    const char* find;
    const char* replacement;
    const char* expected;
};

class StringReplaceAll : public testing::TestWithParam<ReplaceAllCase> {};

TEST_P(StringReplaceAll, ReplacesEveryOccurrence) {
    String s = make(GetParam().text);
    kelo_string_replace_all_str(s.get(), GetParam().find, GetParam().replacement);
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), GetParam().expected);
}

// Overlapping matches show the direction of the scan. In "aaa" a shorter replacement is matched
// from the front, giving "b" + "a", and a longer one from the back, giving "a" + "xyz". "aaaa"
// divides evenly, so nothing is left over there. Without a match the text stays as it was.
INSTANTIATE_TEST_SUITE_P(
    BothWays, StringReplaceAll,
    testing::Values(ReplaceAllCase{"aaa", "aa", "b", "ba"}, ReplaceAllCase{"aaa", "aa", "xyz", "axyz"},
                    ReplaceAllCase{"aaaa", "aa", "xyz", "xyzxyz"}, ReplaceAllCase{"a/b/c", "/", "", "abc"},
                    ReplaceAllCase{"a/b/c", "/", "\\\\", "a\\\\b\\\\c"}, ReplaceAllCase{"%20x%20", "%20", " ", " x "},
                    ReplaceAllCase{"x", "x", "a long replacement text", "a long replacement text"},
                    ReplaceAllCase{"none here", "zz", "longer", "none here"}, ReplaceAllCase{"", "a", "bb", ""}));

struct Utf8Case {
    const char* text;
    // Number of code points, or KELO_STRING_FAILURE for a malformed text.
    size_t length;
};

class StringUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(StringUtf8, CountsCodePoints) {
    EXPECT_EQ(kelo_string_utf8_length(make(GetParam().text).get()), GetParam().length);
}

// The first text has 1 + 2 + 3 bytes and counts as 3. A sequence cut off by the end of the text
// still counts as one, but one interrupted by an ordinary character is a failure. Some literals
// are split because a hex escape would otherwise swallow the following a, b or c as further
// digits.
INSTANTIATE_TEST_SUITE_P(Sequences, StringUtf8,
                         testing::Values(Utf8Case{"a\xc3\xa9\xe2\x82\xac", 3}, // a, é, €
                                         Utf8Case{"\x80"
                                                  "abc",
                                                  KELO_STRING_FAILURE},    // stray continuation
                                         Utf8Case{"a\xe2", 1},             // cut off at the end
                                         Utf8Case{"\xf0\x9f\x98\x80!", 2}, // 4-byte sequence
                                         Utf8Case{"\xe2\x82"
                                                  "a",
                                                  KELO_STRING_FAILURE},                         // broken sequence
                                         Utf8Case{"\xf8\x88\x80\x80\x80", KELO_STRING_FAILURE}, // five ones
                                         Utf8Case{"", 0}));

struct TrimCase {
    const char* text;
    const char* expected;
};

class StringTrim : public testing::TestWithParam<TrimCase> {};

TEST_P(StringTrim, DropsWhiteSpaceAtBothEnds) {
    String s = make(GetParam().text);
    // The last argument is a set of characters, not a sequence: " \r\n\t " is stripped completely
    // although its order differs.
    kelo_string_trim(s.get(), "  \n\r\t");
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), GetParam().expected);
}

// White space between other characters stays, and a text of nothing but white space becomes empty.
INSTANTIATE_TEST_SUITE_P(Texts, StringTrim,
                         testing::Values(TrimCase{"  /a/ ", "/a/"}, TrimCase{" \r\n\t ", ""}, TrimCase{"x", "x"},
                                         TrimCase{"\tkeep inner  spaces\r\n", "keep inner  spaces"}, TrimCase{"", ""}));

TEST(String, SearchEdges) {
    String s = make("a/b/c");
    // The text has 5 characters, so 5 is the end position: a valid start, but with nothing left to
    // match.
    EXPECT_EQ(kelo_string_search_str(s.get(), "b", 5), KELO_STRING_FAILURE);
    // An empty search text matches at the start position itself, even at the end.
    EXPECT_EQ(kelo_string_search_str(s.get(), "", 5), 5U);
    EXPECT_EQ(kelo_string_search_str(s.get(), "/c", 0), 3U);
    EXPECT_EQ(kelo_string_search_char(s.get(), '/', 2), 3U);
    // The start is a lower bound here too: the last slash at or after it is returned. From 0 that
    // is index 3, and from 4 there is none.
    EXPECT_EQ(kelo_string_search_rchar(s.get(), '/', 0), 3U);
    EXPECT_EQ(kelo_string_search_rchar(s.get(), '/', 4), KELO_STRING_FAILURE);
    // One past the end position breaks the contract instead of reporting a failure. The statement
    // runs in a child process, so the halt does not end the test run.
    EXPECT_EXIT(kelo_string_search_str(s.get(), "", 6), testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

TEST(String, ReplaceAndCut) {
    String s = make("abcdef");
    // A failed search must leave the text untouched.
    EXPECT_EQ(kelo_string_replace_str(s.get(), "zz", "y", 0), KELO_STRING_FAILURE);
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "abcdef");
    // The result is the index of the match in the old text.
    EXPECT_EQ(kelo_string_replace_str(s.get(), "cd", "CCDD", 0), 2U);
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "abCCDDef");
    // An empty replacement deletes: two characters from index 0, here "ab".
    kelo_string_replace_at(s.get(), 0, 2, "");
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "CCDDef");

    kelo_string_set_str(s.get(), "abcdef");
    kelo_string_mid(s.get(), 2, 3);
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "cde");
    // A length beyond the size is no error and changes nothing.
    kelo_string_left(s.get(), 10);
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "cde");
    // The argument is the index where the kept part starts, not a count. Index 3 is the end of
    // "cde", so nothing remains.
    kelo_string_right(s.get(), 3);
    EXPECT_TRUE(kelo_string_empty(s.get()));
}

TEST(String, SetAppendAndAliasing) {
    String s = make("path/to/file");
    kelo_string_set(s.get(), s.get());
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "path/to/file");
    // Source and destination are the same string: skipping the 5 characters of "path/" and taking
    // 2 leaves "to".
    kelo_string_set_n(s.get(), s.get(), 5, 2);
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "to");
    // Each call doubles the text, from 2 to 4, 8 and 16 characters, so it outgrows the inline
    // storage while it is its own source.
    kelo_string_cat(s.get(), s.get());
    kelo_string_cat(s.get(), s.get());
    kelo_string_cat(s.get(), s.get());
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "totototototototo");
    // The source points into the destination's own buffer, at its last two characters. Appending
    // overwrites the terminator that ends this source, yet exactly two characters may be added: 16
    // + 2 = 18.
    kelo_string_cat_str(s.get(), kelo_string_get_cstr(s.get()) + 14);
    EXPECT_EQ(kelo_string_size(s.get()), 18U);
    // An offset equal to the size selects nothing, whatever the length.
    kelo_string_set_n(s.get(), s.get(), 18, 5);
    EXPECT_TRUE(kelo_string_empty(s.get()));
    EXPECT_EQ(kelo_string_cat_printf(s.get(), "%d-%s", 42, "x"), 4);
    kelo_string_push_back(s.get(), '!');
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "42-x!");

    // A raw pointer, not a String: the test gives the object to kelo_string_move and does not free
    // it afterwards.
    KeloString* moved = kelo_string_alloc_set_str("moved text beyond inline");
    kelo_string_move(s.get(), moved);
    EXPECT_STREQ(kelo_string_get_cstr(s.get()), "moved text beyond inline");
}

TEST(String, PrintfWithArgumentsFromItself) {
    struct Case {
        const char* start;
        std::function<int(KeloString*)> print;
        // Null means that the loop below builds the expected text, since it starts with 80
        // repeated letters.
        const char* expected;
    };
    // The arguments, and in one case the format itself, point into the string being printed to.
    // Writing in place would destroy them: after the "x" of the first case, "abc" would already be
    // damaged. The cases cover inline text, heap text and growth from one to the other.
    const Case cases[] = {
        {"abc", [](KeloString* s) { return kelo_string_printf(s, "x%s", kelo_string_get_cstr(s)); }, "xabc"},
        {"dir/file", [](KeloString* s) { return kelo_string_printf(s, "/mnt/%s", kelo_string_get_cstr(s)); },
         "/mnt/dir/file"},
        {"a text well beyond the inline storage",
         [](KeloString* s) { return kelo_string_printf(s, "%s|%s", kelo_string_get_cstr(s), kelo_string_get_cstr(s)); },
         "a text well beyond the inline storage|a text well beyond the inline storage"},
        {"%s and %d", [](KeloString* s) { return kelo_string_printf(s, kelo_string_get_cstr(s), "fmt", 7); },
         "fmt and 7"},
        {"tail",
         [](KeloString* s) {
             std::string longer(80, 'L');
             return kelo_string_printf(s, "%s:%s", longer.c_str(), kelo_string_get_cstr(s));
         },
         nullptr},
    };
    for(const Case& c : cases) {
        String s = make(c.start);
        std::string expected = c.expected ? c.expected : std::string(80, 'L') + ":" + c.start;
        // The start text names the case in a failure message.
        EXPECT_EQ(c.print(s.get()), (int)expected.size()) << c.start;
        EXPECT_EQ(kelo_string_get_cstr(s.get()), expected) << c.start;
    }
}

TEST(String, Compare) {
    String abc = make("ABC");
    EXPECT_EQ(kelo_string_cmpi_str(abc.get(), "abc"), 0);
    // Tells which way case is folded: 'a' (97) sorts after '[' (91), while 'A' (65) would sort
    // before it, so the comparison works on lower case.
    EXPECT_GT(kelo_string_cmpi_str(make("A").get(), "["), 0);
    EXPECT_LT(kelo_string_cmp_str(abc.get(), "abc"), 0);
    EXPECT_TRUE(kelo_string_equal(abc.get(), make("ABC").get()));
    EXPECT_TRUE(kelo_string_start_with_str(abc.get(), ""));
    EXPECT_TRUE(kelo_string_end_with_str(abc.get(), "BC"));
    // A suffix longer than the string is a plain mismatch, even though its tail matches.
    EXPECT_FALSE(kelo_string_end_with_str(abc.get(), "xABC"));
    EXPECT_EQ(kelo_string_hash(abc.get()), kelo_string_hash(make("ABC").get()));
}

TEST(String, BrokenContractsCrash) {
    // The check needs both the exit code and the message on the error output of the child process.
    EXPECT_EXIT(kelo_string_free(nullptr), testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
    // Valid indexes of "ab" are 0 and 1; index 2, where the terminator would be, is refused.
    EXPECT_EXIT(kelo_string_get_char(make("ab").get(), 2), testing::ExitedWithCode(RtosHostExitHalt),
                "kelo_check failed");
    EXPECT_EXIT(kelo_string_replace_all_str(make("ab").get(), "", "x"), testing::ExitedWithCode(RtosHostExitHalt),
                "kelo_check failed");
}

} // namespace
