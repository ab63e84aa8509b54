// One temporary folder for all that a test process writes, removed when that process ends normally.
// A death test's child (run anew from the same binary) inherits the folder through the environment, so
// the folders it makes before it crashes or exits go with its parent's.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

inline const std::string& test_temp_root() {
    static const struct Root {
        pid_t owner = getpid();
        std::string path;
        Root() {
            constexpr const char* kInherited = "VANTREL_TEST_TEMP_ROOT";
            const char* inherited = getenv(kInherited);
            std::error_code error;
            if (inherited && *inherited && std::filesystem::is_directory(inherited, error)) {
                path = inherited;
                owner = 0;  // the parent's: it removes the folder
                return;
            }
            const char* base = getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrel_test_XXXXXX";
            if (mkdtemp(pattern.data())) path = pattern;
            setenv(kInherited, path.c_str(), 1);
        }
        ~Root() {
            std::error_code ignored;
            if (getpid() == owner && !path.empty()) std::filesystem::remove_all(path, ignored);
        }
    } root;
    return root.path;
}

// Made before any test runs, so that a death test's child finds its parent's folder even when the
// parent had made none of its own yet.
inline const std::string& test_temp_root_at_start = test_temp_root();
