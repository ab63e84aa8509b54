// The boot loader's Kermit receiver, as the co-processor model runs it: one file, normal and long
// packets with type-1 checks, control prefix "#", no eighth-bit prefix, no repeat counts, no windows.
// It announces MAXL 94 and MAXLX 9024 in a 13-field Send-Init acknowledgement and answers each packet
// with an ACK, or a NAK when the packet is out of sequence, fails a check, is longer than announced or
// carries a bare control byte in its data (a line would have eaten it). Host code, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace coproc {

class KermitReceiver {
public:
    enum class Outcome { Receiving, Done, Failed };

    // A byte from the line; the reply packet to send, if this byte completed a packet.
    std::optional<std::vector<uint8_t>> feed(uint8_t byte);

    Outcome outcome() const { return outcome_; }
    const std::vector<uint8_t>& file() const { return file_; }
    const std::string& file_name() const { return file_name_; }
    // Why the last NAK was sent ("" before the first).
    const std::string& last_error() const { return last_error_; }
    // Faults of the model: NAK the next data packet, or send its ACK with a wrong check.
    void nak_next_data() { nak_next_data_ = true; }
    void corrupt_next_data_ack() { corrupt_next_data_ack_ = true; }

    static constexpr uint32_t kMaxl = 94;
    static constexpr uint32_t kMaxlx = 9024;

private:
    std::vector<uint8_t> reply(uint8_t type, uint8_t seq, const std::vector<uint8_t>& data, bool corrupt = false);
    std::vector<uint8_t> nak(const std::string& why);
    std::optional<std::vector<uint8_t>> packet_complete();
    bool decode(std::vector<uint8_t>* out);

    enum class Field { Mark, Len, Seq, Type, Lenx1, Lenx2, Hcheck, Data, Check, End };
    Field field_ = Field::Mark;
    std::vector<uint8_t> head_;  // LEN, SEQ, TYPE (and LENX1, LENX2, HCHECK) as received
    std::vector<uint8_t> data_;
    size_t data_len_ = 0;
    bool long_packet_ = false;
    uint8_t check_ = 0;
    uint8_t expected_seq_ = 0;
    bool init_done_ = false;
    Outcome outcome_ = Outcome::Receiving;
    std::vector<uint8_t> file_;
    std::string file_name_;
    std::string last_error_;
    bool nak_next_data_ = false;
    bool corrupt_next_data_ack_ = false;
};

}  // namespace coproc
