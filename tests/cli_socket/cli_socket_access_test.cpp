// The access rule of the command line over TCP, by table.
#include <cli_socket_access.h>
#include <lwip/ip4_addr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds network peers and access settings by hand and checks the verdict for each pair, then
// checks which keys may be stored and which answers match a stored key. No socket is opened: the
// rule sees just the address, the interface name, the lease flag and the settings. Text addresses
// go through lwIP's parser, so they have the byte order the rule receives from the stack.
uint32_t address_of(const char* text) {
    ip4_addr_t address;
    EXPECT_TRUE(ip4addr_aton(text, &address)) << text;
    return ip4_addr_get_u32(&address);
}

ApiAccessSettings settings_of(uint8_t mode, const char* key) {
    ApiAccessSettings settings{};
    settings.mode = mode;
    strncpy(settings.key, key, API_ACCESS_KEY_MAX);
    return settings;
}

// The USB lease and loopback rules come before the mode. A peer that meets only half of one, such
// as a leased address arriving on "WL", falls through to the mode: 0 refuses, 1 passes, 2 asks for
// the key, and the unknown 3 refuses.
TEST(CliSocketAccess, FirstRuleThatAppliesDecides) {
    struct Row {
        const char* address;
        const char* netif;
        bool usb_lease;
        uint8_t mode;
        CliSocketAccess expected;
    };
    const Row rows[] = {
        // A USB-network client passes in every mode, but only when it arrived on the USB interface.
        {"10.0.4.21", "EX", true, 0, CliSocketAccessPass},
        {"10.0.4.21", "EX", true, 2, CliSocketAccessPass},
        {"10.0.4.21", "WL", true, 0, CliSocketAccessRefuse},
        {"10.0.4.21", "WL", true, 2, CliSocketAccessAskKey},
        {"10.0.4.20", "EX", false, 0, CliSocketAccessRefuse},
        // 127.0.0.1 passes on the loop interface only.
        {"127.0.0.1", "lo", false, 0, CliSocketAccessPass},
        {"127.0.0.1", "lo", false, 2, CliSocketAccessPass},
        {"127.0.0.1", "WL", false, 0, CliSocketAccessRefuse},
        {"127.0.0.2", "lo", false, 0, CliSocketAccessRefuse},
        // Anyone else: by the mode.
        {"192.168.1.5", "WL", false, 0, CliSocketAccessRefuse},
        {"192.168.1.5", "WL", false, 1, CliSocketAccessPass},
        {"192.168.1.5", "WL", false, 2, CliSocketAccessAskKey},
        {"192.168.1.5", "WL", false, 3, CliSocketAccessRefuse},
    };
    for (const Row& row : rows) {
        CliSocketPeer peer{};
        peer.address = address_of(row.address);
        // Just the two letters are copied, without a terminator, so each name in the table must
        // have at least two characters.
        peer.netif[0] = row.netif[0];
        peer.netif[1] = row.netif[1];
        peer.usb_lease = row.usb_lease;
        ApiAccessSettings settings = settings_of(row.mode, "1234");
        EXPECT_EQ(cli_socket_access_check(&peer, &settings), row.expected)
            << row.address << " on " << row.netif << " lease " << row.usb_lease << " mode " << int(row.mode);
    }
}

TEST(CliSocketAccess, KeyRuleAndExactMatch) {
    struct Valid {
        const char* key;
        bool valid;
    };
    // A valid key is 4 to 10 digits: "123" is too short, and eleven digits are too long.
    for (const Valid& row : {Valid{"1234", true}, Valid{"0123456789", true}, Valid{"", false}, Valid{"123", false},
                             Valid{"01234567890", false}, Valid{"12a4", false}, Valid{"12 4", false}}) {
        EXPECT_EQ(api_access_key_is_valid(row.key), row.valid) << '"' << row.key << '"';
    }
    struct Answer {
        const char* stored;
        // A std::string, since one answer contains a zero byte. The match is given the length, so
        // "1234" followed by that byte is five bytes and fails, where a C string comparison would
        // accept it.
        std::string answer;
        bool matches;
    };
    // An empty stored key matches nothing, not even an empty answer.
    const Answer answers[] = {
        {"1234", "1234", true},
        {"1234", "12345", false},
        {"1234", "123", false},
        {"1234", "4321", false},
        {"1234", "", false},
        {"", "", false},
        {"1234", std::string("1234\0", 5), false},
    };
    for (const Answer& row : answers) {
        ApiAccessSettings settings = settings_of(2, row.stored);
        EXPECT_EQ(api_access_key_matches(settings.key, row.answer.data(), row.answer.size()), row.matches)
            << row.stored << " / " << row.answer;
    }
}

}  // namespace
