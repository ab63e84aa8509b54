// Shared set-up: the chip in its reset state with the early and clock stages run, log lines captured,
// test bodies in a thread on the kernel in virtual time, and a fresh state folder per test.
#pragma once

#include <chip.h>
#include <chip_host.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace board_fixture {

// Log lines written since the last take.
std::string log_take();

// Chip reset, early stage; the body then runs in a thread after the late clock stage.
void run(std::function<void()> body);

// A new empty folder under the test's temporary directory.
std::string fresh_state_dir();

}  // namespace board_fixture
