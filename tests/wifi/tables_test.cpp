// The Wi-Fi service's rules one at a time: admission by state, the state machine (refused transitions
// crash with their texts), the address texts, the DHCP host-name option, the sealed passphrase and the
// settings file.
#include <board_fixture.h>
#include <gtest/gtest.h>
#include <kelo_hal_random.h>
#include <kelo_message_queue.h>
#include <kelo_record.h>
#include <kelo_semaphore.h>
#include <kelo_state.h>
#include <kelo_thread.h>
#include <settings_fixture.h>
#include <storage_fixture.h>
#include <vantrel_app_tables.h>
#include <wifi_i.h>
#include <wifi_secret.h>

#include <cstring>
#include <string>

// No services of the product here: the functions under test never look at the table.
extern "C" const VantrelInternalApplication VANTREL_SERVICES[] = {
    {wifi_srv, "WifiSrv", "wifi", 4096, VantrelInternalApplicationFlagDefault},
};
// Must match the number of entries in the table above.
extern "C" const size_t VANTREL_SERVICES_COUNT = 1;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The order is that of the enum's values, because kStateNames is indexed with a state directly.
// The columns of the admission table below follow it too.
constexpr WifiState kStates[] = {WifiStateUnknown,    WifiStateDisconnected,  WifiStateConnected,
                                 WifiStateConnecting, WifiStateDisconnecting, WifiStateReconnecting};
// Each name is the enumerator without its WifiState prefix; the death test puts the prefix back to
// build the expected crash text.
constexpr const char* kStateNames[] = {"Unknown",    "Disconnected",  "Connected",
                                       "Connecting", "Disconnecting", "Reconnecting"};

// Checks all 42 pairs of request and state. Scan, connect and forget need Disconnected. Disconnect
// is also admitted while connecting or reconnecting, backend info where a connection exists or is
// being regained, and deinit everywhere but in Unknown, the one state that admits init.
TEST(WifiAdmission, RequestByState) {
    using S = WifiStatus;
    const S ok = WifiStatusOk, err = WifiStatusError;
    struct Row {
        WifiRequestType type;
        S by_state[6];  // Unknown, Disconnected, Connected, Connecting, Disconnecting, Reconnecting
    };
    // These three requests have their own refusal status, which tells the caller more than the
    // general error the other requests give.
    const S scan = WifiStatusScanNotPossible, conn = WifiStatusAlreadyConnected, disc = WifiStatusAlreadyDisconnected;
    const Row rows[] = {
        {WifiRequestTypeInit, {ok, err, err, err, err, err}},
        {WifiRequestTypeScan, {scan, ok, scan, scan, scan, scan}},
        {WifiRequestTypeConnect, {conn, ok, conn, conn, conn, conn}},
        {WifiRequestTypeDisconnect, {disc, disc, ok, ok, disc, ok}},
        {WifiRequestTypeBackendInfo, {err, err, ok, err, err, ok}},
        {WifiRequestTypeForget, {err, ok, err, err, err, err}},
        {WifiRequestTypeDeinit, {err, ok, ok, ok, ok, ok}},
    };
    for (const Row& row : rows) {
        for (size_t s = 0; s < 6; s++) {
            // The request number and the state name are added to a failure, since the line alone
            // does not tell which of the pairs it was.
            EXPECT_EQ(wifi_admission(row.type, kStates[s]), row.by_state[s])
                << "request " << int(row.type) << " in " << kStateNames[s];
        }
    }
}

// Fills the record with values that a reset would not leave: "kept" instead of an empty name, -40
// instead of -99. A transition that clears the record can so be told from one that changes just
// the state.
WifiInfo info_in(WifiState state) {
    WifiInfo info;
    wifi_info_reset(&info);
    std::strcpy(info.ssid, "kept");
    info.rssi = -40;
    info.state = state;
    return info;
}

// Every transition gets the same credentials and address, whether or not it uses them. The name
// "testnet" differs from "kept", so the checks also show when they were taken although they should
// not have been.
TEST(WifiStateMachine, AllowedTransitionsAndTheirEffect) {
    WifiCredentials credentials{};
    std::strcpy(credentials.ssid, "testnet");
    credentials.security_mode = WifiSecurityModeWpa2;
    WifiIpConfig ip{};
    ip.ip4.address = {{10, 0, 2, 15}};
    // What a transition does besides setting the state: clear the record, take over the
    // credentials, take over the address while the name stays, or nothing.
    enum Effect { Reset, Credentials, IpConfig, None };
    struct Row {
        WifiState from, to;
        Effect effect;
    };
    // These are the 16 allowed pairs, the same ones that allowed() accepts. The way into
    // Disconnected matters: from Connecting the record is kept, while from Disconnecting or
    // Reconnecting it is reset.
    const Row rows[] = {
        {WifiStateDisconnected, WifiStateUnknown, Reset},
        {WifiStateConnected, WifiStateUnknown, Reset},
        {WifiStateConnecting, WifiStateUnknown, Reset},
        {WifiStateDisconnecting, WifiStateUnknown, Reset},
        {WifiStateReconnecting, WifiStateUnknown, Reset},
        {WifiStateUnknown, WifiStateDisconnected, Reset},
        {WifiStateDisconnected, WifiStateConnecting, Credentials},
        {WifiStateConnecting, WifiStateConnected, IpConfig},
        {WifiStateConnecting, WifiStateDisconnected, None},
        {WifiStateConnecting, WifiStateDisconnecting, None},
        {WifiStateConnected, WifiStateDisconnecting, None},
        {WifiStateConnected, WifiStateReconnecting, None},
        {WifiStateDisconnecting, WifiStateDisconnected, Reset},
        {WifiStateReconnecting, WifiStateDisconnected, Reset},
        {WifiStateReconnecting, WifiStateConnected, IpConfig},
        {WifiStateReconnecting, WifiStateDisconnecting, None},
    };
    for (const Row& row : rows) {
        // A fresh record for each row, so no effect carries over from the row before.
        WifiInfo info = info_in(row.from);
        wifi_info_transition(&info, row.to, &credentials, &ip);
        SCOPED_TRACE(std::string(kStateNames[row.from]) + " -> " + kStateNames[row.to]);
        EXPECT_EQ(info.state, row.to);
        switch (row.effect) {
            case Reset:
                EXPECT_STREQ(info.ssid, "");
                // The reset value of the signal; the record held -40 before the transition.
                EXPECT_EQ(info.rssi, -99);
                break;
            case Credentials:
                EXPECT_STREQ(info.ssid, "testnet");
                EXPECT_EQ(info.security_mode, WifiSecurityModeWpa2);
                break;
            case IpConfig:
                EXPECT_STREQ(info.ssid, "kept");
                EXPECT_EQ(info.ip_config.ip4.address.bytes[3], 15);
                break;
            case None:
                EXPECT_STREQ(info.ssid, "kept");
                EXPECT_EQ(info.rssi, -40);
                break;
        }
    }
}

// States the rules a second time, as a predicate, so that the death test can pick out the pairs
// left over. A transition added to the table above has to be added here as well. No state may
// change to itself.
bool allowed(WifiState from, WifiState to) {
    switch (from) {
        case WifiStateUnknown: return to == WifiStateDisconnected;
        case WifiStateDisconnected: return to == WifiStateUnknown || to == WifiStateConnecting;
        case WifiStateConnecting:
            return to == WifiStateUnknown || to == WifiStateConnected || to == WifiStateDisconnected ||
                   to == WifiStateDisconnecting;
        case WifiStateConnected:
            return to == WifiStateUnknown || to == WifiStateDisconnecting || to == WifiStateReconnecting;
        case WifiStateDisconnecting: return to == WifiStateUnknown || to == WifiStateDisconnected;
        case WifiStateReconnecting:
            return to == WifiStateUnknown || to == WifiStateDisconnected || to == WifiStateConnected ||
                   to == WifiStateDisconnecting;
    }
    // Reached just for a value outside the enum, as each case above returns.
    return false;
}

// Of the 36 pairs, the 20 refused ones are tried here. EXPECT_DEATH runs its statement in a child
// process, so a crash there does not end the loop.
TEST(WifiStateMachineDeathTest, RefusedTransitionsCrashWithTheirText) {
    WifiCredentials credentials{};
    WifiIpConfig ip{};
    for (WifiState from : kStates) {
        for (WifiState to : kStates) {
            if (allowed(from, to)) continue;
            // The text goes by the target if that is Unknown and by the source otherwise. Since
            // every other state may go to Unknown, the first form is met just for Unknown to
            // Unknown.
            std::string text = to == WifiStateUnknown
                                   ? "Invalid transition to WifiStateUnknown"
                                   : std::string("Invalid transition from WifiState") + kStateNames[from];
            WifiInfo info = info_in(from);
            EXPECT_DEATH(wifi_info_transition(&info, to, &credentials, &ip), text)
                << kStateNames[from] << " -> " << kStateNames[to];
        }
    }
    WifiInfo info = info_in(WifiStateConnected);
    // The states take the values 0 to 5, so 6 is the first one that names no state.
    EXPECT_DEATH(wifi_info_transition(&info, static_cast<WifiState>(6), &credentials, &ip), "Invalid WifiState value");
}

// Builds an address from its 16-bit words and returns its text. At most eight words fit; words
// left out stay zero.
std::string ipv6(std::initializer_list<uint16_t> words) {
    WifiIpv6 address{};
    size_t i = 0;
    for (uint16_t w : words) {
        // High byte first, as in network order: 0x2001 becomes the bytes 20 and 01.
        address.bytes[2 * i] = static_cast<uint8_t>(w >> 8);
        address.bytes[2 * i + 1] = static_cast<uint8_t>(w);
        i++;
    }
    // The longest form has eight groups of four digits and seven colons, 39 characters and the
    // null.
    char out[48];
    wifi_format_ipv6(&address, out, sizeof(out));
    return out;
}

TEST(WifiFormat, Addresses) {
    // Words 2 and 3 and words 5 and 6 are both zero. Of two runs of equal length the first is
    // shortened, and the second is written out.
    EXPECT_EQ(ipv6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1");
    // A single zero word stays as 0; it takes at least two in a row for the double colon.
    EXPECT_EQ(ipv6({1, 0, 2, 0, 3, 0, 4, 5}), "1:0:2:0:3:0:4:5");
    EXPECT_EQ(ipv6({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
    EXPECT_EQ(ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1");
    // A run that reaches the end of the address leaves the double colon last, and an address of
    // zeros is nothing but the double colon.
    EXPECT_EQ(ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::");
    EXPECT_EQ(ipv6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
    EXPECT_EQ(ipv6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3");  // the longer run wins

    // Large enough for both texts below: a BSSID takes 18 bytes and an IPv4 address at most 16,
    // each with its null.
    char out[24];
    // Contains bytes below 0x10 and bytes with letters, to show the leading zero and the upper
    // case.
    const uint8_t bssid[6] = {0x02, 0x91, 0x70, 0x0a, 0xbc, 0x01};
    wifi_format_bssid(bssid, out, sizeof(out));
    EXPECT_STREQ(out, "02:91:70:0A:BC:01");
    WifiIpv4 address = {{10, 0, 2, 255}};
    wifi_format_ipv4(&address, out, sizeof(out));
    EXPECT_STREQ(out, "10.0.2.255");
}

// Each byte that is not a letter, digit or hyphen is replaced by one hyphen, so the length in
// bytes stays the same until the limit is reached.
TEST(WifiHostName, OptionCarriesOnlyLettersDigitsAndHyphens) {
    struct Case {
        const char* name;
        const char* option;
    };
    // In the second case the u with dots is two bytes in UTF-8 and gives two hyphens, as do the
    // space and the # after it. The literal is split because the c of "che" would otherwise be
    // read as one more hex digit of \xbc.
    const Case cases[] = {
        {"DAVO Dav", "DAVO-Dav"},
        {"DAVO Dav K\xc3\xbc"
         "che #2",
         "DAVO-Dav-K--che--2"},
        {"DAVO Dav a-b_c.d", "DAVO-Dav-a-b-c-d"},
    };
    for (const Case& c : cases) {
        char out[WIFI_HOST_NAME_OPTION_SIZE];
        wifi_host_name_option(c.name, out, sizeof(out));
        EXPECT_STREQ(out, c.option);
    }
    char out[WIFI_HOST_NAME_OPTION_SIZE];
    wifi_host_name_option(std::string(80, 'x').c_str(), out, sizeof(out));
    // 80 characters are cut to 63, the longest label DNS allows.
    EXPECT_EQ(std::string(out), std::string(63, 'x'));
}

// ---- responses, handled in the service's thread ----

// A service record with only what the response handling uses, waiting for the answer to message.
Wifi* record_waiting_for(const WifiMessage& message) {
    // Zeroed, so whatever is not set below is null or 0.
    Wifi* wifi = static_cast<Wifi*>(calloc(1, sizeof(Wifi)));
    wifi->response_queue = kelo_message_queue_alloc(3, sizeof(WifiResponse));
    wifi->backend_overflow = kelo_message_queue_alloc(1, sizeof(WifiResponse));
    // Made with a count of 0 out of 1, as if a caller had taken it. Finishing the call gives it
    // back, which the scan test sees as a count of 1.
    wifi->api_semaphore = kelo_semaphore_alloc(1, 0);
    wifi->state = kelo_state_alloc(sizeof(WifiInfo));
    WifiInfo info;
    wifi_info_reset(&info);
    // The state in which a scan is admitted, in keeping with the pending message.
    info.state = WifiStateDisconnected;
    kelo_state_set(wifi->state, &info);
    wifi->current = message;
    // Together with current this makes up the pending call; an answer is matched against the type
    // of current.
    wifi->awaiting_answer = true;
    return wifi;
}

// Fills every record whatever count says, so copying more than count entries would leave a visible
// name behind. count may be larger than the number of records, as in an answer that claims 30.
WifiResponse scan_answer(uint8_t count) {
    WifiResponse response{};
    response.type = WifiRequestTypeScan;
    for (size_t i = 0; i < WIFI_SCAN_RECORDS_MAX; i++) {
        std::snprintf(response.scan.data[i].ssid, WIFI_SSID_SIZE, "ap%02u", static_cast<unsigned>(i));
        // The signal is an unsigned byte here, so it is given as a positive number.
        response.scan.data[i].rssi = static_cast<uint8_t>(30 + i);
    }
    response.scan.count = count;
    return response;
}

// The number copied is the smallest of what was found, what the caller has room for and the 28
// records of an answer.
TEST(WifiResponses, ScanCopiesAtMostMaxCountAnd28) {
    board_fixture::run([] {
        struct Case {
            uint8_t found, max_count;
            size_t copied;
        };
        // In turn the caller's limit decides, then the size of an answer, then the number found;
        // the last case finds nothing at all.
        for (Case c : {Case{30, 20, 20}, Case{30, 40, 28}, Case{3, 40, 3}, Case{0, 5, 0}}) {
            WifiScanResult results[40] = {};
            // 99 here and WifiStatusMax below are start values that no correct answer gives, so
            // they show whether the handling wrote its results.
            size_t count = 99;
            WifiStatus status = WifiStatusMax;
            WifiMessage message{};
            message.request_type = WifiRequestTypeScan;
            message.status = &status;
            message.scan = {results, &count, c.max_count};
            Wifi* wifi = record_waiting_for(message);
            WifiResponse response = scan_answer(c.found);
            // Delivery and handling are separate steps. The payload is handed in as the link would
            // do it, and the results are looked at after the responses have been worked through.
            wifi_control_receive(&response, sizeof(response), wifi);
            wifi_handle_responses(wifi);
            EXPECT_EQ(status, WifiStatusOk);
            EXPECT_EQ(count, c.copied) << int(c.found) << " found, max " << int(c.max_count);
            // With nothing copied there is no last entry, and copied - 1 would wrap around.
            if (c.copied) {
                char last[24];
                std::snprintf(last, sizeof(last), "ap%02zu", c.copied - 1);
                EXPECT_STREQ(results[c.copied - 1].ssid, last);
            }
            // The entry right after the last one copied must still be empty. The array has 40
            // entries and at most 28 are filled, so the index is always valid.
            EXPECT_STREQ(results[c.copied].ssid, "");
            EXPECT_EQ(kelo_semaphore_get_count(wifi->api_semaphore), 1u);  // the service is free again
        }
    });
}

// A single pending scan is kept through two bad payloads, then answered properly, then answered
// once more. The order matters, as each step relies on whether the call is still open.
TEST(WifiResponses, WrongSizeOrTypeOrNoCallPendingIsDroppedWithAnError) {
    board_fixture::run([] {
        WifiStatus status = WifiStatusMax;
        WifiScanResult results[4];
        size_t count = 0;
        WifiMessage message{};
        message.request_type = WifiRequestTypeScan;
        message.status = &status;
        message.scan = {results, &count, 4};
        Wifi* wifi = record_waiting_for(message);
        // Empties the log, so the messages found below come from the payloads that follow.
        board_fixture::log_take();
        WifiResponse response = scan_answer(2);
        wifi_control_receive(&response, sizeof(response) - 1, wifi);  // a payload of another size
        response.type = WifiRequestTypeConnect;                       // not the pending type
        wifi_control_receive(&response, sizeof(response), wifi);
        wifi_handle_responses(wifi);
        // Neither payload finished the call: the status still has its start value.
        EXPECT_EQ(status, WifiStatusMax);
        std::string log = board_fixture::log_take();
        // The count is that of the payload delivered, one byte short of a whole response. The
        // escape sequence is the log's colour reset between the tag and the text.
        EXPECT_TRUE(contains(log, "[E][WifiSrv] \x1b[0mDropped a WifiControl payload of 1015 bytes")) << log;
        EXPECT_TRUE(contains(log, "[E][WifiSrv] \x1b[0mDropped a response of type 2")) << log;
        // The same payload with the type put right is accepted, so the dropped ones did not
        // disturb the pending call.
        response.type = WifiRequestTypeScan;
        wifi_control_receive(&response, sizeof(response), wifi);
        wifi_handle_responses(wifi);
        EXPECT_EQ(status, WifiStatusOk);
        wifi_control_receive(&response, sizeof(response), wifi);  // nothing pending any more
        wifi_handle_responses(wifi);
        // Type 1 is the scan: even an answer of the right type is dropped once its call has ended.
        EXPECT_TRUE(contains(board_fixture::log_take(), "Dropped a response of type 1"));
    });
}

// ---- on the storage service: the sealed passphrase and the settings file ----

constexpr char kFile[] = "/ext/apps_data/wifi/settings.json";

// Runs the body with the service's data folder in place on a fresh card.
void run_with_card(const std::function<void(Storage*)>& body) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        // Started before the body, as sealing needs a new nonce each time.
        kelo_hal_random_init();
        // The outer folder is made first, since the inner one needs it.
        storage_simply_mkdir(storage, "/ext/apps_data");
        storage_simply_mkdir(storage, "/ext/apps_data/wifi");
        body(storage);
    });
}

// Seals the same passphrase twice, opens one of the results, and then tries texts that were
// changed or malformed.
TEST(WifiSecret, SealedTextOpensOnlyUnaltered) {
    run_with_card([](Storage*) {
        KeloString* a = kelo_string_alloc();
        KeloString* b = kelo_string_alloc();
        // 11 is the length of the passphrase without its null.
        ASSERT_TRUE(wifi_secret_seal("s3cret-pass", 11, a));
        ASSERT_TRUE(wifi_secret_seal("s3cret-pass", 11, b));
        std::string sealed = kelo_string_get_cstr(a);
        EXPECT_EQ(sealed.rfind("enc:", 0), 0u);
        EXPECT_FALSE(contains(sealed, "s3cret"));
        EXPECT_NE(sealed, kelo_string_get_cstr(b));  // a fresh nonce each time
        char out[64];
        ASSERT_TRUE(wifi_secret_open(sealed.c_str(), out, sizeof(out)));
        EXPECT_STREQ(out, "s3cret-pass");
        std::string altered = sealed;
        // Changes one character behind the "enc:" prefix. The choice between A and B makes sure
        // that it really becomes a different one.
        altered[10] = altered[10] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(wifi_secret_open(altered.c_str(), out, sizeof(out)));
        EXPECT_FALSE(wifi_secret_open("enc:!!!", out, sizeof(out)));
        // The prefix alone, with nothing sealed behind it, is refused as well.
        EXPECT_FALSE(wifi_secret_open("enc:", out, sizeof(out)));
        kelo_string_free(a);
        kelo_string_free(b);
    });
}

// The settings functions run in a thread of the service's application id (its data folder).
void as_service(const std::function<void()>& body) { storage_fixture::run_as("wifi", body); }

// An address part is 0 to 255 as written: one beyond 32 bits or with a minus is refused (the address
// reads as none) rather than wrapped into that range.
TEST(WifiSettings, AddressPartsOutOfRangeAreRefused) {
    run_with_card([](Storage* storage) {
        struct Case {
            const char* text;
            uint8_t last;  // the address read, 10.0.2.last; 0: none
        };
        // 4294967306 is 2^32 + 10 and 4294967311 is 2^32 + 15, so in 32 bits they would wrap to
        // the valid parts 10 and 15; -4294967286 would wrap to 10 too. A plus sign is accepted,
        // but a minus is refused even before 0. The last text has one dot too many.
        const Case cases[] = {
            {"10.0.2.15", 15},           {"+10.0.2.15", 15},         {"10.0.2.255", 255},
            {"10.0.2.256", 0},           {"4294967306.0.2.15", 0},   {"10.0.2.4294967311", 0},
            {"-4294967286.0.2.15", 0},   {"10.0.2.-0", 0},           {"10.0.2.99999999999999999999", 0},
            {"10.0.2.15.", 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            // The file has no credentials at all, so loading must also cope with a missing
            // section.
            settings_fixture::write(storage, kFile,
                                    std::string(R"({"version": 1, "values": {"ip_config": {"management": "static",)"
                                                R"( "type": "v4", "ipv4": {"address": ")") +
                                        c.text + R"("}}}})");
            WifiSettings settings;
            // settings is filled in a thread with the service's application id; the call returns
            // when that is done, so the result can be read right after.
            as_service([&] { wifi_settings_load(&settings); });
            const uint8_t* got = settings.ip_config.ip4.address.bytes;
            if (c.last) {
                EXPECT_EQ(got[0], 10);
                EXPECT_EQ(got[2], 2);
                EXPECT_EQ(got[3], c.last);
            } else {
                EXPECT_EQ(got[0] | got[1] | got[2] | got[3], 0);
            }
        }
    });
}

// Takes one file through its life: loaded with several bad values, saved, loaded again, and loaded
// after the sealed text was changed.
TEST(WifiSettings, FileRulesAndClearTextRewrittenSealed) {
    run_with_card([](Storage* storage) {
        // A bad value falls back on its own and does not spoil its neighbours: the mask is still
        // read although the address before it and the gateway after it are refused. The passphrase
        // is in clear text, which loading accepts.
        settings_fixture::write(storage, kFile, R"({"version": 1, "values": {
            "credentials": {"ssid": "testnet", "passphrase": "s3cret-pass", "security": "wpa9"},
            "ip_config": {"management": "static", "type": "v4",
                "ipv4": {"address": "10.0.256.15", "mask": "255.255.255.0", "gateway": "10.0.2"},
                "ipv6": {"local": "fe80::1", "global": "x", "gateway": ""}}}})");
        WifiSettings settings;
        as_service([&] { wifi_settings_load(&settings); });
        EXPECT_STREQ(settings.credentials.ssid, "testnet");
        EXPECT_STREQ(settings.credentials.passphrase, "s3cret-pass");
        EXPECT_EQ(settings.credentials.security_mode, WifiSecurityModeOpen);  // unknown: "open"
        EXPECT_EQ(settings.ip_config.mgmt, WifiIpManagementStatic);
        const uint8_t zero[4] = {0, 0, 0, 0}, mask[4] = {255, 255, 255, 0};
        EXPECT_EQ(std::memcmp(settings.ip_config.ip4.address.bytes, zero, 4), 0);  // a part above 255
        EXPECT_EQ(std::memcmp(settings.ip_config.ip4.mask.bytes, mask, 4), 0);
        EXPECT_EQ(std::memcmp(settings.ip_config.ip4.gateway.bytes, zero, 4), 0);  // three parts
        // Loading turned the unknown "wpa9" into open, so the "wpa2" looked for in the saved file
        // can come just from this line.
        settings.credentials.security_mode = WifiSecurityModeWpa2;
        as_service([&] { EXPECT_TRUE(wifi_settings_save(&settings)); });
        // A missing file becomes an empty string, which fails the checks for text that has to be
        // there.
        std::string file = settings_fixture::read(storage, kFile).value_or("");
        // Saving writes a fixed text for this field, not the fe80::1 that the file held before.
        EXPECT_TRUE(contains(file, "\"local\":\t\"not implemented\"")) << file;
        EXPECT_FALSE(contains(file, "s3cret")) << file;
        EXPECT_TRUE(contains(file, "\"passphrase\":\t\"enc:")) << file;
        EXPECT_TRUE(contains(file, "\"security\":\t\"wpa2\"")) << file;
        // A second record, so the passphrase checked next comes from the file and not from the
        // first load.
        WifiSettings again;
        as_service([&] { wifi_settings_load(&again); });
        EXPECT_STREQ(again.credentials.passphrase, "s3cret-pass");

        // A sealed text that does not open is an empty passphrase, with an Error.
        std::string altered = file;
        // "enc:" has four characters, so + 8 points at the fifth character of the sealed part.
        size_t at = altered.find("enc:") + 8;
        altered[at] = altered[at] == 'A' ? 'B' : 'A';
        settings_fixture::write(storage, kFile, altered);
        storage_fixture::log_take();
        // The record still holds the passphrase from the load before, so the empty one below shows
        // that loading cleared it.
        as_service([&] { wifi_settings_load(&again); });
        EXPECT_STREQ(again.credentials.passphrase, "");
        // Just the passphrase is lost; the rest of the file is still used.
        EXPECT_STREQ(again.credentials.ssid, "testnet");
        EXPECT_TRUE(contains(storage_fixture::log_take(), "[E][WifiSrv]"));
    });
}

}  // namespace
