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
 *   On Wi-Fi a connect may name another address of the network (wifi:ADDR:PORT=HOSTPORT): the device's
 *   TCP and UDP to ADDR:PORT go to 127.0.0.1:HOSTPORT, the filter passes ADDR:PORT and the links answer
 *   ARP for ADDR (slirp answers only for its own addresses); ADDR's other ports stay dropped.
 *
 * Rows: `forwards` (forwards and connects), `wifi dns add NAME`, `wifi dns remove NAME`, `wifi dns list`.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostnet_maps.h"

namespace hostnet {

struct LinksConfig {
    std::vector<Forward> forwards;
    std::vector<Forward> connects;  // outgoing port maps
    std::vector<std::string> dns_names;  // checked with DnsTable::normalise
};

// Joins the networks to the models (after the USB computer and the co-processor model are attached),
// before the scheduler starts. Prints "Forward 127.0.0.1:HOSTPORT -> usb:PORT" (or wifi) on stdout for
// each forward and "Connect LINK:PORT -> 127.0.0.1:HOSTPORT" (or "Connect wifi:ADDR:PORT -> ...") for each
// connect (once per program run, not again after a reset); false with a message when a host port cannot
// be had or two connects clash.
bool links_attach(const LinksConfig& config, std::string* error);

struct LinkCounters {
    uint64_t usb_dropped = 0;   // frames from the device the USB filter refused
    uint64_t wifi_dropped = 0;  // frames from the device the Wi-Fi filter refused (DHCP under nodhcp too)
    uint64_t dns_answered = 0;
};
LinkCounters link_counters();
// The names the Wi-Fi network's name server resolves to the host, in order.
std::vector<std::string> dns_names();

}  // namespace hostnet
