// A fresh state folder per test: a new device. Removed with its files at the end.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "test_temp_root.h"

class StateDir {
public:
    StateDir() {
        std::string pattern = test_temp_root() + "/hal_state_XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~StateDir() {
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    StateDir(const StateDir&) = delete;
    StateDir& operator=(const StateDir&) = delete;

    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};
