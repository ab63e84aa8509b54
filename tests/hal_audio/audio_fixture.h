// Shared set-up: the chip in its reset state with the early stage run, log lines captured, and test
// bodies in a thread on the kernel in virtual time after the late clock stage.
#pragma once

#include <chip.h>
#include <chip_host.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace audio_test {

// Log lines written since the last take.
std::string log_take();

void run(std::function<void()> body);

}  // namespace audio_test
