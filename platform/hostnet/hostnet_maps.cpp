// The command line's forwards and outgoing port maps.
#include "hostnet_maps.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "hostnet_filter.h"

namespace hostnet {

// Cuts the text at the first colon and then at the first equals sign, checking each port on its
// own. `out` is written only on success, so a refused text leaves the caller's value as it was.
// connect_parse sends its own texts through here too.
bool forward_parse(const std::string& text, Forward* out, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    Forward f;
    size_t colon = text.find(':');
    std::string link = text.substr(0, colon);
    // Text without a colon, such as "usb", leaves the whole text in `link`, so the npos test must
    // refuse it before `colon + 1` is used.
    if (colon == std::string::npos || (link != "usb" && link != "wifi"))
        return refuse("a forward is usb:PORT[=HOSTPORT] or wifi:PORT[=HOSTPORT], not " + text);
    f.link = link == "usb" ? Link::Usb : Link::Wifi;
    std::string rest = text.substr(colon + 1);
    size_t equals = rest.find('=');
    auto port = [](const std::string& digits, uint16_t* value) {
        // Digits only, so strtol's leading spaces and signs are refused; at most five, so "00080"
        // is 80 but "000080" is refused.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        long v = std::strtol(digits.c_str(), nullptr, 10);
        if (v < 1 || v > 65535) return false;
        *value = static_cast<uint16_t>(v);
        return true;
    };
    if (!port(rest.substr(0, equals), &f.port)) return refuse("a port is 1 to 65535, in " + text);
    // "usb:80=" and "usb:80=0" are refused here, so a host port of 0 can only mean that none was
    // given.
    if (equals != std::string::npos && !port(rest.substr(equals + 1), &f.host_port))
        return refuse("a host port is 1 to 65535, in " + text);
    *out = f;
    return true;
}

namespace {

// Why ADDR cannot be mapped, or "" when it can: only addresses no one on the network owns.
std::string unmappable(uint32_t a) {
    if ((a & kWifiNetmask) != kWifiNetwork) return "is not on the Wi-Fi network 10.0.2.0/24";
    // The inverted mask gives the host bits, so the second test catches the broadcast address
    // 10.0.2.255.
    if (a == kWifiNetwork || a == (kWifiNetwork | ~kWifiNetmask)) return "is the network's own";
    if (a == kWifiHost) return "is the host: use wifi:PORT=HOSTPORT";
    if (a == kWifiNameServer) return "is the name server";
    if (a >= kWifiDevice && a < kWifiDevice + 16) return "is a lease of the network's DHCP";
    return "";
}

}  // namespace

// A second colon selects the form with an address; otherwise the text is a forward whose host port
// is required.
bool connect_parse(const std::string& text, Forward* out, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    const std::string forms = "a connect is usb:PORT=HOSTPORT, wifi:PORT=HOSTPORT or wifi:ADDR:PORT=HOSTPORT, not ";
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    if (second != std::string::npos) {
        if (text.compare(0, first, "wifi") != 0) return refuse(forms + text);
        std::string address = text.substr(first + 1, second - first - 1);
        in_addr a;
        if (inet_pton(AF_INET, address.c_str(), &a) != 1) return refuse("not an IPv4 address: " + address);
        uint32_t host_order = ntohl(a.s_addr);
        std::string reason = unmappable(host_order);
        if (!reason.empty()) return refuse(address + " " + reason);
        Forward c;
        if (!forward_parse("wifi:" + text.substr(second + 1), &c, why)) return false;
        if (c.host_port == 0) return refuse(forms + text);
        c.address = host_order;
        *out = c;
        return true;
    }
    Forward c;
    if (!forward_parse(text, &c, why)) return false;
    if (c.host_port == 0) {
        if (why) *why = "a connect is usb:PORT=HOSTPORT or wifi:PORT=HOSTPORT, not " + text;
        return false;
    }
    *out = c;
    return true;
}

std::string connect_target(const Forward& c) {
    std::string text = c.link == Link::Usb ? "usb:" : "wifi:";
    if (c.address) {
        in_addr a;
        // `address` is kept in host byte order, but inet_ntop reads network order.
        a.s_addr = htonl(c.address);
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a, dotted, sizeof(dotted));
        text += std::string(dotted) + ":";
    }
    return text + std::to_string(c.port);
}

}  // namespace hostnet
