// The log: line format, levels, handlers and raw output.
#include <gtest/gtest.h>
#include <kelo_log.h>
#include <rtos_host.h>

#include <string>
#include <vector>

namespace {

// Stores each handler call as one element, so a test can see how the log cuts its output. The data
// is taken by size and needs no terminator. The context must point to a vector of strings.
void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(reinterpret_cast<const char*>(data), size);
}

// Catches the log's output for one test. Level and handler list belong to the whole program, so
// TearDown puts the level back and removes the same callback and context pair that SetUp added. A
// handler left behind would point into a destroyed fixture.
class Log : public testing::Test {
protected:
    void SetUp() override {
        // Saved before the assertion below, because TearDown runs even when SetUp fails and would
        // otherwise restore the wrong level.
        level_ = kelo_log_get_level();
        ASSERT_TRUE(kelo_log_add_handler({capture, &chunks_}));
    }
    void TearDown() override {
        EXPECT_TRUE(kelo_log_remove_handler({capture, &chunks_}));
        kelo_log_set_level(level_);
    }
    // Drops the borders between calls, for tests that care about the text alone.
    std::string joined() const {
        std::string all;
        for(const auto& chunk : chunks_) {
            all += chunk;
        }
        return all;
    }
    std::vector<std::string> chunks_;
    KeloLogLevel level_ = KeloLogLevelInfo;
};

TEST_F(Log, LineIsHeaderMessageAndLineEndInThreeCalls) {
    kelo_log_print_format(KeloLogLevelInfo, "Storage", "Mounted %d of %s", 2, "two");
    ASSERT_EQ(chunks_.size(), 3U);
    // The full match rules out anything before the number or after the colour reset. The number
    // itself changes from run to run and is left open.
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        chunks_[0], testing::internal::RE("[0-9]+ \x1b\\[0;32m\\[I\\]\\[Storage\\] \x1b\\[0m")))
        << chunks_[0];
    EXPECT_EQ(chunks_[1], "Mounted 2 of two");
    EXPECT_EQ(chunks_[2], "\r\n");
}

// One message sent at one current level.
struct LevelCase {
    KeloLogLevel current;
    KeloLogLevel message;
    const char* header; // colour and letter, or nullptr when nothing prints
};

class LogLevel : public Log, public testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevel, PrintsAtOrBelowTheCurrentLevel) {
    kelo_log_set_level(GetParam().current);
    kelo_log_print_format(GetParam().message, "Tag", "text");
    // Silence means no handler call at all, so not even a lone header or line end may arrive.
    if(GetParam().header == nullptr) {
        EXPECT_TRUE(chunks_.empty());
    } else {
        ASSERT_EQ(chunks_.size(), 3U);
        // Searched for instead of compared, because a changing number stands before the colour
        // code.
        EXPECT_NE(chunks_[0].find(std::string(GetParam().header) + "[Tag] \x1b[0m"), std::string::npos) << chunks_[0];
    }
}

// Two rows are special. A message of level None passes at current level None, since it is not
// above it, and gets a blank letter and no colour. Default filters as Info does, so a Debug
// message stays silent.
INSTANTIATE_TEST_SUITE_P(Table, LogLevel,
                         testing::Values(LevelCase{KeloLogLevelInfo, KeloLogLevelDebug, nullptr},
                                         LevelCase{KeloLogLevelInfo, KeloLogLevelInfo, "\x1b[0;32m[I]"},
                                         LevelCase{KeloLogLevelInfo, KeloLogLevelWarn, "\x1b[0;33m[W]"},
                                         LevelCase{KeloLogLevelInfo, KeloLogLevelError, "\x1b[0;31m[E]"},
                                         LevelCase{KeloLogLevelError, KeloLogLevelWarn, nullptr},
                                         LevelCase{KeloLogLevelTrace, KeloLogLevelDebug, "\x1b[0;34m[D]"},
                                         LevelCase{KeloLogLevelTrace, KeloLogLevelTrace, "\x1b[0;35m[T]"},
                                         LevelCase{KeloLogLevelNone, KeloLogLevelError, nullptr},
                                         LevelCase{KeloLogLevelNone, KeloLogLevelNone, "\x1b[0m[ ]"},
                                         LevelCase{KeloLogLevelDefault, KeloLogLevelDebug, nullptr}));

TEST_F(Log, SetLevel) {
    // Default is resolved when it is set: the getter reports Info afterwards.
    kelo_log_set_level(KeloLogLevelDefault);
    EXPECT_EQ(kelo_log_get_level(), KeloLogLevelInfo);
    kelo_log_set_level(KeloLogLevelTrace);
    EXPECT_EQ(kelo_log_get_level(), KeloLogLevelTrace);
    // An undefined level halts the program. The call runs in a child process, so the level here
    // stays as it was.
    EXPECT_EXIT(kelo_log_set_level(static_cast<KeloLogLevel>(7)), testing::ExitedWithCode(RtosHostExitHalt),
                "kelo_check failed");
}

TEST(LogLevelNames, ExactNamesOnly) {
    KeloLogLevel level = KeloLogLevelNone;
    EXPECT_TRUE(kelo_log_level_from_string("warn", &level));
    EXPECT_EQ(level, KeloLogLevelWarn);
    // Names are case-sensitive.
    EXPECT_FALSE(kelo_log_level_from_string("WARN", &level));
    const char* name = nullptr;
    EXPECT_TRUE(kelo_log_level_to_string(KeloLogLevelTrace, &name));
    EXPECT_STREQ(name, "trace");
    EXPECT_FALSE(kelo_log_level_to_string(static_cast<KeloLogLevel>(9), &name));
    // Each name in the table must lead back to the level of its own row, so two levels sharing a
    // name would fail here.
    for(const auto& row : KELO_LOG_LEVEL_DESCRIPTIONS) {
        EXPECT_TRUE(kelo_log_level_from_string(row.str, &level));
        EXPECT_EQ(level, row.level);
    }
}

// Each handler has its own id, while the order string is shared, so the string records the
// sequence of calls.
struct Tagged {
    std::string* order;
    char id;
};

// Ignores the text and adds one letter per call.
void record_order(const uint8_t*, size_t, void* context) {
    auto* tagged = static_cast<Tagged*>(context);
    *tagged->order += tagged->id;
}

TEST_F(Log, HandlersArePairsNewestFirst) {
    // A handler is identified by callback and context together. SetUp has already added this pair,
    // so adding it again is refused; the same callback with another vector is accepted.
    EXPECT_FALSE(kelo_log_add_handler({capture, &chunks_})) << "the same pair twice";
    std::vector<std::string> other;
    EXPECT_TRUE(kelo_log_add_handler({capture, &other})) << "the same callback with another context";

    std::string order;
    Tagged older{&order, 'a'};
    Tagged newer{&order, 'b'};
    EXPECT_TRUE(kelo_log_add_handler({record_order, &older}));
    EXPECT_TRUE(kelo_log_add_handler({record_order, &newer}));
    kelo_log_puts("both");
    // The handler added last is called first: b was added after a, which gives "ba".
    EXPECT_EQ(order, "ba");
    // The text arrives in one call and without an added line end.
    EXPECT_EQ(other, std::vector<std::string>{"both"});
    EXPECT_EQ(chunks_, std::vector<std::string>{"both"});

    // These contexts are local variables, so their handlers must be gone before the test returns.
    // Removing a pair a second time reports false.
    EXPECT_TRUE(kelo_log_remove_handler({capture, &other}));
    EXPECT_FALSE(kelo_log_remove_handler({capture, &other}));
    EXPECT_TRUE(kelo_log_remove_handler({record_order, &older}));
    EXPECT_TRUE(kelo_log_remove_handler({record_order, &newer}));
}

// A plain function pointer is enough because the lambdas in the table capture nothing.
struct RawCase {
    void (*write)();
    const char* expected;
};

class LogRaw : public Log, public testing::WithParamInterface<RawCase> {};

TEST_P(LogRaw, WritesWithoutHeader) {
    GetParam().write();
    // Compares the joined text, so the number of handler calls a write takes is left open.
    EXPECT_EQ(joined(), GetParam().expected);
}

// Hex numbers come out in lower case without leading zeros or prefix, and zero still prints one
// digit. The last row passes size 2 for a three-letter text, so the size and not the terminator
// ends the output.
INSTANTIATE_TEST_SUITE_P(
    Numbers, LogRaw,
    testing::Values(RawCase{[] { kelo_log_puthex32(0); }, "0"}, RawCase{[] { kelo_log_puthex32(255); }, "ff"},
                    RawCase{[] { kelo_log_puthex32(0xABC); }, "abc"}, RawCase{[] { kelo_log_putu32(0); }, "0"},
                    RawCase{[] { kelo_log_putu32(2147483647U); }, "2147483647"},
                    RawCase{[] { kelo_log_tx(reinterpret_cast<const uint8_t*>("abc"), 2); }, "ab"}));

} // namespace
