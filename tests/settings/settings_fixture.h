// Files of the card as the settings tests set and read them (inside storage_fixture::run).
#pragma once

#include <storage.h>

#include <optional>
#include <string>

namespace settings_fixture {

// The whole file, or nothing when it is missing.
std::optional<std::string> read(Storage* storage, const std::string& path);
void write(Storage* storage, const std::string& path, const std::string& text);

}  // namespace settings_fixture
