// DHCP requests come from the computer on the cable. Whatever arrives, a packet at a time against the
// same table, the server answers within its buffer, offers or acknowledges only addresses of its table
// and never changes those addresses.
#include <dhcp_server.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Input: packets, each a length byte (times 3) and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DhcpServerEntry entries[3]{};
    for (int i = 0; i < 3; i++) {
        IP4_ADDR(&entries[i].addr, 10, 0, 4, 21 + i);
        entries[i].lease = 86400;
    }
    DhcpServerConfig config{};
    config.port = DHCP_SERVER_PORT;
    config.domain = "usb";
    config.num_entry = 3;
    config.entries = entries;
    ip4_addr_t self;
    IP4_ADDR(&self, 10, 0, 4, 20);
    static uint8_t reply[DHCP_SERVER_REPLY_MAX];
    while (size > 0) {
        size_t length = static_cast<size_t>(data[0]) * 3;
        data++;
        size--;
        if (length > size) length = size;
        size_t n = dhcp_server_process(&config, &self, data, length, reply, sizeof(reply));
        if (n > sizeof(reply)) abort();
        if (n) {
            if (n < 300 || reply[0] != 2) abort();
            bool nak = false;
            for (size_t at = 240; at + 2 < n && reply[at] != 255; at += 2u + reply[at + 1]) {
                if (reply[at] == 53 && reply[at + 2] == 6) nak = true;
            }
            bool known = false;
            for (const DhcpServerEntry& e : entries) known |= !memcmp(reply + 16, &e.addr, 4);
            if (!nak && !known) abort();
        }
        for (int i = 0; i < 3; i++) {
            if (ip4_addr4(&entries[i].addr) != 21 + i || entries[i].lease != 86400) abort();
        }
        data += length;
        size -= length;
    }
    return 0;
}
