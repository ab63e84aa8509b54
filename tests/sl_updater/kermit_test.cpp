// The Kermit sender through its io functions: the packets it builds, byte for byte, and how its
// receiver answers what the boot loader sends back. The peer's packets are built here with a block
// check of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelo_log.h"
#include "kermit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns a small number into a printable character: 0 becomes a space and 94 becomes '~'. Above 94
// the result is no longer printable, which the test of a too large length uses.
uint8_t tochar(uint32_t x) { return static_cast<uint8_t>(x + 32); }

// Sums the bytes from one index up to but not including the other, folds bits 6 and 7 into the low
// six and makes the result printable. For the 'B' packet with sequence 3 the sum is 0x23 + 0x23 +
// 0x42 = 136; the two top bits give 2, 138 leaves 10 in six bits, and the check is '*'.
uint8_t check1(const Bytes& p, size_t from, size_t to) {
    uint32_t s = 0;
    for (size_t i = from; i < to; i++) s += p[i];
    return tochar((s + ((s & 0xC0u) >> 6)) & 0x3Fu);
}

// A normal packet from the receiver.
Bytes packet(char type, uint8_t seq, const Bytes& data) {
    // The length counts the sequence, type and check bytes besides the data, so an empty packet
    // has length 3, written '#'. It has to stay within 94, which leaves room for 91 data bytes.
    Bytes p{0x01, tochar(static_cast<uint32_t>(data.size()) + 3), tochar(seq), static_cast<uint8_t>(type)};
    for (uint8_t b : data) p.push_back(b);
    // The sum starts at index 1 because the start mark is not part of the check.
    p.push_back(check1(p, 1, p.size()));
    p.push_back(0x0D);
    return p;
}

// The receiver's Send-Init acknowledgement: MAXL 94, MAXLX as given, padded to size fields.
Bytes init_ack(uint32_t maxlx = 9024, size_t fields = 13) {
    // MAXLX travels as two digits of base 95: 9024 is 94 * 95 + 94, so both are '~', while 3 gives
    // the digits 0 and 3.
    Bytes d{tochar(94), tochar(5),          tochar(0),         0x40, tochar(13), '#', 'N', '1', ' ', tochar(2),
            tochar(0),  tochar(maxlx / 95), tochar(maxlx % 95)};
    // Cuts as well as pads: 12 fields drop the last MAXLX digit, and 20 add seven '_'.
    d.resize(fields, '_');
    return packet('Y', 0, d);
}

std::string g_log;

void log_handler(const uint8_t* data, size_t size, void*) { g_log.append(reinterpret_cast<const char*>(data), size); }

// One packet as the sender passed it on. The accessors index straight into the bytes, so they need
// a complete packet: mark, length, sequence and type, and for a long packet two length digits and
// a header check before the data.
struct Sent {
    Bytes bytes;
    char type() const { return static_cast<char>(bytes[3]); }
    uint8_t seq() const { return static_cast<uint8_t>(bytes[2] - 32); }
    bool is_long() const { return bytes[1] == ' '; }
    // The encoded data field.
    Bytes data() const {
        // Long packets carry three more header bytes. The last two bytes, the check and the
        // carriage return, are left out in both kinds.
        size_t from = is_long() ? 7 : 4;
        return Bytes(bytes.begin() + static_cast<long>(from), bytes.end() - 2);
    }
    // Has a meaning for long packets only, where it counts the encoded data and the check byte: 12
    // data bytes give 13, written as the digits 0 and 13.
    uint32_t lenx() const { return static_cast<uint32_t>(bytes[4] - 32) * 95 + static_cast<uint32_t>(bytes[5] - 32); }
};

// Plays both ends for the kermit object: it supplies the image through read and records the
// packets that come out of send. The object gets this instance as its context, so a Sender must
// stay where it was made.
struct Sender {
    Bytes image;
    size_t position = 0;
    std::vector<Sent> sent;
    kermit_t* kermit;

    static size_t read(void* context, uint8_t* buffer, size_t length) {
        auto* self = static_cast<Sender*>(context);
        // Returns what is left of the image and 0 once it is used up, which the sender takes as
        // the end of the file.
        size_t n = std::min(length, self->image.size() - self->position);
        if (n) std::memcpy(buffer, self->image.data() + self->position, n);
        self->position += n;
        return n;
    }
    static size_t send(void* context, const uint8_t* buffer, size_t length) {
        // The bytes are copied, since the buffer belongs to the caller and may be filled again for
        // the next packet.
        static_cast<Sender*>(context)->sent.push_back(Sent{Bytes(buffer, buffer + length)});
        return length;
    }

    explicit Sender(Bytes data = {}) : image(std::move(data)) {
        const kermit_io_t io{read, send};
        kermit = kermit_alloc(&io, this);
        // The log is shared by all tests, so each Sender starts with an empty one.
        g_log.clear();
        KeloLogHandler handler{log_handler, nullptr};
        kelo_log_add_handler(handler);
    }
    ~Sender() {
        kermit_free(kermit);
        // The same function and context pair as in the constructor identifies the handler to
        // remove.
        kelo_log_remove_handler(KeloLogHandler{log_handler, nullptr});
    }
    bool feed(const Bytes& bytes) { return kermit_feed_serial_data(kermit, bytes.data(), bytes.size()); }
    // Acknowledges the last packet sent.
    bool ack() { return feed(packet('Y', sent.back().seq(), {})); }
    // Starts and answers the Send-Init; the 'F' packet is then the last sent.
    void begin(uint32_t maxlx = 9024) {
        ASSERT_TRUE(kermit_start(kermit, 2));
        // The answer carries sequence 0, that of the Send-Init, and accepting it makes the sender
        // emit the file header at once.
        ASSERT_TRUE(feed(init_ack(maxlx)));
        ASSERT_EQ(sent.back().type(), 'F');
    }
    // Acknowledges every packet until the transfer is done; the decoded image it carried.
    void finish() {
        while (kermit_is_active(kermit)) ASSERT_TRUE(ack()) << g_log;
    }
};

// Decodes the control prefix the way a receiver does.
Bytes decode(const Bytes& data) {
    Bytes out;
    for (size_t i = 0; i < data.size(); i++) {
        if (data[i] != '#') {
            out.push_back(data[i]);
            continue;
        }
        // Takes the byte after the prefix, so the data must not end in a lone '#'.
        uint8_t c = data[++i];
        // Drops the top bit so that control bytes above 0x7F follow the same rule: "#@" gives
        // 0x00, "#?" gives 0x7F, and '#' with 0xDB gives 0x9B. Any other byte stands for itself,
        // so "##" gives '#'.
        uint8_t low = c & 0x7F;
        out.push_back(((low >= 0x40 && low <= 0x5F) || low == 0x3F) ? static_cast<uint8_t>(c ^ 0x40) : c);
    }
    return out;
}

TEST(KermitSender, SendInitPacketIsExact) {
    Sender s;
    ASSERT_TRUE(kermit_start(s.kermit, 2));
    ASSERT_EQ(s.sent.size(), 1u);
    // The length 0x30 stands for 16: sequence, type, 13 fields and check. The bytes from it to the
    // last field add up to 0x3D0, which folds to 0x13 and gives the check 0x33.
    const Bytes expected{0x01, 0x30, 0x20, 0x53, 0x7E, 0x22, 0x20, 0x40, 0x2D, 0x23,
                         0x4E, 0x31, 0x20, 0x22, 0x20, 0x7E, 0x7E, 0x33, 0x0D};
    EXPECT_EQ(s.sent[0].bytes, expected);
}

TEST(KermitSender, FileHeaderThenEncodedLongDataPacket) {
    // The bytes cover the encoding cases: two control bytes, the prefix itself, DEL, a control
    // byte with the top bit set, and two high bytes that go out unchanged.
    Sender s({0x00, 0x0D, 0x23, 0x7F, 0x9B, 0xA3, 0xFF});
    s.begin();
    EXPECT_EQ(s.sent.back().bytes, packet('F', 1, Bytes{'F', 'I', 'R', 'M', 'W', 'A', '.', 'R', 'P', 'S'}));
    ASSERT_TRUE(s.ack());
    // This refers into the list of sent packets, which may move when it grows, so the checks on it
    // have to come before finish sends more.
    const Sent& d = s.sent.back();
    ASSERT_EQ(d.type(), 'D');
    ASSERT_TRUE(d.is_long());
    EXPECT_EQ(d.seq(), 2);
    const Bytes encoded{0x23, 0x40, 0x23, 0x4D, 0x23, 0x23, 0x23, 0x3F, 0x23, 0xDB, 0xA3, 0xFF};
    EXPECT_EQ(d.data(), encoded);
    EXPECT_EQ(d.lenx(), encoded.size() + 1);
    EXPECT_EQ(d.bytes[6], check1(d.bytes, 1, 6)) << "HCHECK over LEN, SEQ, TYPE, LENX1, LENX2";
    EXPECT_EQ(d.bytes[d.bytes.size() - 2], check1(d.bytes, 1, d.bytes.size() - 2)) << "CHECK includes HCHECK";
    EXPECT_EQ(d.bytes.back(), 0x0D);
    s.finish();
    EXPECT_EQ(s.sent[s.sent.size() - 2].type(), 'Z');
    EXPECT_EQ(s.sent.back().type(), 'B');
    EXPECT_NE(g_log.find("File transfer done"), std::string::npos);
}

TEST(KermitSender, ZerosSplitSoNoPacketExceedsTheExtendedLength) {
    // Each zero takes two bytes, so all 4512 would need 9024 and the check one more, just over the
    // limit. 4511 fit with a LENX of 9023, and the last zero goes into a second packet.
    Sender s(Bytes(4512, 0x00));
    s.begin();
    s.finish();
    Bytes carried;
    size_t data_packets = 0;
    for (const Sent& p : s.sent) {
        if (p.type() != 'D') continue;
        data_packets++;
        EXPECT_LE(p.lenx(), 9024u);
        Bytes part = decode(p.data());
        carried.insert(carried.end(), part.begin(), part.end());
    }
    EXPECT_EQ(data_packets, 2u);
    // Index 2 is the first data packet, after the Send-Init and the file header.
    EXPECT_EQ(s.sent[2].lenx(), 4511u * 2 + 1) << "the first packet carries (MAXLX - 1) / 2 bytes";
    EXPECT_EQ(carried, s.image);
}

TEST(KermitSender, EmptyImageSendsEofRightAfterTheFileHeader) {
    Sender s;
    s.begin();
    ASSERT_TRUE(s.ack());
    // The end of file takes sequence 2, which a data packet would otherwise have had.
    EXPECT_EQ(s.sent.back().bytes, packet('Z', 2, {}));
    EXPECT_NE(g_log.find("EOF packet"), std::string::npos);
    s.finish();
    EXPECT_EQ(s.sent.back().bytes, packet('B', 3, {}));
}

TEST(KermitSender, SequenceWrapsModulo64) {
    Bytes image(100);
    // Multiplying by 7 gives 100 different byte values, so a lost, repeated or swapped packet
    // shows in the comparison.
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7);
    Sender s(image);
    s.begin(3);  // one image byte per packet
    s.finish();
    // Send-Init, file header, 100 data packets, end of file and end of transmission make 104.
    ASSERT_EQ(s.sent.size(), 1u + 1 + 100 + 2);
    Bytes carried;
    for (size_t i = 0; i < s.sent.size(); i++) {
        // The packet at index 64 is back at sequence 0, and the last one, at index 103, has 39.
        EXPECT_EQ(s.sent[i].seq(), i % 64) << i;
        if (s.sent[i].type() == 'D') {
            Bytes part = decode(s.sent[i].data());
            carried.insert(carried.end(), part.begin(), part.end());
        }
    }
    EXPECT_EQ(carried, image);
}

TEST(KermitSender, ExtendedLengthTooSmallForOneByteFails) {
    Sender s({1, 2, 3});
    // A limit of 2 leaves one byte beside the check, but each of these image bytes is a control
    // byte that needs two.
    s.begin(2);
    EXPECT_FALSE(s.ack());
    EXPECT_EQ(s.sent.back().type(), 'F') << "no empty data packet passes for the end of the file";
}

TEST(KermitSender, LongerSendInitAcknowledgementIsAccepted) {
    Sender s;
    ASSERT_TRUE(kermit_start(s.kermit, 2));
    // Twenty fields are seven more than needed; the extra ones are ignored. Twelve are too few, as
    // the case in the next test shows.
    EXPECT_TRUE(s.feed(init_ack(9024, 20)));
    EXPECT_EQ(s.sent.back().type(), 'F');
    EXPECT_NE(g_log.find("Established max len: 94, max ext len: 9024"), std::string::npos);
}

// Bytes from the boot loader that end the transfer while it waits for the Send-Init answer.
TEST(KermitSender, ReceiverErrors) {
    // What the peer sends and the log text that names the reason for the refusal.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* log;
    };
    Bytes bad_check = init_ack();
    // Changes the check byte, which stands just before the carriage return.
    bad_check[bad_check.size() - 2] ^= 1;
    Bytes bad_end = init_ack();
    bad_end.back() = 'x';
    Bytes cr_in_data = init_ack();
    // Index 6 is the third data byte, so the carriage return arrives while the length still
    // promises more.
    cr_in_data[6] = 0x0D;
    const Case cases[] = {
        {"length below 3", {0x01, tochar(2), tochar(0), 'Y', 0x0D}, "Invalid packet length: 2 < 3"},
        {"length above MAXL", {0x01, tochar(95)}, "Invalid packet length: 95 > 94"},
        {"long packet from the peer",
         {0x01, ' ', tochar(0), 'Y', tochar(0), tochar(2)},
         "Invalid packet length: 0 < 3"},
        {"carriage return in the data", cr_in_data, "End of line inside a packet"},
        {"bad end", bad_end, "Invalid end of packet"},
        {"bad check", bad_check, "Invalid checksum"},
        {"broken sequencing", packet('Y', 5, Bytes(13, '~')), "Broken sequencing"},
        {"12-byte acknowledgement", init_ack(9024, 12), "Invalid ACK packet size: 12"},
        {"NAK", packet('N', 0, {}), "NAK received"},
        {"unsupported type", packet('E', 0, {'x'}), "Unsupported packet type: 'E' (45h)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own Sender, because a failed one refuses whatever follows.
        Sender s;
        ASSERT_TRUE(kermit_start(s.kermit, 2));
        EXPECT_FALSE(s.feed(c.bytes));
        EXPECT_NE(g_log.find(c.log), std::string::npos) << g_log;
        EXPECT_EQ(s.sent.size(), 1u) << "nothing is sent again";
    }
}

TEST(KermitSender, ErrorStateRefusesEveryLaterByte) {
    Sender s;
    ASSERT_TRUE(kermit_start(s.kermit, 2));
    EXPECT_FALSE(s.feed({0x01, tochar(1)}));
    // Without this, the text looked for below could come from the first failure instead of the
    // refused acknowledgement.
    g_log.clear();
    EXPECT_FALSE(s.feed(init_ack()));
    EXPECT_NE(g_log.find("Error state"), std::string::npos);
    kermit_reset_state(s.kermit);
    ASSERT_TRUE(kermit_start(s.kermit, 2));
    EXPECT_TRUE(s.feed(init_ack())) << "a reset starts over";
}

TEST(KermitSender, AckInAnyOtherStateFails) {
    Sender s;
    // Nothing has been sent yet, so 63, the number before 0 modulo 64, gets past the sequence
    // check and the packet reaches the check of the state.
    EXPECT_FALSE(s.feed(packet('Y', 63, {})));
    EXPECT_NE(g_log.find("Invalid state for ACK packet: 0"), std::string::npos);
}

}  // namespace
