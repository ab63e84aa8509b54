// Frames from the device reach the Wi-Fi network only through its egress filter: whatever the bytes,
// the filter reads within the frame, and what it passes is ARP or IPv4 for the host, our name server, a
// DHCP server or the one mapped address and port (the host's port that stands for it is not reached
// directly); only an ARP request for the mapped address is answered by the host side, and its answer
// and the address map stay within the frame too.
#include <hostnet_filter.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kMapped = 0x0A000232;  // 10.0.2.50
constexpr uint16_t kMappedPort = 5000;

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so a read past the frame is caught.
    std::vector<uint8_t> frame(data, data + size);
    const hostnet::Endpoint map[] = {{kMapped, kMappedPort, 41000}};
    hostnet::Egress unmapped = hostnet::wifi_egress(frame.data(), frame.size());
    hostnet::Egress verdict = hostnet::wifi_egress(frame.data(), frame.size(), map, 1);
    if (unmapped == hostnet::Egress::Arp) abort();
    // With a map, only ARP for its address and the host's port 41000 (its answers' source) change.
    if (unmapped != hostnet::Egress::Drop && verdict != unmapped && verdict != hostnet::Egress::Arp &&
        verdict != hostnet::Egress::Drop)
        abort();
    std::vector<uint8_t> copy = frame;
    hostnet::address_map_to_network(copy.data(), copy.size(), kMapped, kMappedPort, hostnet::kWifiHost, 41000);
    hostnet::address_map_to_device(copy.data(), copy.size(), kMapped, kMappedPort, hostnet::kWifiHost, 41000);
    if (verdict == hostnet::Egress::Drop) {
        if (unmapped == hostnet::Egress::Drop) return 0;
        // Passed without the map: only the host at the map's host port may be dropped with it.
        size_t transport = 14 + (frame[14] & 0x0Fu) * 4u;
        if (be32(&frame[30]) != hostnet::kWifiHost || ((frame[transport + 2] << 8) | frame[transport + 3]) != 41000)
            abort();
        return 0;
    }
    if (size < 14) abort();
    uint16_t type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
    if (type == 0x0806) {
        if (verdict == hostnet::Egress::Pass) return 0;
        if (verdict != hostnet::Egress::Arp || size < 42 || be32(&frame[38]) != kMapped) abort();
        const uint8_t mac[6] = {0x52, 0x55, 10, 0, 2, 50};
        if (hostnet::arp_answer(frame.data(), frame.size(), mac).size() != 42) abort();
        return 0;
    }
    if (type != 0x0800 || size < 34) abort();
    uint32_t destination = be32(&frame[30]);
    size_t transport = 14 + (frame[14] & 0x0Fu) * 4u;
    bool to_mapped_port = size >= transport + 4 &&
                          ((frame[transport + 2] << 8) | frame[transport + 3]) == kMappedPort;
    bool allowed = destination == hostnet::kWifiHost ||
                   (verdict == hostnet::Egress::Dns && destination == hostnet::kWifiNameServer) ||
                   (verdict == hostnet::Egress::Dhcp && destination == 0xFFFFFFFFu) ||
                   (verdict == hostnet::Egress::Pass && destination == kMapped && to_mapped_port &&
                    unmapped == hostnet::Egress::Drop);
    if (!allowed) abort();
    hostnet::usb_egress(frame.data(), frame.size(), hostnet::kWifiHost);
    return 0;
}
