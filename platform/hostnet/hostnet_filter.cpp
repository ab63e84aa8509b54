// The egress filters of the host's user-mode networks.
#include "hostnet_filter.h"

#include <cstring>

namespace hostnet {
namespace {

// Judges frames from the device and rewrites addresses and ports for the connect maps, keeping no
// state between calls. A verdict first has the headers checked against the frame's length, then
// compares addresses and ports, and falls through to Drop. The rewriting functions find the
// transport header, match one end of the connection and edit the frame in place, patching
// checksums instead of summing the data again. Towards the network the verdict must come before
// the rewriting, because wifi_egress drops the host address with a mapped host port, which is just
// what a rewritten frame carries.
constexpr size_t kEthernetHeader = 14;
constexpr uint16_t kArp = 0x0806, kIpv4 = 0x0800;
constexpr uint8_t kTcp = 6, kUdp = 17;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    // The casts matter: a byte of 128 or more shifted by 24 would overflow an int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// payload points into the caller's frame and is good only as long as that is.
struct Ipv4 {
    uint32_t destination = 0;
    uint8_t protocol = 0;
    bool fragment = false;
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
};

// The frame's IPv4 header, checked against the frame's own length; false for anything else.
bool parse_ipv4(const uint8_t* frame, size_t size, Ipv4* out) {
    if (!frame || size < kEthernetHeader + 20 || be16(frame + 12) != kIpv4) return false;
    const uint8_t* ip = frame + kEthernetHeader;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the least an IPv4 header
    // can have.
    size_t header = (ip[0] & 0x0Fu) * 4u;
    size_t total = be16(ip + 2);
    // The total may be smaller than the frame, since Ethernet pads short ones: with 60 bytes and a
    // total of 40, 54 <= 60 holds and the payload is 20 bytes without the padding.
    if ((ip[0] >> 4) != 4 || header < 20 || total < header || kEthernetHeader + total > size) return false;
    out->destination = be32(ip + 16);
    out->protocol = ip[9];
    // The mask leaves out the "don't fragment" bit: 0x4000 is a whole datagram, 0x2000 (more to
    // come) a piece.
    out->fragment = (be16(ip + 6) & 0x3FFFu) != 0;  // more fragments, or an offset
    out->payload = ip + header;
    out->payload_size = total - header;
    return true;
}

bool is_arp(const uint8_t* frame, size_t size) {
    return frame && size >= kEthernetHeader + 28 && be16(frame + 12) == kArp;
}

// An IPv4-over-Ethernet ARP request: its asked address, or false.
bool arp_request(const uint8_t* frame, size_t size, uint32_t* asked) {
    if (!is_arp(frame, size)) return false;
    const uint8_t* a = frame + kEthernetHeader;
    // Hardware type Ethernet, protocol IPv4, address lengths 6 and 4, operation 1 (request). The
    // fixed offsets used by arp_answer rest on these lengths.
    if (be16(a) != 1 || be16(a + 2) != kIpv4 || a[4] != 6 || a[5] != 4 || be16(a + 6) != 1) return false;
    *asked = be32(a + 24);
    return true;
}

bool is_mapped(uint32_t address, uint16_t port, const Endpoint* mapped, size_t count) {
    // A null list counts as empty, whatever count says.
    for (size_t i = 0; mapped && i < count; i++) {
        if (mapped[i].address == address && mapped[i].port == port) return true;
    }
    return false;
}

bool is_mapped_host_port(uint16_t port, const Endpoint* mapped, size_t count) {
    for (size_t i = 0; mapped && i < count; i++) {
        if (mapped[i].host_port == port) return true;
    }
    return false;
}

// TCP or UDP to port of the host, unless the port belongs to a mapped endpoint.
Egress to_host(uint16_t port, const Endpoint* mapped, size_t count) {
    return is_mapped_host_port(port, mapped, count) ? Egress::Drop : Egress::Pass;
}

bool is_mapped_address(uint32_t address, const Endpoint* mapped, size_t count) {
    for (size_t i = 0; mapped && i < count; i++) {
        if (mapped[i].address == address) return true;
    }
    return false;
}

}  // namespace

Egress usb_egress(const uint8_t* frame, size_t size, uint32_t host) {
    if (is_arp(frame, size)) return Egress::Pass;
    Ipv4 ip;
    // Fragments pass here, unlike on Wi-Fi, because the verdict depends on the address alone and
    // each piece carries that.
    if (!parse_ipv4(frame, size, &ip) || ip.destination != host) return Egress::Drop;
    return Egress::Pass;
}

Egress wifi_egress(const uint8_t* frame, size_t size, const Endpoint* mapped, size_t mapped_count) {
    uint32_t asked = 0;
    // Must come before the general ARP rule, which would pass the request to slirp and leave a
    // mapped address unanswered.
    if (arp_request(frame, size, &asked) && is_mapped_address(asked, mapped, mapped_count)) return Egress::Arp;
    if (is_arp(frame, size)) return Egress::Pass;
    Ipv4 ip;
    if (!parse_ipv4(frame, size, &ip) || ip.fragment) return Egress::Drop;
    if (ip.protocol == kUdp) {
        // The ports are read next, so the whole UDP header must be there.
        if (ip.payload_size < 8) return Egress::Drop;
        uint16_t source = be16(ip.payload), destination = be16(ip.payload + 2);
        // A client without a lease broadcasts; one renewing may write to the server directly.
        if (source == 68 && destination == 67 && (ip.destination == 0xFFFFFFFFu || ip.destination == kWifiHost))
            return Egress::Dhcp;
        if (destination == 53 && ip.destination == kWifiNameServer) return Egress::Dns;
        if (is_mapped(ip.destination, destination, mapped, mapped_count)) return Egress::Pass;
        return ip.destination == kWifiHost ? to_host(destination, mapped, mapped_count) : Egress::Drop;
    }
    if (ip.protocol == kTcp) {
        if (ip.payload_size < 20) return Egress::Drop;
        uint16_t destination = be16(ip.payload + 2);
        if (is_mapped(ip.destination, destination, mapped, mapped_count)) return Egress::Pass;
        return ip.destination == kWifiHost ? to_host(destination, mapped, mapped_count) : Egress::Drop;
    }
    return Egress::Drop;
}

std::vector<uint8_t> arp_answer(const uint8_t* frame, size_t size, const uint8_t mac[6]) {
    std::vector<uint8_t> reply;
    uint32_t asked = 0;
    if (!arp_request(frame, size, &asked)) return reply;
    const uint8_t* request = frame + kEthernetHeader;
    // 14 bytes of Ethernet and 28 of ARP, 42 in all.
    reply.assign(kEthernetHeader + 28, 0);
    uint8_t* a = reply.data() + kEthernetHeader;
    memcpy(reply.data(), frame + 6, 6);  // to the asker
    memcpy(reply.data() + 6, mac, 6);
    reply[12] = 0x08;
    reply[13] = 0x06;
    memcpy(a, request, 6);  // Ethernet, IPv4, 6, 4
    a[7] = 2;               // a reply
    memcpy(a + 8, mac, 6);
    memcpy(a + 14, request + 24, 4);  // the asked address
    memcpy(a + 18, request + 8, 10);  // the asker's hardware and protocol addresses
    return reply;
}

namespace {

// The TCP (or, with udp, UDP) header's offset in an unfragmented IPv4 frame, or 0; *protocol says which.
size_t transport_offset(const uint8_t* frame, size_t size, bool udp, uint8_t* protocol) {
    // The size test comes first, as it covers the fixed header bytes read here and below.
    if (size < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00 || (frame[14] >> 4) != 4) return 0;
    size_t ihl = (frame[14] & 0x0Fu) * 4u;
    *protocol = frame[23];
    // The same fragment test as parse_ipv4's, done on the two bytes: 0x3F drops the top two flag
    // bits.
    if (ihl < 20 || ((frame[20] & 0x3Fu) | frame[21]) != 0) return 0;
    // A plain 20-byte IP header gives 34. The full TCP header must fit, so the ports and the
    // checksum at offset 16 can be written without another check.
    if (*protocol == kTcp) return size < 14 + ihl + 20 ? 0 : 14 + ihl;
    if (*protocol == kUdp && udp) return size < 14 + ihl + 8 ? 0 : 14 + ihl;
    return 0;
}

uint32_t read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Updates the one's complement checksum at sum for a 16-bit word that changes from old to value (RFC 1624).
void adjust(uint8_t* sum, uint16_t old, uint16_t value) {
    // Works on complements: new = ~(~sum + ~old + value), with carries folded back in. For sum
    // 0x1234 and port 80 becoming 8080: 0xEDCB + 0xFFAF + 0x1F90 = 0x20D0A, folded 0x0D0C,
    // complemented 0xF2F3. The 16-bit casts cut off the ones that ~ sets above, after promotion to
    // int.
    uint32_t c = static_cast<uint16_t>(~read16(sum));
    c += static_cast<uint16_t>(~old);
    c += value;
    while (c >> 16) c = (c & 0xFFFFu) + (c >> 16);
    uint16_t result = static_cast<uint16_t>(~c);
    sum[0] = static_cast<uint8_t>(result >> 8);
    sum[1] = static_cast<uint8_t>(result);
}

void write16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// Replaces the 16-bit word at p, updating the checksum at sum.
void replace16(uint8_t* p, uint16_t value, uint8_t* sum) {
    // The old word has to be read before it is overwritten.
    adjust(sum, read16(p), value);
    write16(p, value);
}

// Rewrites one end of a TCP or UDP frame (source or destination address and port), keeping the IP
// header's checksum and the transport checksum (its pseudo header holds the addresses) right. A UDP
// datagram sent without a checksum stays without; a UDP sum of zero goes out as all ones.
void rewrite_end(uint8_t* frame, size_t t, uint8_t protocol, bool destination, uint32_t address, uint16_t port) {
    // The addresses are in the fixed part of the IP header, so 26 and 30 hold with options too;
    // only the ports move with t.
    uint8_t* ip_address = frame + (destination ? 30 : 26);
    uint8_t* transport_port = frame + t + (destination ? 2 : 0);
    uint8_t* sum = frame + t + (protocol == kTcp ? 16 : 6);
    // A zero UDP checksum means none was made, and adjusting it would turn it into a wrong one.
    bool summed = protocol == kTcp || read16(sum) != 0;
    const uint16_t words[3] = {static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address), port};
    uint8_t* at[3] = {ip_address, ip_address + 2, transport_port};
    for (int i = 0; i < 3; i++) {
        // The IP header's checksum, at 14 + 10, covers the two address words but not the port; the
        // transport checksum covers all three.
        if (i < 2) adjust(frame + 24, read16(at[i]), words[i]);
        if (summed) adjust(sum, read16(at[i]), words[i]);
        write16(at[i], words[i]);
    }
    if (protocol == kUdp && summed && read16(sum) == 0) write16(sum, 0xFFFF);
}

}  // namespace

bool connect_map_to_network(uint8_t* frame, size_t size, uint32_t host, uint16_t port, uint16_t host_port) {
    uint8_t protocol = 0;
    size_t t = transport_offset(frame, size, false, &protocol);
    // Tested before the first write, so a false return leaves the frame as it was.
    if (!t || read32(frame + 30) != host || read16(frame + t + 2) != port) return false;
    // The address stays, so the TCP checksum is the only one to change.
    replace16(frame + t + 2, host_port, frame + t + 16);
    return true;
}

bool connect_map_to_device(uint8_t* frame, size_t size, uint32_t host, uint16_t port, uint16_t host_port) {
    uint8_t protocol = 0;
    size_t t = transport_offset(frame, size, false, &protocol);
    // The mirror of the outgoing map: an answer is known by its source, the host address and host
    // port.
    if (!t || read32(frame + 26) != host || read16(frame + t) != host_port) return false;
    replace16(frame + t, port, frame + t + 16);
    return true;
}

bool address_map_to_network(uint8_t* frame, size_t size, uint32_t address, uint16_t port, uint32_t host,
                            uint16_t host_port) {
    uint8_t protocol = 0;
    size_t t = transport_offset(frame, size, true, &protocol);
    if (!t || read32(frame + 30) != address || read16(frame + t + 2) != port) return false;
    // true rewrites the destination; the device's own address and port stay, so the answer finds
    // its way back.
    rewrite_end(frame, t, protocol, true, host, host_port);
    return true;
}

bool address_map_to_device(uint8_t* frame, size_t size, uint32_t address, uint16_t port, uint32_t host,
                           uint16_t host_port) {
    uint8_t protocol = 0;
    size_t t = transport_offset(frame, size, true, &protocol);
    // Matches what slirp sends for the mapped service, which it knows only as the host address and
    // host port.
    if (!t || read32(frame + 26) != host || read16(frame + t) != host_port) return false;
    rewrite_end(frame, t, protocol, false, address, port);
    return true;
}

}  // namespace hostnet
