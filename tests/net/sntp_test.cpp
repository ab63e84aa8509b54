// The SNTP client's answer checks, each rule alone, on an answer that otherwise passes.
#include <gtest/gtest.h>
#include <mg_net.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// All eight bytes differ, so a swapped or shifted byte in the comparison cannot go unnoticed.
const uint64_t kSent = 0x1122334455667788ULL;
// 2030-06-01T12:00:00Z and a quarter second, as the protocol counts it (seconds since 1900).
const uint64_t kUnix = 1906545600ULL;
// 2208988800 is the number of seconds from 1900 to 1970. The sum, 4115534400, still fits the
// 32-bit seconds field.
const uint64_t kNtpSeconds = kUnix + 2208988800ULL;

// Writes the most significant byte first, as the protocol does: the first byte is shifted down by
// 56 bits, the last by none.
void put64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; i++) at[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

// The baseline that each case alters. The low half of a timestamp is a fraction of 2^32, so
// 0x40000000 is a quarter second, or 250 ms in the expected result.
std::vector<uint8_t> answer() {
    std::vector<uint8_t> p(48, 0);
    p[0] = (0 << 6) | (4 << 3) | 4;  // no warning, version 4, server
    p[1] = 2;                        // stratum
    put64(&p[24], kSent);            // originate: our transmit time
    put64(&p[32], (kNtpSeconds << 32) | 0x40000000ULL);
    put64(&p[40], (kNtpSeconds << 32) | 0x40000000ULL);
    return p;
}

TEST(SntpAnswer, EachRuleAlone) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        int64_t expected;  // -1: refused
    };
    const int64_t good = static_cast<int64_t>(kUnix) * 1000 + 250;
    // Replaces only the transmit time and leaves its fraction zero, so these results end in 000.
    // For the end of 2099 the sum is 6311433599; the shift drops the bits above 32 and sends
    // 2016466303, from which the parser has to infer the next era.
    auto seconds = [](std::vector<uint8_t>& p, uint64_t unix) { put64(&p[40], (unix + 2208988800ULL) << 32); };
    const std::vector<Case> cases = {
        {"as sent", [](std::vector<uint8_t>&) {}, good},
        {"version 3", [](std::vector<uint8_t>& p) { p[0] = (3 << 3) | 4; }, good},
        {"version 2", [](std::vector<uint8_t>& p) { p[0] = (2 << 3) | 4; }, -1},
        {"version 5", [](std::vector<uint8_t>& p) { p[0] = (5 << 3) | 4; }, -1},
        {"mode 3 (a client)", [](std::vector<uint8_t>& p) { p[0] = (4 << 3) | 3; }, -1},
        {"mode 5 (broadcast)", [](std::vector<uint8_t>& p) { p[0] = (4 << 3) | 5; }, -1},
        {"leap indicator 1", [](std::vector<uint8_t>& p) { p[0] |= 1 << 6; }, good},
        {"leap indicator 3 (unsynchronised)", [](std::vector<uint8_t>& p) { p[0] |= 3 << 6; }, -1},
        {"stratum 0 (kiss-o'-death)", [](std::vector<uint8_t>& p) { p[1] = 0; }, -1},
        {"stratum 1", [](std::vector<uint8_t>& p) { p[1] = 1; }, good},
        {"stratum 15", [](std::vector<uint8_t>& p) { p[1] = 15; }, good},
        {"stratum 16", [](std::vector<uint8_t>& p) { p[1] = 16; }, -1},
        {"originate differs in its last bit", [](std::vector<uint8_t>& p) { p[31] ^= 1; }, -1},
        {"originate zero", [](std::vector<uint8_t>& p) { std::memset(&p[24], 0, 8); }, -1},
        {"transmit zero", [](std::vector<uint8_t>& p) { std::memset(&p[40], 0, 8); }, -1},
        {"1999-12-31T23:59:59Z", [&](std::vector<uint8_t>& p) { seconds(p, 946684799ULL); }, -1},
        {"2000-01-01T00:00:00Z", [&](std::vector<uint8_t>& p) { seconds(p, 946684800ULL); }, 946684800000LL},
        {"2099-12-31T23:59:59Z (next era)", [&](std::vector<uint8_t>& p) { seconds(p, 4102444799ULL); },
         4102444799000LL},
        {"2100-01-01T00:00:00Z", [&](std::vector<uint8_t>& p) { seconds(p, 4102444800ULL); }, -1},
        {"extension bytes after the 48", [](std::vector<uint8_t>& p) { p.resize(68, 0); }, good},
        {"47 bytes", [](std::vector<uint8_t>& p) { p.resize(47); }, -1},
    };
    for (const Case& c : cases) {
        // Built anew for every row, so a change cannot carry over and a refusal is due to that
        // row's change alone.
        std::vector<uint8_t> p = answer();
        c.change(p);
        EXPECT_EQ(mg_sntp_parse(p.data(), p.size(), kSent), c.expected) << c.name;
    }
    // A null packet is refused even though the stated length would be enough.
    EXPECT_EQ(mg_sntp_parse(nullptr, 48, kSent), -1);
}

TEST(SntpAnswer, UrlNeedsUdpAndAPort) {
    struct mg_url url;
    ASSERT_TRUE(mg_url_parse("udp://time.vantrel.test:123", &url));
    // The host is given as pointer and length, so the string is built with both and does not rely
    // on a terminator.
    EXPECT_EQ(std::string(url.host.buf, url.host.len), "time.vantrel.test");
    EXPECT_EQ(url.port, 123);
    // There is no default port for udp, so a URL without one fails to parse.
    EXPECT_FALSE(mg_url_parse("udp://time.vantrel.test", &url));
}

}  // namespace
