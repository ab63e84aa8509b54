/*
 * The name server of the Wi-Fi network (10.0.2.3): a table of names, each answered with the host's
 * address 10.0.2.2 (so with the host's loopback); every other name gets "no such name" (NXDOMAIN).
 * slirp's own DNS is off, so no query ever reaches a real resolver.
 *
 * Names are 1 to 253 characters of labels (1 to 63 letters, digits, "-" or "_"), kept in lower case;
 * a trailing dot is dropped. A listed name asked for an A record (or any) gets one answer with a TTL of
 * 60 s; asked for another type it gets no answer and no error. What is not a standard query with one
 * question of class IN gets no reply at all.
 *
 * Not thread-safe: the Wi-Fi network uses it on the simulated CPU only (control rows, frames).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace hostnet {

class DnsTable {
public:
    // False with why for a name that is not one (the table is unchanged).
    bool add(const std::string& name, std::string* why = nullptr);
    // False when the name was not listed.
    bool remove(const std::string& name);
    bool has(const std::string& name) const;
    std::vector<std::string> names() const;  // in order
    void clear() { names_.clear(); }

    // The reply to one DNS message (UDP payload); empty: no reply.
    std::vector<uint8_t> answer(const uint8_t* query, size_t size, uint32_t address) const;

    // The reply frame to a query frame from the device (Ethernet, IPv4, UDP to port 53), from the name
    // server's address and hardware address; empty: no reply.
    std::vector<uint8_t> answer_frame(const uint8_t* frame, size_t size, uint32_t server, const uint8_t server_mac[6],
                                      uint32_t address) const;

    // The name in the table's form (lower case, no trailing dot), or "" when it is not a name.
    static std::string normalise(const std::string& name, std::string* why = nullptr);

private:
    std::set<std::string> names_;
};

}  // namespace hostnet
