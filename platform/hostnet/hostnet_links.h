/*
 * The host's user-mode networks joined to the device's links (hostnet.h):
 *
 * - USB: the computer on the cable (board_usb_computer_host.h) is slirp at its leased address. The
 *   network starts with the computer's first lease (the device's address and mask from it); from then
 *   on each frame from the device passes the USB filter (ARP, IPv4 to the leased address) or is dropped
 *   and counted. slirp's DHCP and DNS are off: the lease is the device's own server's.
 * - Wi-Fi: behind the co-processor model's joined access point (coproc_host.h): 10.0.2.0/24, slirp's
 *   DHCP hands out 10.0.2.15 on, the host is 10.0.2.2, the name server 10.0.2.3 is the DNS table
 *   (dns_table.h). Frames pass the Wi-Fi filter or are dropped and counted; DHCP is dropped (counted)
 *   while the access point says nodhcp.
 * - Forwards: 127.0.0.1:HOSTPORT to PORT of the device, from the network's host address (the leased
 *   address on USB, 10.0.2.2 on Wi-Fi). Wi-Fi ones listen from the start, USB ones from the first lease.
 *   A forward without a host port gets one free at start; a reset's new image (the program runs again)
 *   keeps the ports through the environment, so the printed ports stay true.
 *
 * - Connects: the device's TCP to PORT of the network's host address goes to 127.0.0.1:HOSTPORT instead
 *   of 127.0.0.1:PORT (hostnet_filter.h's port maps), so a test's broker needs no fixed host port.
 *
 * Rows: `forwards` (forwards and connects), `wifi dns add NAME`, `wifi dns remove NAME`, `wifi dns list`.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostnet {

enum class Link { Usb, Wifi };

struct Forward {
    Link link = Link::Usb;
    uint16_t port = 0;       // on the device
    uint16_t host_port = 0;  // on 127.0.0.1; 0: one free is chosen
};

// "usb:PORT[=HOSTPORT]" or "wifi:PORT[=HOSTPORT]", ports 1 to 65535; false with why for anything else.
bool forward_parse(const std::string& text, Forward* forward, std::string* why);

// "usb:PORT=HOSTPORT" or "wifi:PORT=HOSTPORT" (both ports required) for a connect map.
bool connect_parse(const std::string& text, Forward* connect, std::string* why);

struct LinksConfig {
    std::vector<Forward> forwards;
    std::vector<Forward> connects;  // outgoing port maps
    std::vector<std::string> dns_names;  // checked with DnsTable::normalise
};

// Joins the networks to the models (after the USB computer and the co-processor model are attached),
// before the scheduler starts. Prints "Forward 127.0.0.1:HOSTPORT -> usb:PORT" (or wifi) on stdout for
// each forward and "Connect LINK:PORT -> 127.0.0.1:HOSTPORT" for each connect (once per program run,
// not again after a reset); false with a message when a host port cannot be had.
bool links_attach(const LinksConfig& config, std::string* error);

struct LinkCounters {
    uint64_t usb_dropped = 0;   // frames from the device the USB filter refused
    uint64_t wifi_dropped = 0;  // frames from the device the Wi-Fi filter refused (DHCP under nodhcp too)
    uint64_t dns_answered = 0;
};
LinkCounters link_counters();

}  // namespace hostnet
