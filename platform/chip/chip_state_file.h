// Inside the chip models: fixed-size records kept as files of the virtual device's state folder.
// A file is replaced atomically (written beside it, then renamed), so a crash never leaves half a
// record behind.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace chip::state_file {

// The whole record, or false (nothing read into data beyond what the file held) when the file is
// missing or has another size.
inline bool read(const std::string& dir, const char* name, void* data, size_t size) {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    auto* bytes = static_cast<uint8_t*>(data);
    while (done < size) {
        ssize_t got = ::read(fd, bytes + done, size - done);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    uint8_t extra;
    bool longer = ::read(fd, &extra, 1) > 0;
    ::close(fd);
    return done == size && !longer;
}

inline bool write(const std::string& dir, const char* name, const void* data, size_t size) {
    std::string path = dir + "/" + name;
    std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "chip: cannot write %s\n", temp.c_str());
        return false;
    }
    size_t done = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (done < size) {
        ssize_t put = ::write(fd, bytes + done, size - done);
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    ::close(fd);
    if (done != size || ::rename(temp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "chip: cannot write %s\n", path.c_str());
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Host wall-clock time: what the device's backup domain lives through while the process is not
// running.
inline int64_t wall_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace chip::state_file
