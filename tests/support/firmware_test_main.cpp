// Test main of firmware test binaries: the log (which carries printf output without a thread, the test framework's
// included) goes to standard output, and the console to standard error, where death tests read crash reports.
#include "host_output.h"
#include <chip_host.h>
#include <gtest/gtest.h>
#include <kelo_log.h>

#include <cstdio>

namespace {

// Through the host library's own stdout buffer, which the framework's fortified printf calls also use,
// so the two kinds of output keep their order.
void log_to_stdout(const uint8_t* data, size_t size, void*) { fwrite(data, 1, size, stdout); }

void console_to_stderr(const uint8_t* data, size_t size, void*) { host_output::write_all(2, data, size); }

}  // namespace

int main(int argc, char** argv) {
    kelo_log_init();
    kelo_log_add_handler({log_to_stdout, nullptr});
    chip_serial_host_set_sink(6, console_to_stderr, nullptr);
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
