// The egress filters of the host's user-mode networks.
#include "hostnet_filter.h"

namespace hostnet {
namespace {

constexpr size_t kEthernetHeader = 14;
constexpr uint16_t kArp = 0x0806, kIpv4 = 0x0800;
constexpr uint8_t kTcp = 6, kUdp = 17;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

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
    size_t header = (ip[0] & 0x0Fu) * 4u;
    size_t total = be16(ip + 2);
    if ((ip[0] >> 4) != 4 || header < 20 || total < header || kEthernetHeader + total > size) return false;
    out->destination = be32(ip + 16);
    out->protocol = ip[9];
    out->fragment = (be16(ip + 6) & 0x3FFFu) != 0;  // more fragments, or an offset
    out->payload = ip + header;
    out->payload_size = total - header;
    return true;
}

bool is_arp(const uint8_t* frame, size_t size) {
    return frame && size >= kEthernetHeader + 28 && be16(frame + 12) == kArp;
}

}  // namespace

Egress usb_egress(const uint8_t* frame, size_t size, uint32_t host) {
    if (is_arp(frame, size)) return Egress::Pass;
    Ipv4 ip;
    if (!parse_ipv4(frame, size, &ip) || ip.destination != host) return Egress::Drop;
    return Egress::Pass;
}

Egress wifi_egress(const uint8_t* frame, size_t size) {
    if (is_arp(frame, size)) return Egress::Pass;
    Ipv4 ip;
    if (!parse_ipv4(frame, size, &ip) || ip.fragment) return Egress::Drop;
    if (ip.protocol == kUdp) {
        if (ip.payload_size < 8) return Egress::Drop;
        uint16_t source = be16(ip.payload), destination = be16(ip.payload + 2);
        if (source == 68 && destination == 67 && (ip.destination == 0xFFFFFFFFu || ip.destination == kWifiHost))
            return Egress::Dhcp;
        if (destination == 53 && ip.destination == kWifiNameServer) return Egress::Dns;
        return ip.destination == kWifiHost ? Egress::Pass : Egress::Drop;
    }
    if (ip.protocol == kTcp) {
        if (ip.payload_size < 20) return Egress::Drop;
        return ip.destination == kWifiHost ? Egress::Pass : Egress::Drop;
    }
    return Egress::Drop;
}

namespace {

// The TCP header's offset in an unfragmented IPv4 frame, or 0.
size_t tcp_offset(const uint8_t* frame, size_t size) {
    if (size < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00 || (frame[14] >> 4) != 4) return 0;
    size_t ihl = (frame[14] & 0x0Fu) * 4u;
    if (ihl < 20 || frame[23] != 6 || ((frame[20] & 0x3Fu) | frame[21]) != 0) return 0;
    if (size < 14 + ihl + 20) return 0;
    return 14 + ihl;
}

uint32_t read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Replaces the 16-bit word at p, updating the one's complement checksum at sum (RFC 1624).
void replace16(uint8_t* p, uint16_t value, uint8_t* sum) {
    uint32_t c = static_cast<uint16_t>(~read16(sum));
    c += static_cast<uint16_t>(~read16(p));
    c += value;
    while (c >> 16) c = (c & 0xFFFFu) + (c >> 16);
    uint16_t result = static_cast<uint16_t>(~c);
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
    sum[0] = static_cast<uint8_t>(result >> 8);
    sum[1] = static_cast<uint8_t>(result);
}

}  // namespace

bool connect_map_to_network(uint8_t* frame, size_t size, uint32_t host, uint16_t port, uint16_t host_port) {
    size_t tcp = tcp_offset(frame, size);
    if (!tcp || read32(frame + 30) != host || read16(frame + tcp + 2) != port) return false;
    replace16(frame + tcp + 2, host_port, frame + tcp + 16);
    return true;
}

bool connect_map_to_device(uint8_t* frame, size_t size, uint32_t host, uint16_t port, uint16_t host_port) {
    size_t tcp = tcp_offset(frame, size);
    if (!tcp || read32(frame + 26) != host || read16(frame + tcp) != host_port) return false;
    replace16(frame + tcp, port, frame + tcp + 16);
    return true;
}

}  // namespace hostnet
