// Output of test binaries straight to a host file descriptor, past the firmware's printf routing.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace host_output {

inline void write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written <= 0) return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

}  // namespace host_output
