// Shared set-up of the hardware-layer tests: the console captured, the chip in its reset state, and
// test bodies run in a thread on the kernel in virtual time.
#pragma once

#include <chip.h>
#include <chip_host.h>
#include <cpu.h>
#include <gtest/gtest.h>
#include <kelo_thread.h>
#include <rtos.h>
#include <rtos_host.h>

#include <functional>
#include <string>

namespace hal_test {

// Everything the console port sent since the last take.
std::string console_take();
// Routes the console to standard error (death tests read it there) as well as to the capture.
void console_capture_reset();

// The chip as after power-on, the early stage run.
void boot_early();

// The body runs in a thread named "Test" at normal priority, on a fresh scheduler in virtual time.
void run_in_thread(std::function<void()> body);

} // namespace hal_test
