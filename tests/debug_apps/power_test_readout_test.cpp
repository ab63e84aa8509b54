// The power test's read-out over raw charger status bytes: the state word by charge status, the
// temperature zone (the last set thermistor flag wins), the flag letters and both display texts.
#include <gtest/gtest.h>
#include <power_test_readout.h>

#include <string>

namespace {

// Status bytes 0 to 4 of the charger: charge status in bits 5-7 of byte 1, thermal regulation in
// bit 2 of byte 2, the pre-charge, trickle and charge timers in bits 1-3 of byte 3, the thermistor's
// hot, warm, cool and cold in bits 0-3 of byte 4.
PowerInfo info_with(bool charging, bool full, unsigned chg_stat, uint8_t byte2 = 0, uint8_t byte3 = 0,
                    uint8_t byte4 = 0) {
    PowerInfo info{};
    info.is_charging = charging;
    info.is_full_charged = full;
    info.charge = 42;
    info.voltage_battery = 3912.0f;
    info.current_battery = -250;
    info.voltage_usb = 5004.0f;
    info.current_usb = 1500;
    info.temperature_battery = 50.0f;
    info.debug.charger_status[1] = static_cast<uint8_t>(chg_stat << 5);
    info.debug.charger_status[2] = byte2;
    info.debug.charger_status[3] = byte3;
    info.debug.charger_status[4] = byte4;
    return info;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(PowerTestReadout, StateWordsZonesAndFlags) {
    struct Case {
        PowerInfo info;
        const char* line;   // the first line of both displays
        const char* flags;  // the log letters
    };
    const Case cases[] = {
        {info_with(false, false, 3), "Idle 42% ", ""},
        {info_with(false, true, 7), "Idle 42% ", ""},
        {info_with(true, false, 1), "Tr chrg 42% ", ""},
        {info_with(true, false, 2), "Prechrg 42% ", ""},
        {info_with(true, false, 3), "Fast chrg 42% ", ""},
        {info_with(true, false, 4), "Tap chrg 42% ", ""},
        {info_with(true, false, 6), "TopOff chrg 42% ", ""},
        {info_with(true, true, 7), "Chrgd 42% ", ""},
        {info_with(true, false, 7), "Chrg 42% ", ""},
        {info_with(true, false, 0), "Chrg 42% ", ""},
        {info_with(true, true, 5), "Chrgd 42% ", ""},
        {info_with(true, false, 3, 0, 0, 0x01), "Fast chrg 42% H", ""},
        {info_with(true, false, 3, 0, 0, 0x02), "Fast chrg 42% W", ""},
        {info_with(true, false, 3, 0, 0, 0x04), "Fast chrg 42% C", ""},
        {info_with(true, false, 3, 0, 0, 0x08), "Fast chrg 42% -", ""},
        {info_with(true, false, 3, 0, 0, 0x03), "Fast chrg 42% W", ""},
        {info_with(true, false, 3, 0, 0, 0x0F), "Fast chrg 42% -", ""},
        {info_with(true, false, 3, 0, 0, 0x10), "Fast chrg 42% ", ""},  // not a thermistor flag
        {info_with(true, false, 3, 0x04), "Fast chrg 42% ", "r"},
        {info_with(true, false, 3, 0, 0x02), "Fast chrg 42% ", "p"},
        {info_with(true, false, 3, 0, 0x04), "Fast chrg 42% ", "t"},
        {info_with(true, false, 3, 0, 0x08), "Fast chrg 42% ", "c"},
        {info_with(true, false, 3, 0x04, 0x0E), "Fast chrg 42% ", "rptc"},
        {info_with(true, false, 3, 0xFB, 0xF1), "Fast chrg 42% ", ""},  // the bits around them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PowerTestReadout readout;
        power_test_readout_build(&c.info, &readout);
        EXPECT_EQ(first_line(readout.front), c.line);
        EXPECT_EQ(first_line(readout.back), c.line);
        EXPECT_STREQ(readout.flags, c.flags);
    }
}

TEST(PowerTestReadout, BothDisplaysTexts) {
    PowerInfo info = info_with(true, false, 3);
    PowerTestReadout readout;
    power_test_readout_build(&info, &readout);
    char celsius[16];
    snprintf(celsius, sizeof(celsius), "%.2f", static_cast<double>(power_get_temperature_battery_celsius(50.0f)));
    EXPECT_EQ(std::string(readout.front), std::string("Fast chrg 42% \nB3.91V U5.00V ") + celsius + "C");
    EXPECT_EQ(std::string(readout.back),
              std::string("Fast chrg 42% \n\nBAT: 3.91V -0.25A ") + celsius + "C\n\nUSB: 5.00V 1.50A");
}

}  // namespace
