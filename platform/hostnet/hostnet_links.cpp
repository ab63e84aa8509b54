// The host's user-mode networks behind the USB cable and the Wi-Fi access point, and their forwards.
#include "hostnet_links.h"

#include <board_usb_computer_host.h>
#include <coproc_host.h>
#include <host_control.h>
#include <libc_port.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dns_table.h"
#include "hostnet.h"
#include "hostnet_filter.h"

namespace hostnet {
namespace {

// Joins the USB and Wi-Fi links to their user-mode networks and serves the control rows that show
// forwards and edit DNS names. links_attach comes first: it fills g_links, starts the Wi-Fi
// network and sets the frame callbacks. The USB network starts later, in from_cable, when the
// computer has a lease. Frames from the device pass the egress filter, then the connect maps, then
// Network::input; frames for the device have the maps undone before they reach the link.
// Environment variables carry the forwards' host ports over a reset.
constexpr const char* kHandOverVariable = "VANTREL_HOSTNET_FORWARDS";
// Set once the Connect lines are printed; a new image inherits the environment and so does not
// print them again.
constexpr const char* kConnectsPrintedVariable = "VANTREL_HOSTNET_CONNECTS_PRINTED";

// Waiting until the link's network exists; add_forwards then moves the entry to Listening or
// Failed, and it is not tried again.
struct ForwardEntry {
    Forward forward;
    enum class State { Waiting, Listening, Failed } state = State::Waiting;
};

struct Links {
    std::vector<ForwardEntry> forwards;
    std::vector<Forward> connects;
    std::vector<Endpoint> wifi_mapped;  // the addresses of the Wi-Fi connects that name one
    // Null until the first frame that finds the computer with a lease.
    std::unique_ptr<Network> usb;
    uint32_t usb_host = 0;
    std::unique_ptr<Network> wifi;
    DnsTable dns;
    // Atomic, so that link_counters() can read them without a lock.
    std::atomic<uint64_t> usb_dropped{0}, wifi_dropped{0}, dns_answered{0};
};

Links g_links;

const char* link_name(Link link) { return link == Link::Usb ? "usb" : "wifi"; }

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The form that handed_over() parses again, such as "wifi:80=8080".
std::string forward_text(const Forward& f) {
    return std::string(link_name(f.link)) + ":" + std::to_string(f.port) + "=" + std::to_string(f.host_port);
}

// Only binds and closes: it tells whether the port can be had now, but does not hold it.
bool port_free(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));  // as slirp's own listener does
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return free;
}

// guest is the device's address on this link. Only waiting entries of the link are taken, so the
// other link's stay for its own network.
void add_forwards(Link link, Network* network, uint32_t guest) {
    for (ForwardEntry& e : g_links.forwards) {
        if (e.forward.link != link || e.state != ForwardEntry::State::Waiting) continue;
        bool ok = network->add_forward(e.forward.host_port, guest, e.forward.port);
        e.state = ok ? ForwardEntry::State::Listening : ForwardEntry::State::Failed;
        if (!ok) {
            fprintf(stderr, "hostnet: cannot listen on 127.0.0.1:%u for %s:%u\n", e.forward.host_port, link_name(link),
                    e.forward.port);
        }
    }
}

// ---- connects ----

bool has_connects(Link link) {
    for (const Forward& c : g_links.connects) {
        if (c.link == link) return true;
    }
    return false;
}

// The frame with the link's port maps applied (empty when none applies).
std::vector<uint8_t> mapped(Link link, const uint8_t* frame, size_t size, uint32_t host, bool to_network) {
    std::vector<uint8_t> copy;
    // Spares the copy for the usual link without connects; the caller sends its own frame when the
    // result is empty.
    if (!has_connects(link)) return copy;
    copy.assign(frame, frame + size);
    for (const Forward& c : g_links.connects) {
        if (c.link != link) continue;
        // A connect to another address maps UDP too; the host's own port maps are TCP only.
        bool done;
        if (c.address) {
            done = to_network ? address_map_to_network(copy.data(), size, c.address, c.port, host, c.host_port)
                              : address_map_to_device(copy.data(), size, c.address, c.port, host, c.host_port);
        } else {
            done = to_network ? connect_map_to_network(copy.data(), size, host, c.port, c.host_port)
                              : connect_map_to_device(copy.data(), size, host, c.port, c.host_port);
        }
        // Stops at the first map that applies, as a second could match the rewritten frame: with
        // 80=8080 and 8080=9090, a segment to port 80 would end up at 9090.
        if (done) return copy;
    }
    // None applied, and empty is how the callers learn that.
    copy.clear();
    return copy;
}

// ---- USB ----

void to_cable(const uint8_t* frame, size_t size) {
    // to_network is false: the source port goes from the host port back to the one the device
    // connected to.
    std::vector<uint8_t> m = mapped(Link::Usb, frame, size, g_links.usb_host, false);
    if (!m.empty()) {
        board_usb_computer_host_send_frame(m.data(), m.size());
        return;
    }
    board_usb_computer_host_send_frame(frame, size);
}

// Every frame the computer gets from the device (simulated CPU, models' lock held).
void from_cable(const uint8_t* frame, size_t size, void*) {
    BoardUsbComputerLease lease = board_usb_computer_host_get_lease();
    if (!lease.leased) return;  // the computer's own DHCP is all there is before the lease
    uint32_t host = be32(lease.address);
    if (!g_links.usb) {
        // A lease without a mask is taken as a /24.
        uint32_t mask = be32(lease.mask) ? be32(lease.mask) : 0xFFFFFF00u;
        Config c;
        c.name = "usb";
        c.network = host & mask;
        c.netmask = mask;
        c.host = host;
        c.mtu = 1500;
        g_links.usb = std::make_unique<Network>(c, to_cable);
        g_links.usb_host = host;
        // The server that gave the lease is the device itself, so its address is the guest end of
        // the forwards.
        add_forwards(Link::Usb, g_links.usb.get(), be32(lease.server));
    }
    // The network keeps the first lease of the process; frames for another address are not its.
    if (host != g_links.usb_host || usb_egress(frame, size, host) != Egress::Pass) {
        g_links.usb_dropped++;
        return;
    }
    // The maps come after the filter, which has to see the address and port the device really
    // used.
    std::vector<uint8_t> m = mapped(Link::Usb, frame, size, host, true);
    if (!m.empty()) {
        g_links.usb->input(m.data(), m.size());
        return;
    }
    g_links.usb->input(frame, size);
}

// ---- Wi-Fi ----

void to_access_point(const uint8_t* frame, size_t size) {
    std::vector<uint8_t> m = mapped(Link::Wifi, frame, size, kWifiHost, false);
    if (!m.empty()) {
        coproc::wifi_network_frame(m.data(), m.size());
        return;
    }
    coproc::wifi_network_frame(frame, size);
}

void from_access_point(const uint8_t* frame, size_t size, bool dhcp) {
    // With no mapped endpoints the size is 0, so the pointer does not matter.
    switch (wifi_egress(frame, size, g_links.wifi_mapped.data(), g_links.wifi_mapped.size())) {
        case Egress::Pass: {
            std::vector<uint8_t> m = mapped(Link::Wifi, frame, size, kWifiHost, true);
            if (!m.empty()) {
                g_links.wifi->input(m.data(), m.size());
            } else {
                g_links.wifi->input(frame, size);
            }
            return;
        }
        case Egress::Dhcp:
            // dhcp tells whether the access point gives leases; without it slirp's server must not
            // see the request, or it would hand one out.
            if (dhcp) {
                g_links.wifi->input(frame, size);
            } else {
                g_links.wifi_dropped++;
            }
            return;
        case Egress::Dns: {
            uint8_t mac[6];
            slirp_mac(kWifiNameServer, mac);
            std::vector<uint8_t> reply = g_links.dns.answer_frame(frame, size, kWifiNameServer, mac, kWifiHost);
            // Empty means the table gives no reply to this query, so it counts as a dropped frame.
            if (reply.empty()) {
                g_links.wifi_dropped++;
                return;
            }
            g_links.dns_answered++;
            // Goes through the network's outbox, so the reply reaches the access point in a later
            // host call, in order with slirp's frames, and not from inside this callback.
            g_links.wifi->deliver(reply.data(), reply.size());
            return;
        }
        case Egress::Arp: {
            uint8_t mac[6];
            // The asked address, at ARP offset 24. The Arp verdict has already checked that the
            // frame holds all 42 bytes.
            slirp_mac(be32(frame + 14 + 24), mac);  // as slirp would for an address of its own
            std::vector<uint8_t> reply = arp_answer(frame, size, mac);
            if (!reply.empty()) g_links.wifi->deliver(reply.data(), reply.size());
            return;
        }
        case Egress::Drop: g_links.wifi_dropped++; return;
    }
}

// ---- forwards handed over to a reset's new image ----

std::vector<Forward> handed_over() {
    // Reads the list links_attach stored before the reset: "usb:80=8080,wifi:23=2323" gives two
    // forwards. An unset variable gives none, as on a first start.
    std::vector<Forward> out;
    const char* text = getenv(kHandOverVariable);
    if (!text) return out;
    std::string all = text;
    size_t start = 0;
    while (start < all.size()) {
        size_t comma = all.find(',', start);
        // Without a further comma the rest of the text is the last entry.
        std::string one = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Forward f;
        std::string why;
        // An entry that does not parse is left out; the count then differs from the config's, and
        // links_attach reuses none of the ports.
        if (forward_parse(one, &f, &why)) out.push_back(f);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// ---- control rows ----

void forwards_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    // Indexed by ForwardEntry::State, so the order must follow the enum.
    static const char* const kStates[] = {"waiting for the lease", "listening", "failed"};
    // Without the computer's lease (its data off, the cable out) a USB forward's connections reach nothing
    // until the next one, though its host port stays open.
    bool usb_leased = board_usb_computer_host_get_lease().leased;
    for (const ForwardEntry& e : g_links.forwards) {
        ForwardEntry::State state = e.state;
        if (e.forward.link == Link::Usb && state == ForwardEntry::State::Listening && !usb_leased) {
            // Only the printed state changes. The entry stays Listening, so it shows as such again
            // with the next lease.
            state = ForwardEntry::State::Waiting;
        }
        std::string line = "127.0.0.1:" + std::to_string(e.forward.host_port) + " -> " + link_name(e.forward.link) +
                           ":" + std::to_string(e.forward.port) + " " + kStates[static_cast<int>(state)];
        host_control_line(call, line.c_str());
    }
    for (const Forward& c : g_links.connects) {
        std::string line = connect_target(c) + " -> 127.0.0.1:" + std::to_string(c.host_port) + " connect";
        host_control_line(call, line.c_str());
    }
}

void dns_add_command(HostControlCall* call) {
    std::string why;
    // Comes before the checking test, so a bad name is reported even when the call is only being
    // checked.
    std::string name = DnsTable::normalise(host_control_argument(call, 0), &why);
    if (name.empty()) {
        host_control_error(call, why.c_str());
        return;
    }
    if (host_control_checking(call)) return;
    g_links.dns.add(name);
}

void dns_remove_command(HostControlCall* call) {
    std::string name = host_control_argument(call, 0);
    // Whether the name is listed is only looked up when the command really runs.
    if (host_control_checking(call)) return;
    if (!g_links.dns.remove(name)) host_control_error(call, (name + " is not listed").c_str());
}

void dns_list_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    for (const std::string& name : g_links.dns.names()) host_control_line(call, name.c_str());
    host_control_line(call, ("dropped " + std::to_string(g_links.wifi_dropped.load())).c_str());
}

HOST_CONTROL_ROWS(g_hostnet_rows,
                  {"forwards", "",
                   "the forwards of 127.0.0.1 to the device (host port, link and port, state), then the connects", 0, 0,
                   0, forwards_command},
                  {"wifi dns add", "NAME", "NAME resolves to 10.0.2.2 (the host's loopback) on the Wi-Fi network", 1, 1,
                   0, dns_add_command},
                  {"wifi dns remove", "NAME", "NAME gets \"no such name\" again", 1, 1, 0, dns_remove_command},
                  {"wifi dns list", "", "the names that resolve, then the count of frames the Wi-Fi filter dropped", 0,
                   0, 0, dns_list_command});

}  // namespace

// Nothing is undone on a false return: g_links keeps what was added so far. The frame callbacks
// are set after the last check, so no frame arrives after a failure.
bool links_attach(const LinksConfig& config, std::string* error) {
    for (size_t i = 0; i < config.connects.size(); i++) {
        const Forward& c = config.connects[i];
        // Each connect is compared with the ones before it, so a clash is reported for the later
        // of the two. The links are separate networks and may use the same ports.
        for (size_t j = 0; j < i; j++) {
            const Forward& d = config.connects[j];
            if (d.link != c.link) continue;
            if (d.address == c.address && d.port == c.port) {
                *error = "--connect: " + connect_target(c) + "=" + std::to_string(c.host_port) + " maps a port twice";
                return false;
            }
            // The answers from the host port could not be told apart.
            if ((c.address || d.address) && d.host_port == c.host_port) {
                *error = "--connect: " + connect_target(c) + "=" + std::to_string(c.host_port) +
                         " uses a host port of another connect";
                return false;
            }
        }
        // The list the Wi-Fi filter is given; connects without an address need no entry, as they
        // go to the host address.
        if (c.address) g_links.wifi_mapped.push_back(Endpoint{c.address, c.port, c.host_port});
    }
    g_links.connects = config.connects;
    for (const std::string& name : config.dns_names) {
        std::string why;
        if (!g_links.dns.add(name, &why)) {
            *error = "--dns " + name + ": " + why;
            return false;
        }
    }
    std::vector<Forward> before = handed_over();
    // Whether the forwards asked for are those the image before the reset had, in the same order.
    // A config port of 0 means "choose one" and matches whatever was chosen then.
    bool same = before.size() == config.forwards.size();
    for (size_t i = 0; same && i < before.size(); i++) {
        const Forward &a = before[i], &b = config.forwards[i];
        same = a.link == b.link && a.port == b.port && (b.host_port == 0 || b.host_port == a.host_port);
    }
    std::string hand_over;
    for (size_t i = 0; i < config.forwards.size(); i++) {
        Forward f = config.forwards[i];
        // Reusing the port keeps clients working over a reset: if wifi:80 was given 49152 before,
        // it gets 49152 again and not a new free port.
        if (same) f.host_port = before[i].host_port;
        if (f.host_port == 0) f.host_port = free_loopback_port();
        // port_free below cannot see this clash, as the earlier forward is not listening yet.
        for (const ForwardEntry& e : g_links.forwards) {
            if (e.forward.host_port == f.host_port) {
                *error = "--forward: host port " + std::to_string(f.host_port) + " is forwarded twice";
                return false;
            }
        }
        // Port 0 here means no free one was found. Testing now turns a port in use into a start-up
        // error also for USB, whose forwards open only with the first lease.
        if (f.host_port == 0 || !port_free(f.host_port)) {
            *error = "--forward " + forward_text(f) + ": cannot listen on 127.0.0.1:" + std::to_string(f.host_port);
            return false;
        }
        g_links.forwards.push_back(ForwardEntry{f});
        if (!hand_over.empty()) hand_over += ',';
        // Holds the port really used, so a chosen one can be asked for again after a reset.
        hand_over += forward_text(f);
    }

    Config wifi;
    wifi.name = "wifi";
    wifi.network = kWifiNetwork;
    wifi.netmask = kWifiNetmask;
    wifi.host = kWifiHost;
    wifi.name_server = kWifiNameServer;
    wifi.dhcp = true;
    wifi.dhcp_start = kWifiDevice;
    wifi.mtu = 1005;  // the firmware's MTU: every frame fits one link payload
    g_links.wifi = std::make_unique<Network>(wifi, to_access_point);
    // Set up before the device has joined: the forwards rely on it getting the first lease,
    // 10.0.2.15.
    add_forwards(Link::Wifi, g_links.wifi.get(), kWifiDevice);
    // Only Wi-Fi forwards can have failed by now; a USB one that fails later is reported by
    // add_forwards and the "forwards" row.
    for (const ForwardEntry& e : g_links.forwards) {
        if (e.state == ForwardEntry::State::Failed) {
            *error = "--forward " + forward_text(e.forward) +
                     ": cannot listen on 127.0.0.1:" + std::to_string(e.forward.host_port);
            return false;
        }
    }
    // Comes after the Wi-Fi network is made, because from_access_point uses g_links.wifi without a
    // test.
    coproc::set_wifi_network(from_access_point);
    board_usb_computer_host_set_frame_sink(from_cable, nullptr);

    // After a reset with the same forwards the lines have been printed already and the ports are
    // unchanged.
    if (!same || before.empty()) {
        // Past the firmware's console routing: these lines are the program's own.
        for (const ForwardEntry& e : g_links.forwards) {
            std::string line = "Forward 127.0.0.1:" + std::to_string(e.forward.host_port) + " -> " +
                               link_name(e.forward.link) + ":" + std::to_string(e.forward.port) + "\n";
            libc_port_foreign_fputs(line.c_str(), stdout);
        }
        libc_port_foreign_fflush(stdout);
    }
    if (!getenv(kConnectsPrintedVariable) && !g_links.connects.empty()) {
        for (const Forward& c : g_links.connects) {
            std::string line = "Connect " + connect_target(c) + " -> 127.0.0.1:" + std::to_string(c.host_port) + "\n";
            libc_port_foreign_fputs(line.c_str(), stdout);
        }
        libc_port_foreign_fflush(stdout);
        setenv(kConnectsPrintedVariable, "1", 1);
    }
    // Left alone when there are no forwards.
    if (!hand_over.empty()) setenv(kHandOverVariable, hand_over.c_str(), 1);
    return true;
}

std::vector<std::string> dns_names() { return g_links.dns.names(); }

// Each count is loaded on its own, so together they are not one exact moment.
LinkCounters link_counters() {
    return LinkCounters{g_links.usb_dropped.load(), g_links.wifi_dropped.load(), g_links.dns_answered.load()};
}

}  // namespace hostnet
