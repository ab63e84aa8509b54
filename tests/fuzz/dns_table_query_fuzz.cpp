// Queries to the Wi-Fi network's name server come from the device. Whatever arrives, the table reads
// within the message and answers at most with the host's address, as a frame and as a bare message.
#include <dns_table.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static hostnet::DnsTable* table = [] {
        auto* t = new hostnet::DnsTable;
        t->add("peer.test");
        t->add("a");
        return t;
    }();
    std::vector<uint8_t> message(data, data + size);
    std::vector<uint8_t> reply = table->answer(message.data(), message.size(), 0x0A000202);
    if (!reply.empty() && (reply.size() < 12 || reply.size() > size + 16)) abort();
    // The same bytes as a whole frame from the device.
    const uint8_t mac[6] = {0x52, 0x55, 10, 0, 2, 3};
    std::vector<uint8_t> frame(data, data + size);
    std::vector<uint8_t> out = table->answer_frame(frame.data(), frame.size(), 0x0A000203, mac, 0x0A000202);
    if (!out.empty() && out.size() < 42 + 12) abort();
    return 0;
}
