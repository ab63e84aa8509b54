// SNTP answers come from the network. The first 8 bytes are the transmit timestamp we sent, the rest the
// datagram: an accepted one meets every rule of the client and gives a time in the years 2000-2099.
#include <mg_net.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t sent = 0;
    for (size_t i = 0; i < 8; i++) sent = (sent << 8) | data[i];
    const uint8_t* packet = data + 8;
    size_t len = size - 8;
    int64_t ms = mg_sntp_parse(packet, len, sent);
    if (ms == -1) return 0;
    if (ms < 946684800000LL || ms >= 4102444800000LL) abort();
    if (len < 48) abort();
    unsigned version = (packet[0] >> 3) & 7u;
    if ((packet[0] & 7u) != 4 || (version != 3 && version != 4) || (packet[0] >> 6) == 3) abort();
    if (packet[1] < 1 || packet[1] > 15) abort();
    for (size_t i = 0; i < 8; i++) {
        if (packet[24 + i] != data[i]) abort();
    }
    return 0;
}
