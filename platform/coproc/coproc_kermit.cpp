/*
 * Receives a file over Kermit one byte at a time and hands back the packets to send in return.
 * feed() splits the byte stream into header, data and check, and passes a finished packet to
 * packet_complete(), which verifies it, acts on its type and answers 'Y' or, through nak(), 'N'.
 * The parser fields, the expected sequence number and outcome_ carry over between calls. Once
 * outcome_ leaves Receiving, further bytes are ignored.
 */
#include "coproc_kermit.h"

namespace coproc {
namespace {

uint8_t tochar(uint32_t x) { return static_cast<uint8_t>(x + 32); }
uint32_t unchar(uint8_t c) { return static_cast<uint32_t>(c) - 32; }  // wraps for bytes below 32

// Type-1 check, written from the sum's definition: fold bits 6 and 7 back into the low six.
uint8_t block_check(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    uint32_t sum = 0;
    for (size_t i = from; i < to; i++) sum += bytes[i];
    // A sum of 193 has 3 in bits 6 and 7, so it folds to 196, and 196 % 64 = 4 goes out as '$'
    // (36).
    uint32_t folded = sum + ((sum >> 6) & 3u);
    return tochar(folded % 64u);
}

// Control bytes of both halves and DEL; 0xFF may go bare (only DEL itself is prefixed).
bool bare_control(uint8_t b) { return (b & 0x60u) == 0 || b == 0x7Fu; }

}  // namespace

std::vector<uint8_t> KermitReceiver::reply(uint8_t type, uint8_t seq, const std::vector<uint8_t>& data, bool corrupt) {
    std::vector<uint8_t> p;
    p.reserve(data.size() + 6);
    p.push_back(0x01);
    // The length counts sequence, type and check besides the data, so an empty reply carries 3,
    // sent as '#'.
    p.push_back(tochar(static_cast<uint32_t>(data.size()) + 3));
    p.push_back(tochar(seq));
    p.push_back(type);
    for (uint8_t b : data) p.push_back(b);
    // Starts at index 1 because the 0x01 mark is not part of the sum.
    uint8_t check = block_check(p, 1, p.size());
    if (corrupt) check = tochar((unchar(check) + 1) % 64u);
    p.push_back(check);
    p.push_back(0x0D);
    return p;
}

std::vector<uint8_t> KermitReceiver::nak(const std::string& why) {
    last_error_ = why;
    outcome_ = Outcome::Failed;  // the boot loader gives up on the transfer; the sender starts over
    return reply('N', expected_seq_, {});
}

// Undoes the '#' quoting; false means the data breaks the quoting rules, and out may then be
// partly filled.
bool KermitReceiver::decode(std::vector<uint8_t>* out) {
    for (size_t i = 0; i < data_.size(); i++) {
        uint8_t b = data_[i];
        if (bare_control(b)) return false;
        if (b != '#') {
            out->push_back(b);
            continue;
        }
        if (++i == data_.size()) return false;  // a prefix with nothing after it
        uint8_t c = data_[i];
        uint8_t low = c & 0x7Fu;
        // "#M" gives 0x0D and "#?" gives 0x7F, while "##" falls outside both ranges and stays a
        // literal '#'.
        bool control_form = (low >= 0x40u && low <= 0x5Fu) || low == 0x3Fu;
        out->push_back(control_form ? static_cast<uint8_t>(c ^ 0x40u) : c);
    }
    return true;
}

// Check and sequence are tested before anything is stored, so a damaged or repeated packet never
// reaches file_; either one ends the transfer.
std::optional<std::vector<uint8_t>> KermitReceiver::packet_complete() {
    std::vector<uint8_t> all = head_;
    all.insert(all.end(), data_.begin(), data_.end());
    uint8_t seq = static_cast<uint8_t>(unchar(head_[1]) & 0x3Fu);
    uint8_t type = head_[2];
    if (block_check(all, 0, all.size()) != check_) return nak("bad check");
    if (seq != expected_seq_) return nak("out of sequence");
    if (type == 'S') {
        if (init_done_) return nak("second Send-Init");
        init_done_ = true;
        expected_seq_ = (expected_seq_ + 1) % 64;
        // These must agree with the parser: '#' is the prefix decode() expects, '1' the check
        // block_check() computes, and the last two bytes give kMaxlx in base 95, as Lenx1 and
        // Lenx2 are read.
        std::vector<uint8_t> params{
            tochar(kMaxl), tochar(10),          tochar(0),          0x40, tochar(13), '#', 'N', '1', ' ', tochar(2),
            tochar(0),     tochar(kMaxlx / 95), tochar(kMaxlx % 95)};
        return reply('Y', seq, params);
    }
    if (!init_done_) return nak("no Send-Init");
    std::vector<uint8_t> decoded;
    if (!decode(&decoded)) return nak("bare control byte in the data");
    bool corrupt = false;
    switch (type) {
        case 'F': file_name_.assign(decoded.begin(), decoded.end()); break;
        case 'D':
            if (nak_next_data_) {
                nak_next_data_ = false;
                return nak("refused by a fault");
            }
            // The data is still stored and the sequence advances; only the check of the answer is
            // spoiled.
            corrupt = corrupt_next_data_ack_;
            corrupt_next_data_ack_ = false;
            file_.insert(file_.end(), decoded.begin(), decoded.end());
            break;
        case 'Z': break;
        case 'B': outcome_ = Outcome::Done; break;
        default: return nak(std::string("unexpected packet type ") + static_cast<char>(type));
    }
    expected_seq_ = (expected_seq_ + 1) % 64;
    return reply('Y', seq, {}, corrupt);
}

// Returns a packet to send, or nullopt while there is nothing to answer. A refusal in mid-packet
// leaves field_ where it was, since outcome_ already blocks further input.
std::optional<std::vector<uint8_t>> KermitReceiver::feed(uint8_t byte) {
    if (outcome_ != Outcome::Receiving) return std::nullopt;
    switch (field_) {
        case Field::Mark:
            if (byte == 0x01) {
                head_.clear();
                data_.clear();
                long_packet_ = false;
                field_ = Field::Len;
            }
            return std::nullopt;
        case Field::Len:
            head_.push_back(byte);
            // A length of zero marks a long packet, whose real length follows the type. Bytes
            // below 32 wrap to huge values in unchar() and fail the range test.
            if (byte == tochar(0)) {
                long_packet_ = true;
            } else if (unchar(byte) < 3 || unchar(byte) > kMaxl) {
                return nak("bad length");
            } else {
                data_len_ = unchar(byte) - 3;
            }
            field_ = Field::Seq;
            return std::nullopt;
        case Field::Seq:
            head_.push_back(byte);
            field_ = Field::Type;
            return std::nullopt;
        case Field::Type:
            head_.push_back(byte);
            field_ = long_packet_ ? Field::Lenx1 : (data_len_ ? Field::Data : Field::Check);
            return std::nullopt;
        case Field::Lenx1:
            head_.push_back(byte);
            field_ = Field::Lenx2;
            return std::nullopt;
        case Field::Lenx2: {
            head_.push_back(byte);
            uint32_t lenx = unchar(head_[3]) * 95 + unchar(byte);
            // The digits are checked one by one because a wrapped one could still yield a
            // plausible sum. '!' and '%' give 1 * 95 + 5 = 100, hence 99 data bytes plus the
            // check.
            if (unchar(head_[3]) > 94 || unchar(byte) > 94 || lenx < 1 || lenx > kMaxlx)
                return nak("bad extended length");
            data_len_ = lenx - 1;
            field_ = Field::Hcheck;
            return std::nullopt;
        }
        case Field::Hcheck:
            if (block_check(head_, 0, head_.size()) != byte) return nak("bad header check");
            // Added only after its own test, yet needed in head_ because the packet's final check
            // covers it too.
            head_.push_back(byte);
            // Empty data must skip Field::Data, which compares sizes only after storing a byte and
            // would never match zero.
            field_ = data_len_ ? Field::Data : Field::Check;
            return std::nullopt;
        case Field::Data:
            data_.push_back(byte);
            if (data_.size() == data_len_) field_ = Field::Check;
            return std::nullopt;
        case Field::Check:
            check_ = byte;
            field_ = Field::End;
            return std::nullopt;
        case Field::End:
            field_ = Field::Mark;
            if (byte != 0x0D) return nak("no end of line");
            return packet_complete();
    }
    return std::nullopt;
}

}  // namespace coproc
