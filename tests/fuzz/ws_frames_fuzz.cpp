// WebSocket frames come from any client of the web server. The parser is fed the input frame by frame
// with a small limit: every frame it takes lies inside what is left, a delivered message lies inside the
// input or the reassembly buffer, control frames are short and final with a known opcode, the reassembly
// stays within the limit, and an error carries a close code.
#include <mg_net.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

static bool inside(struct mg_str part, const uint8_t* buf, size_t len) {
    if (part.len == 0) return true;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(part.buf);
    return at >= buf && at + part.len <= buf + len;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t limit = 4096;
    std::vector<uint8_t> bytes(data, data + size);
    struct mg_ws_rx rx = {};
    size_t at = 0;
    while (at < bytes.size()) {
        struct mg_ws_message m;
        uint16_t code = 0;
        int rc = mg_ws_next(&rx, bytes.data() + at, bytes.size() - at, limit, &m, &code);
        if (rc < 0) {
            if (code != MG_WS_CLOSE_PROTOCOL_ERROR && code != MG_WS_CLOSE_TOO_BIG) abort();
            break;
        }
        if (rc == 0) {
            if (code != 0 || m.flags != 0) abort();
            break;
        }
        if (static_cast<size_t>(rc) > bytes.size() - at || rc < 6) abort();
        if (rx.frag.len > limit) abort();
        if (m.flags) {
            unsigned op = MG_WS_OPCODE(m.flags);
            if (!(m.flags & MG_WS_FIN) || (m.flags & 0x70)) abort();
            if (op & 8) {
                if (op != WEBSOCKET_OP_CLOSE && op != WEBSOCKET_OP_PING && op != WEBSOCKET_OP_PONG) abort();
                if (m.data.len > MG_WS_MAX_CONTROL) abort();
                if (!inside(m.data, bytes.data() + at, static_cast<size_t>(rc))) abort();
            } else {
                if (op != WEBSOCKET_OP_TEXT && op != WEBSOCKET_OP_BINARY) abort();
                bool in_frame = inside(m.data, bytes.data() + at, static_cast<size_t>(rc));
                if (!in_frame && !inside(m.data, rx.frag.buf, rx.frag.len)) abort();
                if (m.data.len > limit) abort();
            }
        }
        at += static_cast<size_t>(rc);
    }
    mg_ws_rx_free(&rx);
    return 0;
}
