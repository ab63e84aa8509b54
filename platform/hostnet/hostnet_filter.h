/*
 * What a frame from the device may reach in the host's user-mode networks. libslirp has no
 * loopback-only mode: whatever it is handed it connects to, on any address. So every frame the device
 * sends passes one of these filters first, and whatever they do not name is dropped, never forwarded.
 *
 * Addresses are in host byte order (10.0.2.2 is 0x0A000202). Pure functions of the frame's bytes:
 * any thread, any input (a truncated or garbled header is a drop).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostnet {

// The Wi-Fi network: the device's lease, the router that is the host, and the name server of our table.
constexpr uint32_t kWifiNetwork = 0x0A000200;  // 10.0.2.0/24
constexpr uint32_t kWifiNetmask = 0xFFFFFF00;
constexpr uint32_t kWifiHost = 0x0A000202;        // 10.0.2.2: the host's loopback
constexpr uint32_t kWifiNameServer = 0x0A000203;  // 10.0.2.3: answered by the DNS table
constexpr uint32_t kWifiDevice = 0x0A00020F;      // 10.0.2.15: the first lease

enum class Egress {
    Drop,  // counted by the caller, never passed on
    Pass,  // to slirp as it stands
    Dhcp,  // a DHCP client frame to slirp's server (refused where the access point gives no lease)
    Dns,   // a query to the name server: answered by the DNS table, never handed to slirp
    Arp,   // a request for a mapped address (below): answered by the host side, slirp knows no such address
};

// An address and port of the Wi-Fi network mapped to the host's loopback
// (`--connect wifi:ADDR:PORT=HOSTPORT`).
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
    uint16_t host_port = 0;
};

// USB: ARP, and IPv4 addressed to the host (the computer's leased address); slirp takes the host's
// address to the host's loopback.
Egress usb_egress(const uint8_t* frame, size_t size, uint32_t host);

// Wi-Fi: ARP; DHCP (UDP 68 to 67) to 255.255.255.255 or the host; DNS (UDP to 53) to the name server;
// TCP or UDP to the host; TCP or UDP to one of the mapped endpoints, and ARP requests for their
// addresses (Arp). Other addresses of the network stay dropped, and so does TCP or UDP to the host at a
// mapped endpoint's host port: the answers from there are the endpoint's. Fragments are dropped: their
// ports are not in every piece.
Egress wifi_egress(const uint8_t* frame, size_t size, const Endpoint* mapped = nullptr, size_t mapped_count = 0);

// The reply to an ARP request (as wifi_egress calls Arp): the asked address is at hardware address mac.
// Empty for anything but a well-formed request.
std::vector<uint8_t> arp_answer(const uint8_t* frame, size_t size, const uint8_t mac[6]);

// Outgoing port maps (`--connect LINK:PORT=HOSTPORT`): the device's TCP to PORT of the network's host
// address reaches the host's 127.0.0.1:HOSTPORT. slirp takes the host address to the loopback port of
// the same number, so the segments' port is rewritten on the way (the TCP checksum kept right): towards
// the network the destination port PORT becomes HOSTPORT, towards the device the source port HOSTPORT
// of the host address becomes PORT again. False, the frame unchanged, for any other frame.
bool connect_map_to_network(uint8_t* frame, size_t size, uint32_t host, uint16_t port, uint16_t host_port);
bool connect_map_to_device(uint8_t* frame, size_t size, uint32_t host, uint16_t port, uint16_t host_port);

// Maps of another address of the Wi-Fi network (`--connect wifi:ADDR:PORT=HOSTPORT`), TCP and UDP:
// towards the network ADDR:PORT becomes the host address and HOSTPORT, as only the host address is sure
// to reach the loopback through slirp; towards the device the host address and HOSTPORT become
// ADDR:PORT again. The IP header's checksum and the transport checksum are kept right (a UDP datagram
// without a checksum stays without). False, the frame unchanged, for any other frame.
bool address_map_to_network(uint8_t* frame, size_t size, uint32_t address, uint16_t port, uint32_t host,
                            uint16_t host_port);
bool address_map_to_device(uint8_t* frame, size_t size, uint32_t address, uint16_t port, uint32_t host,
                           uint16_t host_port);

}  // namespace hostnet
