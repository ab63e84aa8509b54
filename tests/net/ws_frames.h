// WebSocket frames as a client writes them, and the server's frames read back, for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ws_frames {

// One client frame: b0 is FIN, RSV and the opcode; masked with a fixed key unless mask is false.
inline std::string client_frame(uint8_t b0, const std::string& payload, bool mask = true) {
    std::string out(1, static_cast<char>(b0));
    const uint8_t m = mask ? 0x80 : 0x00;
    size_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(m | n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(m | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(m | 127);
        for (int i = 7; i >= 0; i--) out += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) out.append(key, 4);
    for (size_t i = 0; i < n; i++) out += static_cast<char>(payload[i] ^ (mask ? key[i & 3] : 0));
    return out;
}

// A server frame at the front of bytes (unmasked): its length, or 0 while incomplete.
struct ServerFrame {
    uint8_t b0 = 0;
    std::string payload;
    size_t head_len = 0;
};

inline size_t take_server_frame(const std::string& bytes, ServerFrame* out) {
    if (bytes.size() < 2) return 0;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    uint64_t n = b[1] & 0x7F;
    size_t head = 2;
    if (b[1] & 0x80) return 0;  // a server never masks: taken as unreadable
    if (n == 126) {
        if (bytes.size() < 4) return 0;
        n = (uint64_t{b[2]} << 8) | b[3];
        head = 4;
    } else if (n == 127) {
        if (bytes.size() < 10) return 0;
        n = 0;
        for (int i = 2; i < 10; i++) n = (n << 8) | b[i];
        head = 10;
    }
    if (bytes.size() < head + n) return 0;
    out->b0 = b[0];
    out->payload = bytes.substr(head, n);
    out->head_len = head;
    return head + n;
}

}  // namespace ws_frames
