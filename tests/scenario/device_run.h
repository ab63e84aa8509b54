// Runs the virtual device program and collects what it printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DeviceRun {
    int exit_status = -1;
    std::string console;  // standard output
    std::string closing;  // standard error
};

DeviceRun device_run(const std::vector<std::string>& arguments);

// A new, empty state folder (a factory-new device) that is removed at the end of the test binary.
std::string device_new_state_dir();

// A new path in the same temporary folder (nothing is made there).
std::string device_temp_path(const std::string& name);

// A file's bytes ("" when it cannot be read).
std::string device_read_file(const std::string& path);

// Byte offset of a partition (0 or 1) of a card image, from its partition table (for mtools' "@@").
uint64_t device_card_partition_offset(const std::string& image, int index);
// A file of the card's main partition (its path there, "/apps_data/..."), read with mtools out of the
// state folder's card image; "" when it cannot be read.
std::string device_card_file(const std::string& state_dir, const std::string& path);

// The lines of text, split at "\n" with "\r" dropped.
std::vector<std::string> device_lines(const std::string& text);
