// The WebSocket frame parser on its own: length forms, masks, fragments and the protocol errors.
#include <gtest/gtest.h>
#include <mg_net.h>

#include <string>
#include <vector>

#include "ws_frames.h"

namespace {

using ws_frames::client_frame;

// Outcome of one run: rc holds the last mg_ws_next result, not a total, and stays 0 when the input
// is empty because the loop is never entered.
struct Parsed {
    int rc = 0;
    uint16_t code = 0;
    std::vector<std::pair<unsigned, std::string>> messages;  // flags, data
    size_t fragments = 0;
};

// Feeds the bytes frame by frame until they are used up, more are needed or an error ends them.
Parsed parse_all(std::string bytes, size_t limit = MG_MAX_RECV_SIZE) {
    Parsed out;
    // One state serves every frame of the run, since a fragmented message spans several calls; it
    // starts zeroed and is released after the loop on success and error alike.
    mg_ws_rx rx{};
    size_t at = 0;
    while (at < bytes.size()) {
        mg_ws_message m;
        // The parser takes a non-const pointer, so bytes is passed by value and the caller's
        // string stays untouched.
        out.rc = mg_ws_next(&rx, reinterpret_cast<uint8_t*>(&bytes[at]), bytes.size() - at, limit, &m, &out.code);
        if (out.rc <= 0) break;
        at += static_cast<size_t>(out.rc);
        // A consumed frame with zero flags completed no message: it was a fragment held back for a
        // later frame.
        if (m.flags)
            out.messages.emplace_back(m.flags, std::string(m.data.buf, m.data.len));
        else
            out.fragments++;
    }
    mg_ws_rx_free(&rx);
    return out;
}

TEST(MgWsParse, LengthFormsAndMasks) {
    for (size_t size : {0u, 5u, 125u, 126u, 300u, 65535u, 65536u, 70000u}) {
        std::string payload(size, '\0');
        // The pattern repeats only every 256 bytes, so a payload shifted by a few bytes or
        // unmasked with the wrong key byte would not compare equal.
        for (size_t i = 0; i < size; i++) payload[i] = static_cast<char>(i * 7);
        std::string frame = client_frame(0x82, payload);
        // Two fixed bytes and the four-byte key make 6; the 16-bit length adds 2 and the 64-bit
        // length adds 8.
        size_t head = size < 126 ? 6 : size <= 0xFFFF ? 8 : 14;
        ASSERT_EQ(frame.size(), head + size);
        Parsed p = parse_all(frame);
        ASSERT_EQ(p.rc, static_cast<int>(frame.size())) << size;
        ASSERT_EQ(p.messages.size(), 1u);
        EXPECT_EQ(p.messages[0].first, 0x82u);
        EXPECT_EQ(p.messages[0].second, payload) << size;
        // Every strict prefix asks for more bytes.
        for (size_t cut : {size_t{0}, size_t{1}, head - 1, head, frame.size() - 1}) {
            // With an empty payload the head is the whole frame, so cut 6 of 6 is no strict
            // prefix.
            if (cut >= frame.size()) continue;
            EXPECT_EQ(parse_all(frame.substr(0, cut)).rc, 0) << size << " cut " << cut;
        }
    }
    // A 16-bit form may carry a short length; the parser takes it as written.
    std::string padded = std::string("\x81\xFE\x00\x02", 4) + std::string(4, '\0') + "ok";
    Parsed p = parse_all(padded);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].second, "ok");
}

TEST(MgWsParse, FragmentsReassembleAroundControlFrames) {
    std::string bytes = client_frame(0x01, "hel") + client_frame(0x89, "ping") + client_frame(0x00, "lo ") +
                        client_frame(0x80, "world") + client_frame(0x8A, "") + client_frame(0x82, "next");
    Parsed p = parse_all(bytes);
    // Only the last frame counts here: 2 + 4 key bytes + 4 of payload = 10.
    EXPECT_EQ(p.rc, static_cast<int>(client_frame(0x82, "next").size()));
    EXPECT_EQ(p.fragments, 2u);
    using M = std::pair<unsigned, std::string>;
    // The PING comes out before the text it interrupts, and the joined message carries FIN with
    // the first fragment's opcode: 0x80 | 0x01.
    EXPECT_EQ(p.messages, (std::vector<M>{{0x89, "ping"}, {0x81, "hello world"}, {0x8A, ""}, {0x82, "next"}}));
    // A reassembled message over the limit, and a single frame over it.
    Parsed big = parse_all(client_frame(0x02, std::string(600, 'a')) + client_frame(0x80, std::string(600, 'b')), 1000);
    // The first 600 bytes fit under 1000 and count as a fragment; the second 600 would make 1200.
    EXPECT_EQ(big.rc, -1);
    EXPECT_EQ(big.code, MG_WS_CLOSE_TOO_BIG);
    EXPECT_EQ(big.fragments, 1u);
    std::string huge("\x82\xFF\x00\x00\x00\x00\x00\x10\x00\x00", 10);  // 1 MB announced, nothing sent
    // Four key bytes complete the 14-byte head, so the refusal rests on the announced length
    // alone.
    Parsed one = parse_all(huge + std::string(4, '\0'));
    EXPECT_EQ(one.rc, -1);
    EXPECT_EQ(one.code, MG_WS_CLOSE_TOO_BIG);
}

TEST(MgWsParse, ProtocolErrorsClose1002) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"unmasked", client_frame(0x81, "hi", false)},
        {"RSV1", client_frame(0xC1, "hi")},
        {"RSV3", client_frame(0x91, "hi")},
        {"reserved data opcode 3", client_frame(0x83, "hi")},
        {"reserved control opcode 0xB", client_frame(0x8B, "")},
        {"control of 126 bytes", client_frame(0x89, std::string(126, 'p'))},
        {"fragmented PING", client_frame(0x09, "p")},
        {"CLOSE of one byte", client_frame(0x88, "x")},
        {"continuation first", client_frame(0x80, "x")},
        {"new message inside a fragmented one", client_frame(0x01, "a") + client_frame(0x81, "b")},
        {"64-bit length with its top bit", std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x01", 10) + "mask"},
    };
    for (const Case& c : cases) {
        Parsed p = parse_all(c.bytes);
        EXPECT_EQ(p.rc, -1) << c.what;
        EXPECT_EQ(p.code, MG_WS_CLOSE_PROTOCOL_ERROR) << c.what;
        // In the nested-message case the opening "a" is only a fragment, so even there nothing has
        // been delivered before the error.
        EXPECT_TRUE(p.messages.empty()) << c.what;
    }
}

}  // namespace
