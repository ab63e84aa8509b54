// The parts of the USB network link without state: settings, leases, the WebUSB URL, the vendor
// requests and the DHCP server against crafted packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "json_nesting.h"

extern "C" {
#include "dhcp_server.h"
#include "tusb.h"
#include "usb_network.h"
}

namespace {

std::string dotted(UsbNetworkIp ip) {
    return std::to_string(ip.a) + "." + std::to_string(ip.b) + "." + std::to_string(ip.c) + "." + std::to_string(ip.d);
}

// Starts from the defaults, so a result shows only what this one text changed. A null text goes in
// with length 0, which stands for a file that is not there. The last argument says the read was
// complete; the short-read check at the end of the settings test passes false instead.
UsbNetworkSettings apply(const char* text) {
    UsbNetworkSettings settings;
    usb_network_settings_defaults(&settings);
    usb_network_settings_apply(&settings, text, text ? strlen(text) : 0, true);
    return settings;
}

TEST(UsbNetworkSettings, KeysThatAreMissingOrBadKeepTheirDefaults) {
    struct Case {
        const char* file;
        const char* hostname;
        const char* ip;
        const char* netmask;
    };
    // 40 characters are accepted and 64 are refused. These strings have to outlive the table
    // below, because its rows keep only their c_str() pointers.
    std::string forty(40, 'h');
    std::string long_name(64, 'x');
    std::string forty_file = "{\"hostname\":\"" + forty + "\"}";
    std::string long_file = "{\"hostname\":\"" + long_name + "\"}";
    // The two texts differ by one nesting level, so they pin the depth limit from both sides: the
    // host name is taken at the limit and ignored one level past it.
    std::string at_limit = json_nested_object(JSON_LIMIT_MAX_DEPTH, "\"hostname\":\"desk\"}");
    std::string past_limit = json_nested_object(JSON_LIMIT_MAX_DEPTH + 1, "\"hostname\":\"desk\"}");
    const Case cases[] = {
        {nullptr, "davodav", "10.0.4.20", "255.255.255.0"},
        {"", "davodav", "10.0.4.20", "255.255.255.0"},
        {"not json", "davodav", "10.0.4.20", "255.255.255.0"},
        {"[1,2]", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.4.256\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.4\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.4.30x\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":42}", "davodav", "10.0.4.20", "255.255.255.0"},
        // Parts beyond 32 bits or with a sign, which would wrap into 0..255.
        {"{\"ip\":\"4294967306.0.4.30\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.4.4294967326\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"-4294967286.0.4.30\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.4.99999999999999999999\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"10.0.4.+30\"}", "davodav", "10.0.4.30", "255.255.255.0"},
        {"{\"ip\":\"192.168.7.126\",\"netmask\":\"255.255.255.4294967424\"}", "davodav", "192.168.7.126",
         "255.255.255.0"},
        {"{\"IP\":\"192.168.7.1\",\"Hostname\":\"desk\"}", "desk", "192.168.7.1", "255.255.255.0"},
        {"{\"ip\":\"192.168.7.0\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"192.168.7.255\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"ip\":\"192.168.7.126\",\"netmask\":\"255.255.255.128\"}", "davodav", "192.168.7.126", "255.255.255.128"},
        {"{\"netmask\":\"255.0.255.0\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"netmask\":\"255.255.255.252\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {"{\"hostname\":\"\"}", "davodav", "10.0.4.20", "255.255.255.0"},
        {forty_file.c_str(), forty.c_str(), "10.0.4.20", "255.255.255.0"},
        {long_file.c_str(), "davodav", "10.0.4.20", "255.255.255.0"},
        {at_limit.c_str(), "desk", "10.0.4.20", "255.255.255.0"},
        {past_limit.c_str(), "davodav", "10.0.4.20", "255.255.255.0"},
    };
    for (const Case& c : cases) {
        UsbNetworkSettings s = apply(c.file);
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        EXPECT_STREQ(s.hostname, c.hostname);
        EXPECT_EQ(dotted(s.address.ip), c.ip);
        EXPECT_EQ(dotted(s.address.netmask), c.netmask);
        // No row can bring in a gateway; it stays zero whatever else the file sets.
        EXPECT_EQ(dotted(s.address.gateway), "0.0.0.0");
    }
    UsbNetworkSettings short_read;
    usb_network_settings_defaults(&short_read);
    // The text has 20 characters, so length 19 leaves off the closing brace, and the false marks
    // the read as incomplete. The default address has to survive.
    usb_network_settings_apply(&short_read, "{\"ip\":\"192.168.7.1\"}", 19, false);
    EXPECT_EQ(dotted(short_read.address.ip), "10.0.4.20") << "a short read is not taken";
}

TEST(UsbNetworkLeases, TheCounterStaysInsideTheSubnetAndSkipsTheDevice) {
    struct Case {
        UsbNetworkIp ip;
        UsbNetworkIp mask;
        const char* leases[3];
    };
    const Case cases[] = {
        {{10, 0, 4, 20}, {255, 255, 255, 0}, {"10.0.4.21", "10.0.4.22", "10.0.4.23"}},
        {{192, 168, 7, 1}, {255, 255, 255, 0}, {"192.168.7.2", "192.168.7.3", "192.168.7.4"}},
        {{10, 0, 4, 253}, {255, 255, 255, 0}, {"10.0.4.254", "10.0.4.1", "10.0.4.2"}},
        {{10, 0, 4, 254}, {255, 255, 255, 0}, {"10.0.4.1", "10.0.4.2", "10.0.4.3"}},
        {{192, 168, 7, 126}, {255, 255, 255, 128}, {"192.168.7.1", "192.168.7.2", "192.168.7.3"}},
        {{10, 0, 4, 5}, {255, 255, 255, 248}, {"10.0.4.6", "10.0.4.1", "10.0.4.2"}},
        {{10, 0, 0, 255}, {255, 255, 0, 0}, {"10.0.1.0", "10.0.1.1", "10.0.1.2"}},
    };
    for (const Case& c : cases) {
        UsbNetworkAddress address{c.ip, c.mask, {0, 0, 0, 0}};
        // The loop below reads three entries, so USB_NETWORK_LEASE_COUNT must not fall below 3.
        UsbNetworkIp leases[USB_NETWORK_LEASE_COUNT];
        usb_network_leases_compute(&address, leases);
        SCOPED_TRACE(dotted(c.ip) + "/" + dotted(c.mask));
        for (int i = 0; i < 3; i++) EXPECT_EQ(dotted(leases[i]), c.leases[i]);
    }
}

TEST(UsbNetworkDescriptors, TheWebUsbUrlIsTheHostNameOnLocal) {
    uint8_t out[255];
    ASSERT_EQ(usb_network_webusb_url("davodav", out, sizeof(out)), 16u);
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 3), 13), "davodav.local");
    std::string forty(40, 'h');
    EXPECT_EQ(usb_network_webusb_url(forty.c_str(), out, sizeof(out)), 49u);
    EXPECT_EQ(out[0], 49);
    // The 40-character name needs 3 + 40 + 6 = 49 bytes. One byte less must give 0, not a
    // shortened URL.
    EXPECT_EQ(usb_network_webusb_url(forty.c_str(), out, 48), 0u) << "no room";
}

TEST(UsbNetworkDescriptors, VendorRequestsOfOtherTypesAndCodesAreRefused) {
    // One request is changed step by step, so each refusal below depends on the fields set before
    // it.
    tusb_control_request_t request{};
    request.bmRequestType = 0x80;  // standard, device to host
    request.bRequest = 1;
    request.wLength = 255;
    EXPECT_FALSE(tud_vendor_control_xfer_cb(0, CONTROL_STAGE_SETUP, &request)) << "standard type";
    // 0xC0 is a vendor request from device to host, so from here on the type is right and the code
    // or index decides.
    request.bmRequestType = 0xC0;
    request.bRequest = 3;
    EXPECT_FALSE(tud_vendor_control_xfer_cb(0, CONTROL_STAGE_SETUP, &request)) << "unknown vendor code";
    request.bRequest = 2;
    request.wIndex = 6;
    EXPECT_FALSE(tud_vendor_control_xfer_cb(0, CONTROL_STAGE_SETUP, &request)) << "MS OS 2.0 only at index 7";
    // This is the very request refused at SETUP just above: the decision falls in the setup stage,
    // and later stages do not judge the fields again.
    EXPECT_TRUE(tud_vendor_control_xfer_cb(0, CONTROL_STAGE_DATA, &request)) << "later stages are accepted";
}

// ---- the DHCP server ----

struct Server {
    DhcpServerEntry entries[3]{};
    DhcpServerConfig config{};
    ip4_addr_t self{};
    Server() {
        for (int i = 0; i < 3; i++) {
            IP4_ADDR(&entries[i].addr, 10, 0, 4, 21 + i);
            entries[i].lease = 86400;
        }
        config.port = 67;
        config.domain = "usb";
        config.num_entry = 3;
        config.entries = entries;
        IP4_ADDR(&self, 10, 0, 4, 20);
    }
    // An empty vector means the server chose not to answer, which is how the tests below check for
    // silence.
    std::vector<uint8_t> process(const std::vector<uint8_t>& packet) {
        std::vector<uint8_t> reply(DHCP_SERVER_REPLY_MAX);
        size_t n = dhcp_server_process(&config, &self, packet.data(), packet.size(), reply.data(), reply.size());
        reply.resize(n);
        return reply;
    }
};

// Builds a client message: 236 bytes of fixed BOOTP header, the four-byte magic cookie, then
// options. The header says request, Ethernet, 6-byte MAC; the MAC is 02:00:00:00:00 plus mac_last.
// The extra bytes are raw options (code, length, value) placed between the message type and the
// end marker 255.
std::vector<uint8_t> packet(uint8_t type, uint8_t mac_last, std::vector<uint8_t> extra = {}) {
    std::vector<uint8_t> p(240, 0);
    p[0] = 1;
    p[1] = 1;
    p[2] = 6;
    p[4] = 0x12;
    p[28] = 0x02;
    p[33] = mac_last;
    p[236] = 99;
    p[237] = 130;
    p[238] = 83;
    p[239] = 99;
    p.insert(p.end(), {53, 1, type});
    p.insert(p.end(), extra.begin(), extra.end());
    p.push_back(255);
    return p;
}

// The value of an option of a reply ("" when absent).
std::vector<uint8_t> option(const std::vector<uint8_t>& reply, uint8_t code) {
    for (size_t at = 240; at + 1 < reply.size();) {
        uint8_t c = reply[at];
        if (c == 255) break;
        // A pad option is a single byte without a length, so it must be stepped over before the
        // length is read.
        if (c == 0) {
            at++;
            continue;
        }
        size_t n = reply[at + 1];
        if (c == code) return std::vector<uint8_t>(reply.begin() + at + 2, reply.begin() + at + 2 + n);
        at += 2 + n;
    }
    return {};
}

TEST(DhcpServer, OffersAndAcksTheFirstFreeLeaseWithoutRouterOrDns) {
    Server server;
    std::vector<uint8_t> offer = server.process(packet(1, 0x10));
    ASSERT_GE(offer.size(), 300u);
    EXPECT_EQ(offer[0], 2);
    // Bytes 16 to 19 hold the address given to the client; the [19] checks further down read its
    // last part.
    EXPECT_EQ(std::vector<uint8_t>(offer.begin() + 16, offer.begin() + 20), (std::vector<uint8_t>{10, 0, 4, 21}));
    EXPECT_EQ(option(offer, 53), std::vector<uint8_t>{2});
    EXPECT_EQ(option(offer, 54), (std::vector<uint8_t>{10, 0, 4, 20}));
    // 86400 seconds is 0x00015180, sent high byte first.
    EXPECT_EQ(option(offer, 51), (std::vector<uint8_t>{0, 1, 0x51, 0x80}));
    EXPECT_EQ(option(offer, 15), (std::vector<uint8_t>{'u', 's', 'b'}));
    EXPECT_TRUE(option(offer, 3).empty()) << "no router offered";
    EXPECT_TRUE(option(offer, 6).empty()) << "no DNS offered";
    // Message type 3 is a REQUEST; option 50 names the wanted address and option 54 the server
    // whose offer is accepted. The answer 5 is an ACK, and 6 below is a NAK.
    std::vector<uint8_t> ack = server.process(packet(3, 0x10, {50, 4, 10, 0, 4, 21, 54, 4, 10, 0, 4, 20}));
    EXPECT_EQ(option(ack, 53), std::vector<uint8_t>{5});
    EXPECT_EQ(server.entries[0].mac[5], 0x10);
    // The same client asks again: the same lease; a second client gets the next one.
    EXPECT_EQ(server.process(packet(1, 0x10))[19], 21);
    EXPECT_EQ(server.process(packet(1, 0x11))[19], 22);
    // Another's address, or an address of no lease, is refused.
    EXPECT_EQ(option(server.process(packet(3, 0x11, {50, 4, 10, 0, 4, 21})), 53), std::vector<uint8_t>{6});
    EXPECT_EQ(option(server.process(packet(3, 0x12, {50, 4, 10, 0, 4, 99})), 53), std::vector<uint8_t>{6});
    // A REQUEST for another server's offer is not answered.
    EXPECT_TRUE(server.process(packet(3, 0x13, {50, 4, 10, 0, 4, 23, 54, 4, 10, 0, 4, 1})).empty());
}

TEST(DhcpServer, AFullTableStaysSilentAndAReleaseFreesALease) {
    Server server;
    for (uint8_t mac = 1; mac <= 3; mac++) {
        uint8_t last = static_cast<uint8_t>(20 + mac);
        // A REQUEST without a DISCOVER before it, and without option 54, is still acknowledged.
        // MACs 1 to 3 take .21 to .23 and fill the table.
        ASSERT_EQ(option(server.process(packet(3, mac, {50, 4, 10, 0, 4, last})), 53), std::vector<uint8_t>{5});
    }
    EXPECT_TRUE(server.process(packet(1, 9)).empty());
    // Type 7 is a RELEASE, which gets no reply even when it succeeds. Only the next DISCOVER shows
    // its effect: MAC 2 held .22, so client 9 is offered .22.
    EXPECT_TRUE(server.process(packet(7, 2)).empty());
    EXPECT_EQ(server.process(packet(1, 9))[19], 22) << "the released lease";
}

TEST(DhcpServer, MalformedPacketsAreDropped) {
    Server server;
    std::vector<std::vector<uint8_t>> bad;
    // One byte short of the 240 that header and cookie need.
    bad.push_back(std::vector<uint8_t>(239, 0));
    std::vector<uint8_t> reply = packet(1, 1);
    reply[0] = 2;
    bad.push_back(reply);
    std::vector<uint8_t> magic = packet(1, 1);
    magic[236] = 0;
    bad.push_back(magic);
    std::vector<uint8_t> runs_past = packet(1, 1);
    // Without the end marker, the last option claims 200 bytes while only one follows.
    runs_past.pop_back();
    runs_past.insert(runs_past.end(), {12, 200, 'x'});
    bad.push_back(runs_past);
    std::vector<uint8_t> base = packet(1, 1);
    std::vector<uint8_t> no_type(base.begin(), base.begin() + 240);
    no_type.push_back(255);
    bad.push_back(no_type);
    std::vector<uint8_t> no_mac = packet(1, 0);
    // With mac_last 0 this makes the whole MAC zero, the same value that marks a free entry in the
    // table.
    no_mac[28] = 0;
    bad.push_back(no_mac);
    std::vector<uint8_t> hlen = packet(1, 1);
    hlen[2] = 16;
    bad.push_back(hlen);
    for (size_t i = 0; i < bad.size(); i++) EXPECT_TRUE(server.process(bad[i]).empty()) << "case " << i;
    for (const DhcpServerEntry& e : server.entries) EXPECT_EQ(e.mac[5], 0);
}

}  // namespace
