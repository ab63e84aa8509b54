// printf routing: the formatter against the host library, and where output and input go.
#include <gtest/gtest.h>
#include <kelo_log.h>
#include <kelo_thread.h>
#include <print.h>
#include <rtos_host.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelo_thread_fixture.h"

// The host library's own function, used as the reference; a plain snprintf in these tests reaches
// the formatter under test.
extern "C" int __real_snprintf(char* buffer, size_t size, const char* format, ...);
// The C library declares it only without NDEBUG; the GNU spelling of noreturn may follow its own.
extern "C" void __assert_fail(const char* expression, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((noreturn));

namespace {

// Holds the same conversion twice, once for each library, both writing into a buffer given by the
// test.
struct FormatCase {
    const char* name;
    std::function<int(char*, size_t)> ours;
    std::function<int(char*, size_t)> host;
};

// Pastes one argument list into two lambdas, since variadic arguments cannot be stored and passed
// on twice. The format must be a string literal, because the row's name is joined from it at
// compile time, and at least one argument must follow it. The lambdas capture nothing, so local
// variables cannot be arguments.
#define FORMAT_ROW(format, ...)                                                                           \
    FormatCase {                                                                                          \
        format " | " #__VA_ARGS__, [](char* b, size_t n) { return snprintf(b, n, format, __VA_ARGS__); }, \
            [](char* b, size_t n) { return __real_snprintf(b, n, format, __VA_ARGS__); }                  \
    }

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, MatchesTheHostLibrary) {
    char ours[128];
    char host[128];
    // Filled with a non-zero byte, so that a missing terminator is not hidden by a zero already in
    // the buffer.
    std::memset(ours, 0x7F, sizeof(ours));
    std::memset(host, 0x7F, sizeof(host));
    // The returned lengths must agree as well as the texts.
    EXPECT_EQ(GetParam().ours(ours, sizeof(ours)), GetParam().host(host, sizeof(host)));
    EXPECT_STREQ(ours, host);
}

// Some rows are chosen for their edge cases: 2.5 and 3.5 without decimals round to the even 2 and
// 4, 999.9996 carries over to 1000.000, 300 as unsigned char is 300 - 256 = 44, 70000 as short is
// 70000 - 65536 = 4464, and zero with precision 0 prints no digit. Tests are named by index
// because the formats hold characters that a test name may not contain.
INSTANTIATE_TEST_SUITE_P(
    Conversions, Format,
    testing::Values(FORMAT_ROW("%d %i %u", -42, 7, 4000000000U), FORMAT_ROW("%ld %lu", -5L, 123456789UL),
                    FORMAT_ROW("%lld %llu", -9000000000LL, 18000000000000000000ULL), FORMAT_ROW("%zu", size_t{77}),
                    FORMAT_ROW("%x %X %lx %#x", 0xbeefU, 0xbeefU, 0x12345678UL, 255U), FORMAT_ROW("%08lx", 0xabcUL),
                    FORMAT_ROW("%p", reinterpret_cast<void*>(0x1234)), FORMAT_ROW("[%-17s]", "left"),
                    FORMAT_ROW("[%17s]", "right"), FORMAT_ROW("[%.3s]", "truncated"), FORMAT_ROW("%s", "(none)"),
                    FORMAT_ROW("%c%c%%", 'o', 'k'), FORMAT_ROW("[%5.1f]", 3.14159), FORMAT_ROW("%0.2f", 2.005),
                    FORMAT_ROW("%f", -0.5), FORMAT_ROW("%.0f %.0f", 2.5, 3.5), FORMAT_ROW("%.3f", 999.9996),
                    FORMAT_ROW("[% d] [%+d] [%05d] [%-5d]", 3, 3, -42, 9), FORMAT_ROW("[%*d] [%.*d]", 6, 12, 4, 7),
                    FORMAT_ROW("%hhu %hd", 300, 70000), FORMAT_ROW("[%.0d]", 0), FORMAT_ROW("%o %#o", 8U, 8U)),
    [](const testing::TestParamInfo<FormatCase>& info) { return "Row" + std::to_string(info.index); });

TEST(Format, SnprintfTruncatesAndCounts) {
    char buffer[6];
    // The result is the full length of 8, although the buffer takes only 5 characters and the
    // terminator. A result not below the size is how a caller detects truncation.
    EXPECT_EQ(snprintf(buffer, sizeof(buffer), "%s", "abcdefgh"), 8);
    EXPECT_STREQ(buffer, "abcde");
    // With size 0 nothing is written, so a null buffer is allowed and the call just measures.
    EXPECT_EQ(snprintf(nullptr, 0, "%d", 12345), 5);
    char unlimited[32];
    EXPECT_EQ(sprintf(unlimited, "%s-%d", "no limit", 1), 10);
    EXPECT_STREQ(unlimited, "no limit-1");
}

TEST(Format, PrecisionBoundsAnUnterminatedText) {
    // Exactly the three bytes the precision allows exist: the sanitizers see any read past them.
    char* bytes = static_cast<char*>(::operator new(3));
    memcpy(bytes, "abc", 3);
    char buffer[8];
    EXPECT_EQ(snprintf(buffer, sizeof(buffer), "[%.*s]", 3, bytes), 5);
    EXPECT_STREQ(buffer, "[abc]");
    ::operator delete(bytes);
}

// Before the scheduler there is no thread: output goes to the log's raw output.
void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(reinterpret_cast<const char*>(data), size);
}

TEST(Stdout, WithoutAThreadGoesToTheLog) {
    std::vector<std::string> chunks;
    ASSERT_TRUE(kelo_log_add_handler({capture, &chunks}));
    // The count of 3 includes the line end that puts adds. Text and line end reach the log as two
    // separate writes.
    int written = puts("ok");
    // Removed before the checks, as the handler points to a local vector.
    kelo_log_remove_handler({capture, &chunks});
    EXPECT_EQ(written, 3);
    EXPECT_EQ(chunks, (std::vector<std::string>{"ok", "\n"}));
}

// The input and output of one thread, reached by the callbacks through their context pointer. It
// must outlive the thread that uses it.
struct ThreadIo {
    std::string out;
    std::vector<size_t> writes;
    std::string in;
    size_t reads = 0;
};

void write_out(const char* data, size_t size, void* context) {
    auto* io = static_cast<ThreadIo*>(context);
    io->out.append(data, size);
    io->writes.push_back(size);
}

// Hands out at most size bytes and removes them from the front of the input, so the next read
// continues there. Once the input is empty it returns 0.
size_t read_in(char* buffer, size_t size, uint32_t, void* context) {
    auto* io = static_cast<ThreadIo*>(context);
    io->reads++;
    size_t count = std::min(size, io->in.size());
    std::memcpy(buffer, io->in.data(), count);
    io->in.erase(0, count);
    return count;
}

// The callbacks are set from inside the new thread because the setters take no thread argument and
// apply to the calling one. They must be in place before the body does any input or output.
void in_thread(ThreadIo& io, const std::function<void()>& body) {
    kernel_fixture::run_in_thread([&] {
        kelo_thread_set_stdout_callback(write_out, &io);
        kelo_thread_set_stdin_callback(read_in, &io);
        body();
    });
}

TEST(Stdout, PutsAndPrintfReachTheThreadsSink) {
    ThreadIo io;
    int written = 0;
    in_thread(io, [&] {
        written = puts("ok");
        printf("x=%d ", 5);
        putchar('y');
        // Text for stderr lands in the same sink as stdout, in the order of the calls.
        putc('z', stderr);
        fputs("!\n", stdout);
        // This text has no line end, so the flush has to bring it to the sink before the body
        // ends.
        printf("partial");
        fflush(stdout);
    });
    EXPECT_EQ(written, 3);
    EXPECT_EQ(io.out, "ok\nx=5 yz!\npartial");
}

TEST(Stdin, FgetcReadsTheThreadsInputOnly) {
    ThreadIo io;
    // The byte 0xFF must come back as 255. Passed through a signed char it would turn into -1 and
    // look like the end of the input.
    io.in = "A\xff";
    std::vector<int> results;
    size_t reads_for_stderr = 0;
    in_thread(io, [&] {
        results.push_back(fgetc(stderr));
        // Taken before the first read from stdin, so it counts only what fgetc on stderr caused.
        reads_for_stderr = io.reads;
        results.push_back(fgetc(stdin));
        results.push_back(getchar());
        results.push_back(fgetc(stdin)); // nothing left: the read returns 0
    });
    EXPECT_EQ(reads_for_stderr, 0U) << "another stream does not read";
    EXPECT_EQ(results, (std::vector<int>{-1, 'A', 0xFF, -1}));
}

TEST(LibraryCrashes, AssertionAndAbortEndInTheCrashRoutine) {
    // Called directly, because the assert macro disappears when NDEBUG is defined. The line end
    // right after the expression shows that file, line and function are not added to the message.
    EXPECT_EXIT(__assert_fail("count > 0", "file.c", 12, "function"), testing::ExitedWithCode(RtosHostExitHalt),
                "\\[main\\] count > 0\r\n");
    EXPECT_EXIT(abort(), testing::ExitedWithCode(RtosHostExitHalt), "\\[main\\] AbortHandler\r\n");
}

} // namespace
