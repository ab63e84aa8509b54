// The egress filters and the DNS table of the host's user-mode networks, on frames made here.
#include <dns_table.h>
#include <gtest/gtest.h>
#include <hostnet_filter.h>
#include <hostnet_maps.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using hostnet::Egress;

// Values of the IPv4 protocol field, byte 23 of the frames built below.
constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;

uint32_t ip(int a, int b, int c, int d) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
           static_cast<uint32_t>(d);
}

// Writes in network byte order, high byte first. There is no bounds check, so the frame must
// already reach at + 2 bytes.
void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    put16(f, at, static_cast<uint16_t>(v >> 16));
    put16(f, at + 2, static_cast<uint16_t>(v));
}

// An IPv4 frame from 10.0.2.15 with a transport header of the protocol's size and some payload.
std::vector<uint8_t> ipv4(uint8_t protocol, uint32_t destination, uint16_t source_port = 40000,
                          uint16_t destination_port = 80, const std::vector<uint8_t>& payload = {}) {
    // Anything but TCP gets 8 bytes, which is right for UDP and for ICMP. The ports are written
    // for ICMP too, over its type, code and checksum, so such a frame is good only for tests that
    // look at the protocol.
    size_t transport = protocol == kTcp ? 20 : 8;
    std::vector<uint8_t> f(14 + 20 + transport, 0);
    put16(f, 12, 0x0800);
    // Version 4 and a header of five 32-bit words, so the transport header starts at 14 + 20 = 34.
    // The fixed offsets in the rest of these tests depend on that.
    f[14] = 0x45;
    f[22] = 64;
    f[23] = protocol;
    put32(f, 26, ip(10, 0, 2, 15));
    put32(f, 30, destination);
    put16(f, 34, source_port);
    put16(f, 36, destination_port);
    // The UDP length counts its own 8-byte header: a 3-byte payload gives 11.
    if (protocol == kUdp) put16(f, 38, static_cast<uint16_t>(8 + payload.size()));
    // A data offset of five words, that is a 20-byte TCP header without options.
    if (protocol == kTcp) f[46] = 0x50;
    f.insert(f.end(), payload.begin(), payload.end());
    // The total length leaves out the 14 Ethernet bytes and has to be set after the payload is
    // appended. Both checksums are still zero here; tests that need them fill them in afterwards.
    put16(f, 16, static_cast<uint16_t>(f.size() - 14));
    return f;
}

// A request for IPv4 over Ethernet: 14 bytes of Ethernet header and 28 of ARP make 42. The
// hardware and protocol addresses all stay zero, which is enough where only the frame type
// matters.
std::vector<uint8_t> arp() {
    std::vector<uint8_t> f(42, 0);
    put16(f, 12, 0x0806);
    put16(f, 14, 1);
    put16(f, 16, 0x0800);
    f[18] = 6;
    f[19] = 4;
    put16(f, 20, 1);
    return f;
}

struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    Egress wifi;
};

TEST(HostnetFilter, WifiPassesOnlyWhatReachesTheHostOrOurNameServer) {
    const uint32_t host = ip(10, 0, 2, 2), dns = ip(10, 0, 2, 3);
    // An Ethernet header and a bare 40-byte IPv6 header, with the version nibble set to 6.
    std::vector<uint8_t> ipv6(54, 0);
    ipv6[12] = 0x86;
    ipv6[13] = 0xDD;
    ipv6[14] = 0x60;
    std::vector<uint8_t> truncated = ipv4(kTcp, host);
    // The IP total length still says 40 while 30 bytes are left after the Ethernet header, so the
    // length check alone is enough to drop it.
    truncated.resize(14 + 20 + 10);  // the TCP header cut off
    std::vector<uint8_t> short_ip = ipv4(kTcp, host);
    // Leaves 16 bytes of IP header. The destination address would start at byte 30, so reading it
    // would run past the end.
    short_ip.resize(30);
    std::vector<uint8_t> lying_length = ipv4(kUdp, host);
    put16(lying_length, 16, 1400);  // says more than the frame holds
    std::vector<uint8_t> fragment = ipv4(kUdp, host);
    // The offset is zero, so the ports are present and would match an allowed UDP frame. The flag
    // alone has to cause the drop.
    put16(fragment, 20, 0x2000);  // more fragments follow
    std::vector<uint8_t> options = ipv4(kTcp, host);
    // The low nibble counts 32-bit words: 15 * 4 = 60 bytes, while only 40 follow the Ethernet
    // header.
    options[14] = 0x4F;  // a 60-byte header the frame does not hold
    // The rows differ by one property where they can, so a failure points at a rule. DHCP is
    // recognised at the limited broadcast and at the host, but not at the subnet broadcast, and
    // port 53 counts as DNS only at the name server and only over UDP.
    const Case cases[] = {
        {"ARP", arp(), Egress::Pass},
        {"DHCP to 255.255.255.255", ipv4(kUdp, 0xFFFFFFFF, 68, 67), Egress::Dhcp},
        {"DHCP renewal to the host", ipv4(kUdp, host, 68, 67), Egress::Dhcp},
        {"DNS to 10.0.2.3", ipv4(kUdp, dns, 50000, 53), Egress::Dns},
        {"TCP to 10.0.2.2", ipv4(kTcp, host, 40000, 8080), Egress::Pass},
        {"UDP to 10.0.2.2", ipv4(kUdp, host, 40000, 5001), Egress::Pass},
        {"TCP to 10.0.2.3", ipv4(kTcp, dns, 40000, 53), Egress::Drop},
        {"UDP to 10.0.2.3 not DNS", ipv4(kUdp, dns, 40000, 123), Egress::Drop},
        {"TCP to 8.8.8.8", ipv4(kTcp, ip(8, 8, 8, 8), 40000, 443), Egress::Drop},
        {"DNS to 8.8.8.8", ipv4(kUdp, ip(8, 8, 8, 8), 50000, 53), Egress::Drop},
        {"DHCP to 10.0.2.255", ipv4(kUdp, ip(10, 0, 2, 255), 68, 67), Egress::Drop},
        {"TCP to 10.0.2.255", ipv4(kTcp, ip(10, 0, 2, 255)), Egress::Drop},
        {"ICMP to 10.0.2.2", ipv4(kIcmp, host), Egress::Drop},
        {"IPv6", ipv6, Egress::Drop},
        {"truncated TCP header", truncated, Egress::Drop},
        {"truncated IP header", short_ip, Egress::Drop},
        {"IP length beyond the frame", lying_length, Egress::Drop},
        {"IP header beyond the frame", options, Egress::Drop},
        {"fragment", fragment, Egress::Drop},
        {"runt", std::vector<uint8_t>(13, 0), Egress::Drop},
        {"empty", {}, Egress::Drop},
    };
    for (const Case& c : cases) {
        // An empty vector may return a null data pointer, so the size must be tested before any
        // byte is read.
        EXPECT_EQ(hostnet::wifi_egress(c.frame.data(), c.frame.size()), c.wifi) << c.name;
    }
}

TEST(HostnetFilter, UsbPassesArpAndIpv4ToTheLeasedAddressOnly) {
    const uint32_t leased = ip(10, 0, 4, 21);
    // The temporary vector lives until the call has returned, so its pointer is valid; 42 is the
    // fixed size of that frame.
    EXPECT_EQ(hostnet::usb_egress(arp().data(), 42, leased), Egress::Pass);
    // Unlike the Wi-Fi filter, this one lets ICMP through: the destination address decides, not
    // the protocol.
    for (uint8_t protocol : {kTcp, kUdp, kIcmp}) {
        std::vector<uint8_t> f = ipv4(protocol, leased);
        EXPECT_EQ(hostnet::usb_egress(f.data(), f.size(), leased), Egress::Pass) << int(protocol);
    }
    // In order: a neighbour on the subnet, the subnet broadcast, the limited broadcast, a
    // multicast group and an outside address. Broadcasts get no exception here.
    for (uint32_t other : {ip(10, 0, 4, 22), ip(10, 0, 4, 255), 0xFFFFFFFFu, ip(224, 0, 0, 251), ip(8, 8, 8, 8)}) {
        std::vector<uint8_t> f = ipv4(kUdp, other);
        EXPECT_EQ(hostnet::usb_egress(f.data(), f.size(), leased), Egress::Drop) << other;
    }
    std::vector<uint8_t> cut = ipv4(kTcp, leased);
    cut.resize(30);
    EXPECT_EQ(hostnet::usb_egress(cut.data(), cut.size(), leased), Egress::Drop);
}

// Builds a DNS message with a 12-byte header (recursion desired, one question), the name as
// length-prefixed labels, then type and class. For "peer.test" the name takes 1 + 4 + 1 + 4 + 1 =
// 11 bytes, so the message is 12 + 11 + 4 = 27. Label lengths are not checked, and names are given
// without a trailing dot, which would add an empty label before the root.
std::vector<uint8_t> query(const std::string& name, uint16_t type = 1, uint16_t klass = 1, uint16_t id = 0x1234) {
    std::vector<uint8_t> q = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        q.push_back(static_cast<uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // The zero-length root label ends the name; type and class follow it directly.
    q.push_back(0);
    q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(klass >> 8),
                       static_cast<uint8_t>(klass)});
    return q;
}

TEST(HostnetDnsTable, ListedNamesResolveToTheHostAndOthersAreNoSuchName) {
    hostnet::DnsTable table;
    // Added with mixed case and a trailing dot, then asked for in another case without the dot:
    // both forms must lead to the same entry.
    ASSERT_TRUE(table.add("Time.Example.org."));
    const uint32_t host = ip(10, 0, 2, 2);

    std::vector<uint8_t> q = query("time.EXAMPLE.org");
    std::vector<uint8_t> r = table.answer(q.data(), q.size(), host);
    // One address record adds 16 bytes: a 2-byte pointer to the name, type 2, class 2, time to
    // live 4, data length 2 and address 4.
    ASSERT_EQ(r.size(), q.size() + 16);
    // The query's id comes back unchanged, since a resolver matches replies to its questions by
    // it.
    EXPECT_EQ(r[0], 0x12);
    EXPECT_EQ(r[1], 0x34);
    EXPECT_EQ(r[2] & 0x80, 0x80);  // a response
    EXPECT_EQ(r[3] & 0x0F, 0);     // no error
    EXPECT_EQ(r[7], 1);            // one answer
    EXPECT_EQ(std::vector<uint8_t>(r.end() - 4, r.end()), (std::vector<uint8_t>{10, 0, 2, 2}));

    q = query("other.example.org");
    r = table.answer(q.data(), q.size(), host);
    // A reply without records is the header and the question, so it is exactly as long as the
    // query.
    ASSERT_EQ(r.size(), q.size());
    EXPECT_EQ(r[3] & 0x0F, 3);  // no such name
    EXPECT_EQ(r[7], 0);

    // Type 28 must not get "no such name": that code speaks for the name as a whole, and a
    // resolver could then give up on the IPv4 address as well.
    q = query("time.example.org", 28);  // AAAA of a listed name: no answer, no error
    r = table.answer(q.data(), q.size(), host);
    ASSERT_EQ(r.size(), q.size());
    EXPECT_EQ(r[3] & 0x0F, 0);
    EXPECT_EQ(r[7], 0);

    // Not a standard query of class IN: no reply at all.
    std::vector<uint8_t> response = query("time.example.org");
    // Sets the bit that marks a message as a response. Answering responses could make two servers
    // reply to each other endlessly.
    response[2] |= 0x80;
    std::vector<uint8_t> chaos = query("time.example.org", 1, 3);
    std::vector<uint8_t> cut = query("time.example.org");
    // Cuts into the 4 bytes of type and class, leaving only the first byte of the type.
    cut.resize(cut.size() - 3);
    for (const std::vector<uint8_t>& bad : {response, chaos, cut}) {
        EXPECT_TRUE(table.answer(bad.data(), bad.size(), host).empty());
    }

    // Removal ignores case like lookup and reports whether the name was listed, so the second call
    // fails and the name is unknown again.
    EXPECT_TRUE(table.remove("TIME.example.org"));
    EXPECT_FALSE(table.remove("time.example.org"));
    q = query("time.example.org");
    r = table.answer(q.data(), q.size(), host);
    EXPECT_EQ(r[3] & 0x0F, 3);
}

TEST(HostnetDnsTable, NamesAreCheckedBeforeTheyAreListed) {
    hostnet::DnsTable table;
    std::string why;
    // Names without a label, an empty label, characters outside the allowed set, then lengths: a
    // label may have 63 characters and a name 253. The last entry is one label of 254 and breaks
    // both limits.
    const std::vector<std::string> bad_names = {
        "", ".", "a..b", "bad name", "semi;colon", std::string(64, 'a') + ".org", std::string(254, 'a')};
    for (const std::string& bad : bad_names) {
        EXPECT_FALSE(table.add(bad, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
    // A refused name must leave no trace in the table.
    EXPECT_TRUE(table.names().empty());
    EXPECT_TRUE(table.add("localhost"));
    EXPECT_TRUE(table.add("my-server_1.lan"));
    // Insertion order and alphabetical order agree for these two names, so this does not settle
    // which of them names() keeps.
    EXPECT_EQ(table.names(), (std::vector<std::string>{"localhost", "my-server_1.lan"}));
}

TEST(HostnetDnsTable, AnswerFrameGoesBackToTheSenderFromTheNameServer) {
    hostnet::DnsTable table;
    table.add("peer.test");
    std::vector<uint8_t> frame = ipv4(kUdp, ip(10, 0, 2, 3), 50001, 53, query("peer.test"));
    // Gives the sender a recognisable hardware address, 10:11:12:13:14:15 in hex, so that the
    // check of the reply's destination cannot pass on zeros.
    for (int i = 0; i < 6; i++) frame[6 + i] = static_cast<uint8_t>(0x10 + i);
    const uint8_t mac[6] = {0x52, 0x55, 10, 0, 2, 3};
    std::vector<uint8_t> reply = table.answer_frame(frame.data(), frame.size(), ip(10, 0, 2, 3), mac, ip(10, 0, 2, 2));
    // 42 bytes are the Ethernet, IP and UDP headers (14 + 20 + 8). Anything beyond is the DNS
    // message, and the fixed offsets read below are within the reply.
    ASSERT_GT(reply.size(), 42u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 6),
              std::vector<uint8_t>(frame.begin() + 6, frame.begin() + 12));
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 26, reply.begin() + 30), (std::vector<uint8_t>{10, 0, 2, 3}));
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 30, reply.begin() + 34), (std::vector<uint8_t>{10, 0, 2, 15}));
    // The ports trade places: the reply leaves from 53 and goes to the port the query came from.
    EXPECT_EQ((reply[34] << 8) | reply[35], 53);
    EXPECT_EQ((reply[36] << 8) | reply[37], 50001);
    // Both checksums add up.
    auto sum = [](const uint8_t* p, size_t n, uint32_t s) {
        for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
        // An odd last byte counts as the high half of a word padded with zero.
        if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
        while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
        return s;
    };
    // The sum includes the stored checksum, so a correct header adds up to all ones.
    EXPECT_EQ(sum(reply.data() + 14, 20, 0), 0xFFFFu);
    // The pseudo header is both addresses (bytes 26 to 33), protocol 17 and the UDP length. The
    // total is passed on as the starting value and folded to 16 bits with the rest.
    uint32_t pseudo = sum(reply.data() + 26, 8, 0) + 17 + static_cast<uint32_t>(reply.size() - 34);
    EXPECT_EQ(sum(reply.data() + 34, reply.size() - 34, pseudo), 0xFFFFu);
}

}  // namespace

namespace {

// The TCP checksum over the pseudo header, computed whole.
uint16_t tcp_checksum(const std::vector<uint8_t>& f) {
    // Takes everything after byte 34 as the TCP segment, so the frame must have a 20-byte IP
    // header and no Ethernet padding.
    size_t tcp_len = f.size() - 34;
    uint32_t sum = 0;
    auto add = [&](uint16_t v) { sum += v; };
    for (size_t i = 26; i < 34; i += 2) add(static_cast<uint16_t>((f[i] << 8) | f[i + 1]));
    add(6);
    add(static_cast<uint16_t>(tcp_len));
    for (size_t i = 34; i < f.size(); i += 2) {
        // Skips the checksum field at byte 50, so the result is the same whether the frame already
        // carries a checksum or not. That lets a test compare the stored value with a fresh one.
        if (i == 34 + 16) continue;
        // For an odd length the last byte is the high half of a word: the 'T' of "MQT" adds
        // 0x5400.
        add(static_cast<uint16_t>((f[i] << 8) | (i + 1 < f.size() ? f[i + 1] : 0)));
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Works on a copy, so the caller's frame stays as it was. It must be called after the last change
// to addresses, ports or payload.
std::vector<uint8_t> with_checksum(std::vector<uint8_t> f) {
    put16(f, 50, tcp_checksum(f));
    return f;
}

uint16_t get16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>((f[at] << 8) | f[at + 1]); }

TEST(HostnetConnectMap, PortsAreRewrittenBothWaysWithTheChecksumKept) {
    const uint32_t host = hostnet::kWifiHost;
    // To the network: 10.0.2.15:40000 -> 10.0.2.2:1883 becomes -> :41234.
    std::vector<uint8_t> out = with_checksum(ipv4(kTcp, host, 40000, 1883, {'M', 'Q', 'T'}));
    ASSERT_TRUE(hostnet::connect_map_to_network(out.data(), out.size(), host, 1883, 41234));
    EXPECT_EQ(get16(out, 36), 41234);
    // The device's own port must survive, as the answer is sent back to it.
    EXPECT_EQ(get16(out, 34), 40000);
    EXPECT_EQ(get16(out, 50), tcp_checksum(out));
    // To the device: the answer from 10.0.2.2:41234 comes back from :1883.
    std::vector<uint8_t> in = ipv4(kTcp, ip(10, 0, 2, 15), 41234, 40000, {'o', 'k'});
    put32(in, 26, host);
    in = with_checksum(in);
    ASSERT_TRUE(hostnet::connect_map_to_device(in.data(), in.size(), host, 1883, 41234));
    EXPECT_EQ(get16(in, 34), 1883);
    EXPECT_EQ(get16(in, 50), tcp_checksum(in));

    // Other frames stay as they are.
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
    };
    std::vector<uint8_t> fragment = with_checksum(ipv4(kTcp, host, 40000, 1883));
    // The fragment field is not part of the TCP checksum, so that sum stays right and the address
    // and port still match. Only the flag is a reason to refuse.
    fragment[20] = 0x20;  // more fragments
    const Case untouched[] = {
        {"another port", with_checksum(ipv4(kTcp, host, 40000, 1884))},
        {"another address", with_checksum(ipv4(kTcp, ip(10, 0, 2, 3), 40000, 1883))},
        {"UDP", ipv4(kUdp, host, 40000, 1883)},
        {"a fragment", fragment},
        {"ARP", arp()},
        {"cut short", std::vector<uint8_t>(out.begin(), out.begin() + 40)},
    };
    for (const Case& c : untouched) {
        std::vector<uint8_t> f = c.frame;
        EXPECT_FALSE(hostnet::connect_map_to_network(f.data(), f.size(), host, 1883, 41234)) << c.name;
        // A refusal must come before any write: a frame changed halfway would be sent on damaged.
        EXPECT_EQ(f, c.frame) << c.name;
    }
}

}  // namespace

namespace {

// Like the TCP sum, but with protocol 17, and with the checksum field at byte 40 left out.
uint16_t udp_checksum(const std::vector<uint8_t>& f) {
    uint32_t sum = 0;
    for (size_t i = 26; i < 34; i += 2) sum += static_cast<uint32_t>((f[i] << 8) | f[i + 1]);
    sum += 17 + static_cast<uint32_t>(f.size() - 34);
    for (size_t i = 34; i < f.size(); i += 2) {
        if (i == 34 + 6) continue;
        sum += static_cast<uint32_t>((f[i] << 8) | (i + 1 < f.size() ? f[i + 1] : 0));
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t out = static_cast<uint16_t>(~sum);
    // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero is written
    // as its equal, 0xFFFF.
    return out ? out : 0xFFFF;
}

std::vector<uint8_t> arp_request(uint32_t asked, uint32_t asker = ip(10, 0, 2, 15)) {
    std::vector<uint8_t> f = arp();
    // The sender's hardware address stands twice, in the Ethernet header at byte 6 and in the ARP
    // body at byte 22; both get the same value.
    for (int i = 0; i < 6; i++) f[6 + i] = f[22 + i] = static_cast<uint8_t>(0xA0 + i);
    put32(f, 28, asker);
    put32(f, 38, asked);
    return f;
}

TEST(HostnetConnectAddress, TheOptionTakesAnotherAddressOfTheWifiNetworkOnly) {
    struct Case {
        const char* text;
        bool ok;
        // Zero stands for the form without an address, which maps a port of the host itself.
        // Refused rows leave the address and the ports out, and they are not compared.
        uint32_t address;
        uint16_t port, host_port;
    };
    // Ports run from 1 to 65535 on both sides; 70000 has to be refused rather than cut to 16 bits,
    // where it would become 4464. Within 10.0.2.x the rows pin the edges: .4 and .31 are accepted,
    // while .0, .2, .3, .15, .30 and .255 are not. An octet with a leading zero such as 050 is
    // refused, as some parsers read it as octal.
    const Case cases[] = {
        {"wifi:10.0.2.50:5000=41000", true, ip(10, 0, 2, 50), 5000, 41000},
        {"wifi:10.0.2.4:1=65535", true, ip(10, 0, 2, 4), 1, 65535},
        {"wifi:10.0.2.31:80=8080", true, ip(10, 0, 2, 31), 80, 8080},
        {"wifi:1883=41234", true, 0, 1883, 41234},  // the host's own form, unchanged
        {"usb:1883=41234", true, 0, 1883, 41234},
        {"wifi:10.0.2.50:5000", false},        // the host port is required
        {"wifi:10.0.2.50:5000=0", false},
        {"wifi:10.0.2.50:0=41000", false},
        {"wifi:10.0.2.50:70000=41000", false},
        {"usb:10.0.4.30:5000=41000", false},   // Wi-Fi only
        {"wifi:8.8.8.8:53=41000", false},      // off the network: nothing leaves the machine
        {"wifi:10.0.3.50:5000=41000", false},
        {"wifi:10.0.2.0:5000=41000", false},
        {"wifi:10.0.2.255:5000=41000", false},
        {"wifi:10.0.2.2:5000=41000", false},   // the host: its own form
        {"wifi:10.0.2.3:53=41000", false},     // the name server
        {"wifi:10.0.2.15:5000=41000", false},  // the device's lease
        {"wifi:10.0.2.30:5000=41000", false},
        {"wifi:10.0.2:5000=41000", false},
        {"wifi:10.0.2.050:5000=41000", false},
        {"wifi:host.lan:5000=41000", false},
        {"wifi::5000=41000", false},
        {"wifi:10.0.2.50:5000:1=41000", false},
    };
    for (const Case& c : cases) {
        hostnet::Forward f;
        std::string why;
        bool ok = hostnet::connect_parse(c.text, &f, &why);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << why;
        if (!ok) {
            // Every refusal has to give a reason, and what it left in the result is not looked at.
            EXPECT_FALSE(why.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(f.address, c.address) << c.text;
        EXPECT_EQ(f.port, c.port) << c.text;
        EXPECT_EQ(f.host_port, c.host_port) << c.text;
    }
    hostnet::Forward f;
    // The reason pointer is optional. The target text is the option without the host port, and it
    // names an address only when one was given.
    ASSERT_TRUE(hostnet::connect_parse("wifi:10.0.2.50:5000=41000", &f, nullptr));
    EXPECT_EQ(hostnet::connect_target(f), "wifi:10.0.2.50:5000");
    ASSERT_TRUE(hostnet::connect_parse("wifi:443=41000", &f, nullptr));
    EXPECT_EQ(hostnet::connect_target(f), "wifi:443");
}

TEST(HostnetConnectAddress, TheFilterPassesAMappedAddressAndPortOnly) {
    const uint32_t target = ip(10, 0, 2, 50);
    // Each entry is the address, the port the device uses, and the host port behind it. Two
    // entries let the table show that an address from one does not combine with a port from the
    // other.
    const hostnet::Endpoint mapped[] = {{target, 5000, 41000}, {ip(10, 0, 2, 60), 7000, 41001}};
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        Egress with_map, without;
    };
    std::vector<uint8_t> fragment = ipv4(kUdp, target, 40000, 5000);
    put16(fragment, 20, 0x2000);
    std::vector<uint8_t> reply_to_arp = arp_request(target);
    put16(reply_to_arp, 20, 2);  // an ARP reply names the address but asks nothing
    const Case cases[] = {
        {"UDP to the mapped port", ipv4(kUdp, target, 40000, 5000), Egress::Pass, Egress::Drop},
        {"TCP to the mapped port", ipv4(kTcp, target, 40000, 5000), Egress::Pass, Egress::Drop},
        {"the second map", ipv4(kUdp, ip(10, 0, 2, 60), 40000, 7000), Egress::Pass, Egress::Drop},
        {"another port of the address", ipv4(kUdp, target, 40000, 5001), Egress::Drop, Egress::Drop},
        {"one map's port at the other's address", ipv4(kUdp, target, 40000, 7000), Egress::Drop, Egress::Drop},
        {"another address", ipv4(kUdp, ip(10, 0, 2, 51), 40000, 5000), Egress::Drop, Egress::Drop},
        {"ICMP to the address", ipv4(kIcmp, target), Egress::Drop, Egress::Drop},
        {"ARP for the address", arp_request(target), Egress::Arp, Egress::Pass},
        {"ARP for another address", arp_request(ip(10, 0, 2, 51)), Egress::Pass, Egress::Pass},
        {"ARP for the host", arp_request(ip(10, 0, 2, 2)), Egress::Pass, Egress::Pass},
        {"the host as before", ipv4(kUdp, ip(10, 0, 2, 2), 40000, 5000), Egress::Pass, Egress::Pass},
        // The host ports of the maps answer as the mapped endpoints: not reachable as the host's.
        {"UDP to the host at a mapped host port", ipv4(kUdp, ip(10, 0, 2, 2), 40000, 41000), Egress::Drop, Egress::Pass},
        {"TCP to the host at a mapped host port", ipv4(kTcp, ip(10, 0, 2, 2), 40000, 41001), Egress::Drop, Egress::Pass},
        {"DNS as before", ipv4(kUdp, ip(10, 0, 2, 3), 40000, 53), Egress::Dns, Egress::Dns},
        {"a fragment to the mapped port", fragment, Egress::Drop, Egress::Drop},
        {"an ARP reply", reply_to_arp, Egress::Pass, Egress::Pass},
    };
    for (const Case& c : cases) {
        // Each frame is judged with both maps and with none, so the second check shows what the
        // filter does when no map is set.
        EXPECT_EQ(hostnet::wifi_egress(c.frame.data(), c.frame.size(), mapped, 2), c.with_map) << c.name;
        EXPECT_EQ(hostnet::wifi_egress(c.frame.data(), c.frame.size()), c.without) << c.name;
    }
}

TEST(HostnetConnectAddress, ArpIsAnsweredForTheAskedAddress) {
    const uint8_t mac[6] = {0x52, 0x55, 10, 0, 2, 50};
    std::vector<uint8_t> request = arp_request(ip(10, 0, 2, 50));
    std::vector<uint8_t> reply = hostnet::arp_answer(request.data(), request.size(), mac);
    ASSERT_EQ(reply.size(), 42u);
    const std::vector<uint8_t> asker(request.begin() + 6, request.begin() + 12);
    // The asker's hardware address appears as the Ethernet destination and again as the ARP
    // target, while the given one appears as the Ethernet source and the ARP sender.
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 6), asker);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 6, reply.begin() + 12), std::vector<uint8_t>(mac, mac + 6));
    EXPECT_EQ(get16(reply, 12), 0x0806);
    EXPECT_EQ(get16(reply, 20), 2);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 22, reply.begin() + 28), std::vector<uint8_t>(mac, mac + 6));
    // The addresses swap roles: the one asked for at byte 38 of the request becomes the sender at
    // byte 28 of the reply.
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 28, reply.begin() + 32), (std::vector<uint8_t>{10, 0, 2, 50}));
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 32, reply.begin() + 38), asker);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 38, reply.begin() + 42), (std::vector<uint8_t>{10, 0, 2, 15}));

    std::vector<uint8_t> not_a_request = request;
    put16(not_a_request, 20, 2);
    std::vector<uint8_t> not_ipv4 = request;
    put16(not_ipv4, 16, 0x86DD);
    // One byte short of the 42 that a full request takes.
    std::vector<uint8_t> cut(request.begin(), request.begin() + 41);
    for (const std::vector<uint8_t>& bad : {not_a_request, not_ipv4, cut}) {
        EXPECT_TRUE(hostnet::arp_answer(bad.data(), bad.size(), mac).empty());
    }
}

// Sums the ten words of a 20-byte header, leaving out the checksum field itself at byte 24.
uint16_t ip_checksum(const std::vector<uint8_t>& f) {
    uint32_t sum = 0;
    for (size_t i = 14; i < 34; i += 2) {
        if (i != 24) sum += static_cast<uint32_t>((f[i] << 8) | f[i + 1]);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Fills in the checksums that fit the protocol; ICMP gets only the IP one. No sum counts its own
// field, so sealing a correct frame again changes nothing, and comparing a frame with its sealed
// copy checks every checksum in it.
std::vector<uint8_t> sealed(std::vector<uint8_t> f) {
    put16(f, 24, ip_checksum(f));
    if (f[23] == kUdp) put16(f, 40, udp_checksum(f));
    if (f[23] == kTcp) put16(f, 50, tcp_checksum(f));
    return f;
}

TEST(HostnetConnectAddress, TheAddressAndPortBecomeTheHostsBothWaysWithTheChecksumsKept) {
    const uint32_t target = ip(10, 0, 2, 50), host = hostnet::kWifiHost;
    // The odd length makes the last byte a half word in the transport checksum, the case where
    // padding matters.
    std::vector<uint8_t> payload(977);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i % 255);
    for (uint8_t protocol : {kUdp, kTcp}) {
        std::vector<uint8_t> out = sealed(ipv4(protocol, target, 40000, 5000, payload));
        ASSERT_TRUE(hostnet::address_map_to_network(out.data(), out.size(), target, 5000, host, 41000));
        EXPECT_EQ(get16(out, 30), 0x0A00);
        EXPECT_EQ(get16(out, 32), 0x0202);
        EXPECT_EQ(get16(out, 36), 41000);
        EXPECT_EQ(get16(out, 34), 40000);
        EXPECT_EQ(get16(out, 24), ip_checksum(out)) << int(protocol);
        EXPECT_EQ(out, sealed(out)) << int(protocol);  // both checksums as computed whole
        EXPECT_EQ(std::vector<uint8_t>(out.end() - 977, out.end()), payload);

        // The answer from the host's port comes back from the mapped address and port.
        std::vector<uint8_t> in = ipv4(protocol, ip(10, 0, 2, 15), 41000, 40000, {'h', 'i'});
        put32(in, 26, host);
        in = sealed(in);
        ASSERT_TRUE(hostnet::address_map_to_device(in.data(), in.size(), target, 5000, host, 41000));
        EXPECT_EQ(get16(in, 26), 0x0A00);
        // 0x0232 is 2.50, so the device sees the answer come from the address it called.
        EXPECT_EQ(get16(in, 28), 0x0232);
        EXPECT_EQ(get16(in, 34), 5000);
        EXPECT_EQ(get16(in, 24), ip_checksum(in)) << int(protocol);
        EXPECT_EQ(in, sealed(in)) << int(protocol);
    }

    // A datagram sent without a checksum stays without one.
    std::vector<uint8_t> bare = ipv4(kUdp, target, 40000, 5000, payload);
    // Only the IP checksum is filled in, as sealing would add a UDP checksum as well. Adjusting
    // the zero for the new address and port would turn it into a checksum that does not fit the
    // datagram.
    put16(bare, 24, ip_checksum(bare));
    ASSERT_TRUE(hostnet::address_map_to_network(bare.data(), bare.size(), target, 5000, host, 41000));
    EXPECT_EQ(get16(bare, 40), 0);
    EXPECT_EQ(get16(bare, 24), ip_checksum(bare));

    // A sum that comes to zero goes out as all ones: find a source port that makes it so.
    bool seen_zero = false;
    // The source port is one word of the sum, so raising it by one moves the sum by one. Running
    // through all the ports therefore reaches every remainder, including the one whose complement
    // is zero.
    for (uint32_t source = 1; source < 65536 && !seen_zero; source++) {
        std::vector<uint8_t> f = sealed(ipv4(kUdp, target, static_cast<uint16_t>(source), 5000, {1, 2, 3}));
        std::vector<uint8_t> as_mapped = f;
        put32(as_mapped, 30, host);
        put16(as_mapped, 36, 41000);
        // The expected frame is built by hand and summed whole. The helper returns 0xFFFF only
        // when the complement came to zero, so this picks exactly that case.
        if (udp_checksum(as_mapped) != 0xFFFF) continue;
        seen_zero = true;
        ASSERT_TRUE(hostnet::address_map_to_network(f.data(), f.size(), target, 5000, host, 41000));
        EXPECT_EQ(get16(f, 40), 0xFFFF);
    }
    // Without this the loop could end with no match and the case would pass untested.
    EXPECT_TRUE(seen_zero);

    // Other frames stay as they are.
    std::vector<uint8_t> fragment = sealed(ipv4(kUdp, target, 40000, 5000));
    fragment[20] = 0x20;
    // Another port, another address, the host itself, ICMP, a fragment and ARP. The ICMP frame
    // carries 5000 at the place of the destination port, so only the protocol check can turn it
    // away.
    const std::vector<uint8_t> untouched[] = {
        sealed(ipv4(kUdp, target, 40000, 5001)), sealed(ipv4(kUdp, ip(10, 0, 2, 51), 40000, 5000)),
        sealed(ipv4(kUdp, host, 40000, 5000)),   sealed(ipv4(kIcmp, target, 40000, 5000)),
        fragment,                                arp_request(target),
    };
    for (const std::vector<uint8_t>& frame : untouched) {
        std::vector<uint8_t> f = frame;
        EXPECT_FALSE(hostnet::address_map_to_network(f.data(), f.size(), target, 5000, host, 41000));
        // These frames all come from the device, so none has the host as its source, and the
        // opposite direction must refuse them too.
        EXPECT_FALSE(hostnet::address_map_to_device(f.data(), f.size(), target, 5000, host, 41000));
        EXPECT_EQ(f, frame);
    }
}

}  // namespace
