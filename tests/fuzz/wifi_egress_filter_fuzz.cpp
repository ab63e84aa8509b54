// Frames from the device reach the Wi-Fi network only through its egress filter: whatever the bytes,
// the filter reads within the frame, and what it passes is ARP or IPv4 for the host, our name server or
// a DHCP server.
#include <hostnet_filter.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so a read past the frame is caught.
    std::vector<uint8_t> frame(data, data + size);
    hostnet::Egress verdict = hostnet::wifi_egress(frame.data(), frame.size());
    if (verdict == hostnet::Egress::Drop) return 0;
    if (size < 14) abort();
    uint16_t type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
    if (type == 0x0806) return verdict == hostnet::Egress::Pass ? 0 : (abort(), 0);
    if (type != 0x0800 || size < 34) abort();
    uint32_t destination = (static_cast<uint32_t>(frame[30]) << 24) | (static_cast<uint32_t>(frame[31]) << 16) |
                           (static_cast<uint32_t>(frame[32]) << 8) | frame[33];
    bool allowed = destination == hostnet::kWifiHost ||
                   (verdict == hostnet::Egress::Dns && destination == hostnet::kWifiNameServer) ||
                   (verdict == hostnet::Egress::Dhcp && destination == 0xFFFFFFFFu);
    if (!allowed) abort();
    hostnet::usb_egress(frame.data(), frame.size(), hostnet::kWifiHost);
    return 0;
}
