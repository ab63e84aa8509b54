// "top 0" on a shell over a pipe: the least free stack of each thread is that thread's own.
#include <cli_commands.h>
#include <kelo_semaphore.h>
#include <kelo_thread.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "cli_session.h"

namespace {

const std::string kPrompt = "\r\n>: ";
constexpr uint32_t kStack = 4096;
constexpr uint32_t kTouched = 2048;

// Writes every byte of an area `bytes` deep below its caller's frame. Not instrumented, so that the
// area is on the thread's own stack in the sanitize build too.
__attribute__((noinline, no_sanitize("address"))) void touch_stack(size_t bytes) {
    volatile uint8_t* area = static_cast<volatile uint8_t*>(__builtin_alloca(bytes));
    for (size_t i = 0; i < bytes; i++) area[i] = 0x5a;
}

struct Row {
    uint32_t stack = 0;
    uint32_t stack_min = 0;
};

// The table's rows by thread name: names may hold spaces, so the columns are read from the right.
std::map<std::string, Row> rows_of(const std::string& table) {
    std::map<std::string, Row> rows;
    std::istringstream in(std::regex_replace(table, std::regex("\x1b\\[[0-9;]*[A-Za-z]|\r"), ""));
    std::regex row(R"(^\S+\s+(.+?)\s+\S+\s+\d+\s+0x[0-9a-f]{8}\s+(\d+)\s+(\d+)\s+\d+\s+[0-9.]+$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            rows[m[1]] = Row{static_cast<uint32_t>(std::stoul(m[2])), static_cast<uint32_t>(std::stoul(m[3]))};
        }
    }
    return rows;
}

// A thread that went kTouched bytes deep into its kStack shows at most kStack - kTouched free, less its
// own few frames above them (the optimised build's, which the default stage runs), and the same once
// more after it has done nothing since; no thread shows its whole stack free (each has run).
TEST(TopCommand, LeastFreeStackIsTheThreadsOwn) {
    cli_session::run([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "top", CliCommandFlagDefault, cli_command_top, nullptr, 2048);
        KeloSemaphore* touched = kelo_semaphore_alloc(1, 0);
        KeloSemaphore* finish = kelo_semaphore_alloc(1, 0);
        struct Semaphores {
            KeloSemaphore* touched;
            KeloSemaphore* finish;
        } semaphores{touched, finish};
        KeloThread* deep = kelo_thread_alloc_ex(
            "Deep", kStack,
            [](void* context) -> int32_t {
                auto* s = static_cast<Semaphores*>(context);
                touch_stack(kTouched);
                kelo_semaphore_release(s->touched);
                kelo_semaphore_acquire(s->finish, KeloWaitForever);
                return 0;
            },
            &semaphores);
        kelo_thread_start(deep);
        ASSERT_EQ(kelo_semaphore_acquire(touched, KeloWaitForever), KeloStatusOk);
        {
            cli_session::Session s(registry);
            s.read_until(">: ");
            s.type("top 0\r");
            std::map<std::string, Row> first = rows_of(s.read_until(kPrompt));
            s.type("top 0\r");
            std::map<std::string, Row> second = rows_of(s.read_until(kPrompt));
            ASSERT_TRUE(first.count("Deep") && second.count("Deep"));
            EXPECT_EQ(first["Deep"].stack, kStack);
            EXPECT_LE(first["Deep"].stack_min, kStack - kTouched);
#ifndef VANTREL_SANITIZE  // the sanitizers' frames above the touched bytes take more than that
            EXPECT_GT(first["Deep"].stack_min, kStack - kTouched - 256);
#endif
            EXPECT_EQ(second["Deep"].stack_min, first["Deep"].stack_min);
            EXPECT_GE(first.size(), 5u);  // the kernel's two, the test's, the shell's, top's, Deep
            for (const auto& [name, row] : first) EXPECT_LT(row.stack_min, row.stack) << name;
        }
        kelo_semaphore_release(finish);
        kelo_thread_join(deep);
        kelo_thread_free(deep);
        kelo_semaphore_free(touched);
        kelo_semaphore_free(finish);
        cli_registry_free(registry);
    });
}

}  // namespace
