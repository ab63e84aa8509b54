/*
 * Sets and reads whole files on the card through the storage API; a file that does not open reads
 * as nothing while an empty one reads as an empty string, so a test can tell them apart.
 */
#include "settings_fixture.h"

#include <gtest/gtest.h>

namespace settings_fixture {

std::optional<std::string> read(Storage* storage, const std::string& path) {
    File* file = storage_file_alloc(storage);
    std::optional<std::string> text;
    if (storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
        std::string data(storage_file_size(file), '\0');
        EXPECT_EQ(storage_file_read(file, data.data(), data.size()), data.size());
        text = data;
    }
    storage_file_free(file);
    return text;
}

void write(Storage* storage, const std::string& path, const std::string& text) {
    ASSERT_TRUE(storage_simply_write_entire_file(storage, path.c_str(), text.data(), text.size()));
}

}  // namespace settings_fixture
