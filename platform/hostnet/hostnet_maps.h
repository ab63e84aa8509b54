/*
 * The forwards and outgoing port maps of the host's user-mode networks as the command line gives them
 * (`--forward`, `--connect`). Pure text checks: no network is touched.
 */
#pragma once

#include <cstdint>
#include <string>

namespace hostnet {

enum class Link { Usb, Wifi };

struct Forward {
    Link link = Link::Usb;
    uint16_t port = 0;       // on the device
    uint16_t host_port = 0;  // on 127.0.0.1; 0: one free is chosen
    // Connects only: 0 for the link's host address (TCP); else another address of the Wi-Fi network,
    // host byte order (TCP and UDP).
    uint32_t address = 0;
};

// "usb:PORT[=HOSTPORT]" or "wifi:PORT[=HOSTPORT]", ports 1 to 65535; false with why for anything else.
bool forward_parse(const std::string& text, Forward* forward, std::string* why);

// "usb:PORT=HOSTPORT" or "wifi:PORT=HOSTPORT" (both ports required) for a connect map, or
// "wifi:ADDR:PORT=HOSTPORT" with ADDR a dotted address of 10.0.2.0/24 that is none of the network's
// own: not the network or broadcast address, the host 10.0.2.2, the name server 10.0.2.3 or one of the
// DHCP leases 10.0.2.15 to 10.0.2.30.
bool connect_parse(const std::string& text, Forward* connect, std::string* why);

// The connect as the command line writes it, "wifi:10.0.2.50:5000" (without the host port).
std::string connect_target(const Forward& connect);

}  // namespace hostnet
