/*
 * One user-mode network of the host: a libslirp instance that stands in for the machines at the far
 * end of a link (the computer on the USB cable, the Wi-Fi network behind the co-processor) and turns
 * their TCP and UDP into the host's own sockets on its loopback.
 *
 * A host thread of its own polls slirp's sockets in real time, whatever the device's time mode, and
 * hands each frame slirp sends to the sink as a host call on the simulated CPU (rtos_host_call), in the
 * order sent; in stepped time they therefore arrive at the pauses. slirp itself is only ever called
 * under the network's lock, from that thread or from input().
 *
 * The caller filters what it hands to input() (hostnet_filter.h): slirp connects to whatever it is
 * given. slirp's DHCP is on only where the config says, its DNS always off, IPv6 off. Frames waiting
 * for the CPU beyond 4096 are dropped and counted (TCP sends them again).
 *
 * Leaves out: UDP forwards, removing a forward, stopping a network (it lives as long as the process).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hostnet {

struct Config {
    std::string name;      // in messages: "usb", "wifi"
    uint32_t network = 0;  // host byte order
    uint32_t netmask = 0;
    uint32_t host = 0;         // slirp's own address: connections to it go to the host's 127.0.0.1
    uint32_t name_server = 0;  // an address slirp answers ARP for (0: the host's)
    bool dhcp = false;
    uint32_t dhcp_start = 0;  // the first lease of slirp's DHCP
    size_t mtu = 1500;
};

struct Counters {
    uint64_t frames_in = 0;    // handed to slirp
    uint64_t frames_out = 0;   // delivered to the sink
    uint64_t frames_lost = 0;  // dropped while 4096 waited for the CPU
};

class Network {
public:
    using Sink = std::function<void(const uint8_t* frame, size_t size)>;

    // Starts slirp and its thread; exits the process with a message if slirp will not start (a broken
    // config is a programming fault, not input).
    Network(const Config& config, Sink sink);
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    ~Network();

    const Config& config() const;

    // A frame from the device, already filtered. Any thread.
    void input(const uint8_t* frame, size_t size);
    // A frame to the device as if the network had sent it (the DNS table's answers). Any thread.
    void deliver(const uint8_t* frame, size_t size);
    // Connections to 127.0.0.1:host_port become connections from the host address to guest:guest_port.
    // False when slirp cannot listen there.
    bool add_forward(uint16_t host_port, uint32_t guest, uint16_t guest_port);

    Counters counters() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The hardware address slirp answers ARP with for one of its addresses (52:55 and the address).
void slirp_mac(uint32_t address, uint8_t mac[6]);

// A port of 127.0.0.1 free now (0 when none): for a forward whose host port was not given.
uint16_t free_loopback_port();

}  // namespace hostnet
