// The About pages' texts: the uptime's fields, a name shown literally in the colour markup, and the
// General page's lines with and without the co-processor's addresses.
#include <about_text.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes over the string: copies its text out and frees it, so a test that allocates one per case
// has nothing left to release and must not use it again.
std::string text(KeloString* s) {
    std::string out = kelo_string_get_cstr(s);
    kelo_string_free(s);
    return out;
}

TEST(AboutText, UptimeIsDaysHoursAndMinutes) {
    struct Case {
        uint32_t seconds;
        const char* shown;
    };
    // Seconds are dropped, not rounded: 59 still shows 00m. 90061 is 86400 + 3600 + 60 + 1, so 1d
    // 01h 01m. The largest 32-bit value is 49710 days and 23295 seconds, which is 6 h 28 min and
    // 15 s; the days are neither padded nor cut.
    const Case cases[] = {
        {0, "0d 00h 00m"},
        {59, "0d 00h 00m"},
        {3600, "0d 01h 00m"},
        {90061, "1d 01h 01m"},
        {4294967295u, "49710d 06h 28m"},
    };
    for(const Case& c : cases) {
        KeloString* s = kelo_string_alloc();
        about_text_format_uptime(s, c.seconds);
        EXPECT_EQ(text(s), c.shown) << c.seconds;
    }
}

TEST(AboutText, EveryHashOfALiteralIsDoubled) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A hash is doubled wherever it stands, also where the text looks like a colour tag of its
    // own, as in the third case.
    const Case cases[] = {{"a#b", "a##b"}, {"##", "####"}, {"#888888 x#", "##888888 x##"}, {"plain", "plain"}, {"", ""}};
    for(const Case& c : cases) {
        // The text already there must survive: the function appends.
        KeloString* s = kelo_string_alloc_set_str(">");
        about_text_cat_literal(s, c.in);
        EXPECT_EQ(text(s), std::string(">") + c.out) << c.in;
    }
}

const uint8_t kUid[12] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54, 0x76};
const uint8_t kUsbMac[6] = {0x02, 0x56, 0x54, 0x0a, 0xb0, 0xff};

// Only the two addresses vary; a null one stands for an address that is not known.
AboutGeneralInfo general(const char* wifi, const char* ble) {
    return AboutGeneralInfo{
        .name = "Desk #1",
        .uid = kUid,
        .uid_size = sizeof(kUid),
        .hw_version = 4,
        .hw_target = 1,
        .hw_body = 2,
        .hw_connect = 3,
        .wifi_mac = wifi,
        .ble_mac = ble,
        .usb_mac = kUsbMac,
        .front_width = 72,
        .front_height = 16,
        .back_width = 160,
        .back_height = 80,
    };
}

// The name's single hash comes out doubled, while those of the labels stay markup. The id is
// printed in the order given, nine bytes on the first line and three on the second.
const char kHead[] =
    "#888888 Name:# Desk ##1\n"
    "#888888 Serial number:#\n0123456789abcdef10\n325476\n"
    "#888888 Hardware version:#\n4.F1B2C3\n";
const char kTail[] =
    "#888888 Mac address [USB]:#\n02:56:54:0a:b0:ff\n"
    "#888888 Front display:#\n72x16 (LED)\n"
    "#888888 Back display:#\n160x80 (OLED)\n";

TEST(AboutText, GeneralLeavesOutTheAddressesNotKnown) {
    struct Case {
        const char* wifi;
        const char* ble;
        std::string middle;
    };
    // Each address is left out on its own, label included. The one-letter values show that the
    // text is passed on as it is, with no check of its form.
    const Case cases[] = {
        {"02:91:70:00:00:01", "02:91:70:00:00:02",
         "#888888 Mac address [Wi-Fi]:#\n02:91:70:00:00:01\n#888888 Mac address [BLE]:#\n02:91:70:00:00:02\n"},
        {nullptr, nullptr, ""},
        {"w", nullptr, "#888888 Mac address [Wi-Fi]:#\nw\n"},
        {nullptr, "b", "#888888 Mac address [BLE]:#\nb\n"},
    };
    for(const Case& c : cases) {
        const AboutGeneralInfo info = general(c.wifi, c.ble);
        // Unlike the literal's function, this one replaces what the string held: "old" must be
        // gone.
        KeloString* s = kelo_string_alloc_set_str("old");
        about_text_general(s, &info);
        EXPECT_EQ(text(s), std::string(kHead) + c.middle + kTail);
    }
}

TEST(AboutText, FirmwareLinesInOrder) {
    // Filled by position, in the order of the lines expected below. 3660 seconds are one hour and
    // one minute.
    const AboutFirmwareInfo info{"r612", "main", "0123abcd", "18.3.0", "2026-12-16", 3660};
    KeloString* s = kelo_string_alloc();
    about_text_firmware(s, &info);
    EXPECT_EQ(text(s), "#888888 Version:# r612\n"
                       "#888888 Branch:#\nmain\n"
                       "#888888 Commit hash:#\n0123abcd\n"
                       "#888888 API version:# 18.3.0\n"
                       "#888888 Build date:#\n2026-12-16\n"
                       "#888888 Uptime:# 0d 01h 01m\n");
}

}  // namespace
