// The Wi-Fi network's name server: a table of names that resolve to the host.
#include "dns_table.h"

#include <cstring>

namespace hostnet {
namespace {

// Keeps a set of host names and answers DNS queries for them with an address the caller passes in.
// Names are normalised on the way in and at look-up, so case and one trailing dot make no
// difference. answer works on a bare DNS message; answer_frame unwraps an Ethernet, IPv4 and UDP
// frame, calls answer and wraps the result for the sender. An empty vector means that no reply is
// to be sent.
constexpr uint16_t kTypeA = 1, kTypeAny = 255, kClassIn = 1;
constexpr uint8_t kNoSuchName = 3;
constexpr uint32_t kTtlSeconds = 60;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Overwrites in place, so the vector must already hold both bytes; push16 is the one that appends.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t value) {
    v[at] = static_cast<uint8_t>(value >> 8);
    v[at + 1] = static_cast<uint8_t>(value);
}

void push16(std::vector<uint8_t>& v, uint16_t value) {
    v.push_back(static_cast<uint8_t>(value >> 8));
    v.push_back(static_cast<uint8_t>(value));
}

void push32(std::vector<uint8_t>& v, uint32_t value) {
    push16(v, static_cast<uint16_t>(value >> 16));
    push16(v, static_cast<uint16_t>(value));
}

// One's complement sum of big-endian words, inverted. An odd last byte counts as the high half of
// a word. Carries are folded until none is left, as one pass may not do: 0x1FFFF becomes 0x10000,
// then 1. The sum argument lets the caller add in a pseudo header.
uint16_t checksum(const uint8_t* data, size_t size, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < size; i += 2) sum += be16(data + i);
    if (size & 1) sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

// Returns the lower-case name without a trailing dot, or an empty string when refused, with the
// reason in why if given. "Router.LAN." becomes "router.lan".
std::string DnsTable::normalise(const std::string& name, std::string* why) {
    auto refuse = [&](const char* reason) {
        if (why) *why = reason;
        return std::string();
    };
    std::string out = name;
    // Removes one dot only, so "a.." still ends in an empty label and is refused after the loop.
    if (!out.empty() && out.back() == '.') out.pop_back();
    if (out.empty() || out.size() > 253) return refuse("a name takes 1 to 253 characters");
    // Length of the current label, reset at each dot.
    size_t label = 0;
    for (char& c : out) {
        if (c == '.') {
            if (label == 0) return refuse("a name has no empty label");
            label = 0;
            continue;
        }
        bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!fits) return refuse("a name holds only letters, digits, '-', '_' and dots");
        if (++label > 63) return refuse("a label takes at most 63 characters");
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (label == 0) return refuse("a name has no empty label");
    return out;
}

// Adding a name that is already listed also returns true; false means the name was refused.
bool DnsTable::add(const std::string& name, std::string* why) {
    std::string key = normalise(name, why);
    if (key.empty()) return false;
    names_.insert(key);
    return true;
}

bool DnsTable::remove(const std::string& name) {
    std::string key = normalise(name);
    return !key.empty() && names_.erase(key) > 0;
}

bool DnsTable::has(const std::string& name) const {
    std::string key = normalise(name);
    return !key.empty() && names_.count(key) > 0;
}

std::vector<std::string> DnsTable::names() const { return {names_.begin(), names_.end()}; }

std::vector<uint8_t> DnsTable::answer(const uint8_t* query, size_t size, uint32_t address) const {
    // 12 bytes is the fixed DNS header, and the question follows it.
    if (!query || size < 12) return {};
    uint16_t flags = be16(query + 2);
    // A query (QR 0), standard (opcode 0), one question, nothing else asked.
    if ((flags & 0x8000u) || ((flags >> 11) & 0xFu) != 0 || be16(query + 4) != 1) return {};
    std::string name;
    size_t at = 12;
    // Joins the length-prefixed labels with dots until the zero length byte. Each length is
    // checked against the remaining bytes before they are read.
    for (;;) {
        if (at >= size) return {};
        uint8_t length = query[at++];
        if (length == 0) break;
        if (length > 63 || at + length > size) return {};  // compression has no place in a lone question
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query + at), length);
        if (name.size() > 253) return {};
        at += length;
    }
    if (at + 4 > size) return {};
    uint16_t type = be16(query + at), klass = be16(query + at + 2);
    at += 4;
    if (klass != kClassIn) return {};
    // A name that normalise refuses, the empty root name included, counts as not listed and gets
    // the no-such-name reply.
    std::string key = normalise(name);
    bool listed = !key.empty() && names_.count(key) > 0;
    // A listed name asked for another type gets a reply without an error and without answers: the
    // name exists but has no such record.
    bool answered = listed && (type == kTypeA || type == kTypeAny);

    // Anything after the question is dropped, which is why the last two record counts are set to 0
    // below.
    std::vector<uint8_t> reply(query, query + at);                                      // header and question as asked
    uint16_t out_flags = static_cast<uint16_t>(0x8000u | 0x0400u | (flags & 0x0100u));  // QR, AA, RD as asked
    if (!listed) out_flags |= kNoSuchName;
    put16(reply, 2, out_flags);
    put16(reply, 6, answered ? 1 : 0);
    put16(reply, 8, 0);
    put16(reply, 10, 0);
    if (answered) {
        // A compression pointer to offset 12, where the question's name starts right after the
        // header.
        push16(reply, 0xC00C);  // the question's name
        push16(reply, kTypeA);
        push16(reply, kClassIn);
        push32(reply, kTtlSeconds);
        push16(reply, 4);
        // The address goes out high byte first: 0x01020304 becomes the bytes 1, 2, 3, 4.
        push32(reply, address);
    }
    return reply;
}

std::vector<uint8_t> DnsTable::answer_frame(const uint8_t* frame, size_t size, uint32_t server,
                                            const uint8_t server_mac[6], uint32_t address) const {
    // Smallest frame of interest: 14 bytes Ethernet, 20 IPv4 and 8 UDP, with the EtherType of
    // IPv4.
    if (!frame || size < 14 + 20 + 8 || be16(frame + 12) != 0x0800) return {};
    const uint8_t* ip = frame + 14;
    // The header length counts 4-byte words, so 5 means 20 bytes. The packet's own total is used
    // because a short Ethernet frame may carry padding after it.
    size_t header = (ip[0] & 0x0Fu) * 4u, total = be16(ip + 2);
    if ((ip[0] >> 4) != 4 || header < 20 || ip[9] != 17 || total < header + 8 || 14 + total > size) return {};
    const uint8_t* udp = ip + header;
    size_t udp_length = be16(udp + 4);
    // The UDP length includes its 8-byte header and must fit in what the IP packet has left.
    if (udp_length < 8 || udp_length > total - header) return {};
    std::vector<uint8_t> message = answer(udp + 8, udp_length - 8, address);
    if (message.empty()) return {};

    // Ethernet at 0, IPv4 at 14, UDP at 34, message at 42. Bytes not set below stay zero,
    // including both checksum fields.
    uint8_t head[42] = {};
    std::memcpy(head, frame + 6, 6);  // back to the sender
    std::memcpy(head + 6, server_mac, 6);
    head[12] = 0x08;
    // IPv4 with a header of five words, so no options are copied from the query.
    head[14] = 0x45;
    // The message is at most 287 bytes (header 12, question 259, answer 16), so the length fits
    // its 16-bit field.
    size_t ip_length = 20 + 8 + message.size();
    head[16] = static_cast<uint8_t>(ip_length >> 8);
    head[17] = static_cast<uint8_t>(ip_length);
    head[22] = 64;
    head[23] = 17;
    for (int i = 0; i < 4; i++) head[26 + i] = static_cast<uint8_t>(server >> (24 - 8 * i));
    std::memcpy(head + 30, ip + 12, 4);  // the sender's address
    // Must come after the other IP fields are set and while bytes 24-25 are still zero, since the
    // sum covers them.
    uint16_t ip_sum = checksum(head + 14, 20);
    head[24] = static_cast<uint8_t>(ip_sum >> 8);
    head[25] = static_cast<uint8_t>(ip_sum);
    head[35] = 53;
    std::memcpy(head + 36, udp, 2);  // the sender's port
    head[38] = static_cast<uint8_t>((8 + message.size()) >> 8);
    head[39] = static_cast<uint8_t>(8 + message.size());
    std::vector<uint8_t> out(head, head + sizeof(head));
    out.insert(out.end(), message.begin(), message.end());
    // The UDP checksum over the pseudo header, the header and the message.
    uint32_t pseudo = 0;
    // Adds the source and destination addresses, four words from offset 26.
    for (int i = 0; i < 8; i += 2) pseudo += be16(out.data() + 26 + i);
    // The rest of the pseudo header: protocol 17 and the UDP length.
    pseudo += 17 + static_cast<uint32_t>(8 + message.size());
    uint16_t sum = checksum(out.data() + 34, 8 + message.size(), pseudo);
    // In UDP over IPv4 a checksum of 0 means none was computed, so a computed 0 is sent as 0xFFFF.
    put16(out, 40, sum ? sum : 0xFFFF);
    return out;
}

}  // namespace hostnet
