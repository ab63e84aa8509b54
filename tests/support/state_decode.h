// State messages (the project's proto/state.proto) as the tests read them: decoded by Debian's protoc, and
// the time stamp read off the front. The includer defines STATE_PROTO_DIR (the proto folder).
#pragma once

#include <host_command.h>

#include <cstdint>
#include <fstream>
#include <string>

// protoc's text of the State message in the file.
inline HostCommand state_protoc_decode_file(const std::string& path) {
    return host_command("protoc --decode=TVK.State.State -I " STATE_PROTO_DIR " state.proto < " + path);
}

// The same for a message given in hexadecimal, written to scratch_path first.
inline HostCommand state_protoc_decode_hex(const std::string& hex, const std::string& scratch_path) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    std::ofstream(scratch_path, std::ios::binary) << bytes;
    return state_protoc_decode_file(scratch_path);
}

// The State's time stamp: field 1, fixed64, right after its tag byte.
inline uint64_t state_hex_timestamp(const std::string& hex) {
    uint64_t value = 0;
    for (int i = 8; i >= 1; i--)
        value = (value << 8) | std::stoul(hex.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
    return value;
}
