// The power service and its USB Power Delivery sink against the charger, battery and USB-C source
// models, in virtual time.
#include <cstdlib>

#include "kelo_hal_nvm.h"
#include "power_calibration.h"
#include "power_fixture.h"

namespace {

using power_fixture::Boot;

// Drives the power service through its log, events, getters and the state of the board models:
// boot, USB PD negotiation, battery states, switching off and reboots. A typical test plugs in a
// source, waits for a log line that marks the state it needs, changes a model, lets virtual time
// pass and then compares. Boot's log and events accumulate, so tests count occurrences, search
// from a known position or clear the events to tell new reports from old ones. The paths that end
// the process run as death tests, and the threshold tests turn a whole charge history into one
// string.
TEST(PowerService, BootFindsTheChargerAndTheBatteryAndStartsPdWhenCharging) {
    // Each flag starts at the opposite of what is expected, so a body that did not reach its
    // assignments fails the checks. The getters are called as soon as the record is open, without
    // a delay, so the service has to know about USB and the battery by then.
    bool usb = false, battery = false, off = true;
    power_fixture::run(50, power_fixture::source("typec 500"), [&](Boot& r) {
        usb = power_is_usb_connected(r.power);
        battery = power_is_battery_ready(r.power);
        off = power_off(r.power);  // refused: USB is connected
        EXPECT_TRUE(r.wait_for("USB PD Mode: 5.000V 0.500A", 3)) << r.log;
    });
    EXPECT_TRUE(usb);
    EXPECT_TRUE(battery);
    EXPECT_FALSE(off);
}

TEST(PowerService, BootLinesComeInOrder) {
    power_fixture::run(50, power_fixture::source("typec 500"), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for("Initializing USB PD", 3)) << r.log;
        const char* order[] = {"Configuring interrupt source", "Initializing charger", "Charger is ready",
                               "Battery is present",           "Running event loop",   "Initializing USB PD"};
        // Each search starts where the previous line was found, so the texts must appear in this
        // sequence with anything in between. The ASSERT leaves the body at the first gap, before a
        // missing position could be used as the next start.
        size_t at = 0;
        for (const char* line : order) {
            size_t found = r.log.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << r.log;
            at = found;
        }
    });
}

TEST(PowerService, WithoutABatteryItSaysSo) {
    // A negative percentage makes the fixture set up the board with no battery.
    power_fixture::run(-1, power_fixture::source("typec 500"), [&](Boot& r) {
        EXPECT_TRUE(r.wait_for("Battery is not present", 1)) << r.log;
        EXPECT_FALSE(power_is_battery_ready(r.power));
    });
}

TEST(UsbPd, FiveVoltsFirstThenTheServiceAsksForNine) {
    BoardUsbSourceStatus contract{}, after{};
    PowerPdInfo info{};
    power_fixture::run(50, power_fixture::mixed_source(), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for("USB PD Mode: 9.000V 2.000A", 5)) << r.log;
        // The search starts at the report of zero capabilities, so the 5 V line meant is one
        // logged from there on. If that report is missing, the start is npos, the search finds
        // nothing and the EXPECT_LT below fails.
        size_t five = r.log.find("USB PD Mode: 5.000V 3.000A\r\n", r.log.find("PD Capabilities: 0"));
        size_t caps = r.log.find("PD Capabilities: 3 (default 3.000A)");
        EXPECT_NE(caps, std::string::npos) << r.log;
        EXPECT_LT(five, r.log.find("USB PD Mode: 9.000V")) << r.log;
        EXPECT_TRUE(r.logged("[3] PPS 3.300-11.000V 3.000A")) << r.log;
        // The input limit must follow the 2 A of the 9 V contract, although the source also offers
        // 3 A at 5 V.
        EXPECT_EQ(power_fixture::input_limit_ma(), 2000u);
        contract = board_usb_host_get_status();
        power_get_pd_info(r.power, &info);
        // No 12 V object: nothing is sent, the contract stays.
        power_set_pd_mode(r.power, 12000);
        kelo_delay_ms(1000);
        after = board_usb_host_get_status();
    });
    EXPECT_EQ(contract.contract_mv, 9000u);
    EXPECT_EQ(contract.contract_ma, 2000u);
    EXPECT_EQ(contract.contract_position, 2);
    EXPECT_FALSE(contract.contract_pps);
    // An unchanged request count proves that asking for 12 V sent nothing to the source. The
    // voltage alone would not show it, since a repeated request for 9 V leaves the same contract.
    EXPECT_EQ(after.requests, contract.requests);
    EXPECT_EQ(after.contract_mv, 9000u);
    EXPECT_EQ(info.cap_number, 3);
    EXPECT_EQ(info.cap_id, 2);
    EXPECT_EQ(info.voltage_set, 9000u);
    EXPECT_EQ(info.cc_line, 1);
    EXPECT_FALSE(info.cap[2].is_fixed);
    EXPECT_EQ(info.cap[2].voltage_min, 3300u);
    EXPECT_EQ(info.cap[2].voltage_max, 11000u);
}

TEST(UsbPd, APpsContractIsKeptAliveEveryTenSeconds) {
    BoardUsbSourceStatus start{}, later{};
    uint64_t now = 0;
    size_t reports = 0;
    power_fixture::run(50, power_fixture::source("pps"), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for("USB PD Mode: 9.000V 3.000A", 5)) << r.log;
        start = board_usb_host_get_status();
        // With a request every 10 s, 35 s hold three more, near 10, 20 and 30 s, and the fourth is
        // still 5 s away. The exact count therefore catches both a missed keep-alive and one sent
        // too often. A PPS source resets the link when the sink stays silent too long, which the
        // hard reset count would reveal.
        kelo_delay_ms(35000);
        later = board_usb_host_get_status();
        now = rtos_host_time_ns();
        reports = r.count("USB PD Mode: 9.000V");
        EXPECT_TRUE(r.logged("Request PPS cap 2")) << r.log;
    });
    EXPECT_TRUE(start.contract_pps);
    EXPECT_EQ(later.requests, start.requests + 3);
    EXPECT_LT(now - later.last_request_ns, 10500000000ull);
    EXPECT_EQ(later.hard_resets_sent, 0u);
    EXPECT_EQ(later.contract_mv, 9000u);
    EXPECT_EQ(reports, 1u) << "a keep-alive's PS_RDY is no new contract";
}

// A source that makes no PD contract, with the current its Type-C level announces. The value has
// to be a multiple of 100 mA, because the expected log text is built from whole amperes and one
// decimal.
struct PassiveCase {
    const char* name;
    const char* source;
    uint32_t current_ma;
};

class TypeCCurrent : public testing::TestWithParam<PassiveCase> {};

TEST_P(TypeCCurrent, WithoutPowerDeliveryTheTypeCCurrentIsTheLimit) {
    const PassiveCase& c = GetParam();
    uint32_t limit = 0;
    // Builds the text in the service's format: 1500 gives "1", then 1500 % 1000 / 100 = 5 and the
    // fixed "00A", so "1.500A"; 500 gives "0.500A".
    std::string expected = "USB PD Mode: 5.000V " + std::to_string(c.current_ma / 1000) + "." +
                           std::to_string(c.current_ma % 1000 / 100) + "00A";
    power_fixture::run(50, power_fixture::source(c.source), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for(expected, 3)) << r.log;
        // The extra 3 s give a late negotiation the chance to happen. Afterwards the mode must
        // still have been reported once and the limit must be unchanged.
        kelo_delay_ms(3000);
        limit = power_fixture::input_limit_ma();
        EXPECT_FALSE(r.logged("PD Capabilities: 1")) << r.log;
        EXPECT_EQ(r.count("USB PD Mode:"), 1u) << r.log;
    });
    EXPECT_EQ(limit, c.current_ma);
}

INSTANTIATE_TEST_SUITE_P(Sources, TypeCCurrent,
                         testing::Values(PassiveCase{"Default", "typec 500", 500},
                                         PassiveCase{"OneAndAHalf", "typec 1500", 1500},
                                         PassiveCase{"SilentPdSource", "silent", 3000}),
                         [](const testing::TestParamInfo<PassiveCase>& info) { return info.param.name; });

TEST(UsbPd, ThreeHardResetsFallBackToPassiveMode) {
    bool listening = true;
    uint32_t limit = 0;
    power_fixture::run(50, power_fixture::source("pd 5,9,15"), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for("USB PD Mode: 9.000V 3.000A", 5)) << r.log;
        // Each reset gets a second for the engine to react before the next one. The third is the
        // one that makes it give up, as the expected count of three shows.
        for (int i = 0; i < 3; i++) {
            board_usb_host_hard_reset();
            kelo_delay_ms(1000);
        }
        EXPECT_TRUE(r.logged("Fallback to passive mode")) << r.log;
        EXPECT_EQ(r.count("] \x1b[0mHRST"), 3u) << r.log;
        // The search for the 5 V mode starts here because the same line may already have been
        // logged before the first 9 V contract; just one after the fallback proves the new limit.
        size_t fallback = r.log.find("Fallback to passive mode");
        EXPECT_NE(r.log.find("USB PD Mode: 5.000V 3.000A", fallback), std::string::npos);
        listening = chip_ucpd_host_is_listening();
        limit = power_fixture::input_limit_ma();
        // The source goes on offering; nobody listens.
        size_t nine = r.count("USB PD Mode: 9.000V");
        // A fourth reset invites a new negotiation. An unchanged number of 9 V reports shows that
        // passive mode is kept even though the source is still there.
        board_usb_host_hard_reset();
        kelo_delay_ms(1000);
        EXPECT_EQ(r.count("USB PD Mode: 9.000V"), nine);
    });
    EXPECT_FALSE(listening);
    EXPECT_EQ(limit, 3000u);
}

TEST(UsbPd, BothCcLinesAtOnceCountAsDetachedAndCc2Works) {
    power_fixture::run(50, power_fixture::source("pd 5,9,15"), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for("USB PD Mode: 9.000V", 5)) << r.log;
        chip_ucpd_host_set_cc(3, 3);
        ASSERT_TRUE(r.wait_for("CC change line:0 level:0", 2)) << r.log;
        EXPECT_TRUE(r.wait_for("USB PD Mode: 5.000V 0.500A", 1)) << r.log;
        EXPECT_EQ(power_fixture::input_limit_ma(), 500u);
        chip_ucpd_host_set_cc(0, 2);  // the plug the other way round
        EXPECT_TRUE(r.wait_for("CC change line:2 level:2", 2)) << r.log;
        EXPECT_TRUE(r.wait_for("USB PD Mode: 5.000V 1.500A", 1)) << r.log;
        EXPECT_TRUE(chip_ucpd_host_is_listening());
    });
}

TEST(UsbPd, BadInputFromTheSourceIsSurvived) {
    BoardUsbSourceStatus status{};
    power_fixture::run(50, power_fixture::source("pd 5,9,15"), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for("USB PD Mode: 9.000V", 5)) << r.log;
        // Puts a message header together: type in the low five bits, bit 8 for a sender that is
        // the power source, the id from bit 9 and the object count from bit 12. Id and count have
        // three bits each, so both must stay within 0 to 7; a larger id would spill into the
        // count. The ids passed below go up from 1 to 7, so that no message looks like a repeat of
        // the one before.
        auto header = [](uint8_t type, uint8_t objects, uint8_t id) {
            return static_cast<uint16_t>(type | (1u << 5) | (2u << 6) | (1u << 8) | (id << 9) | (objects << 12));
        };
        // Sends the header low byte first, then the body. The 50 ms let the engine handle the
        // message before the log is examined or the next message follows.
        auto send = [&](uint16_t h, std::vector<uint8_t> body, bool crc_ok) {
            std::vector<uint8_t> bytes = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
            bytes.insert(bytes.end(), body.begin(), body.end());
            board_usb_host_send_raw(bytes.data(), bytes.size(), crc_ok);
            kelo_delay_ms(50);
        };
        send(header(8, 0, 1), {}, false);  // Get_Sink_Cap with a bad CRC
        EXPECT_TRUE(r.logged("Rx error")) << r.log;
        send(header(8, 0, 2), {}, true);   // Get_Sink_Cap
        send(header(18, 0, 3), {}, true);  // Get_Status
        EXPECT_TRUE(r.logged("Unsupported control msg 18")) << r.log;
        send(header(5, 1, 4), {1, 2, 3, 4}, true);  // Battery_Status
        EXPECT_TRUE(r.logged("Unsupported data msg 5")) << r.log;
        send(static_cast<uint16_t>(header(1, 1, 5) | 0x8000u), {0, 0, 0, 0}, true);  // extended
        EXPECT_TRUE(r.logged("Unsupported ext msg 1")) << r.log;
        // Capabilities claiming three objects with one on the line: stale bytes are no capabilities.
        send(header(1, 3, 6), {0x2C, 0x91, 0x01, 0x0A}, true);
        // Three objects would need 2 + 3 * 4 = 14 bytes, but one object gives 2 + 4 = 6. The
        // engine has to compare the count in the header with the received length before it reads
        // objects.
        EXPECT_TRUE(r.logged("Short msg 1: 3 objects in 6 bytes")) << r.log;
        send(static_cast<uint16_t>(header(1, 1, 7) & ~(1u << 8)), {0x2C, 0x91, 0x01, 0x0A}, true);  // not a source
        board_usb_host_send_raw(std::vector<uint8_t>{0x61}.data(), 1, true);                        // a single byte
        kelo_delay_ms(50);
        // The object count has three bits, so a plain message has at most 2 + 7 * 4 = 30 bytes; 40
        // go beyond that.
        std::vector<uint8_t> junk(40, 0xFF);  // longer than any message
        board_usb_host_send_raw(junk.data(), junk.size(), true);
        kelo_delay_ms(50);
        status = board_usb_host_get_status();
        PowerPdInfo info{};
        power_get_pd_info(r.power, &info);
        // The earlier capabilities and the 9 V contract must have outlived the bad messages,
        // including the two capability messages that had to be ignored.
        EXPECT_EQ(info.cap_number, 3);
        EXPECT_EQ(info.voltage_set, 9000u);
        // Still in business: a new negotiation after a hard reset.
        size_t nine = r.count("USB PD Mode: 9.000V");
        board_usb_host_hard_reset();
        // The count has to exceed the one taken before the reset, as the log still holds the older
        // 9 V reports and a plain search would succeed at once.
        EXPECT_TRUE(r.wait_for("USB PD Mode: 9.000V", 3, nine + 1)) << r.log;
    });
    EXPECT_EQ(status.sink_cap_count, 2u);
    EXPECT_EQ(status.sink_caps[0], 0x0401912Cu);
    EXPECT_EQ(status.sink_caps[1], 0x0002D12Cu);
    // Three messages above are of kinds the engine does not support: control 18, data 5 and the
    // extended one. Each should be answered, so the source has seen at least three such replies.
    EXPECT_GE(status.not_supported_received, 3u);
}

TEST(UsbPd, RandomMessagesFromTheSourceAreSurvived) {
    power_fixture::run(50, power_fixture::source("pd 5,9,15"), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for("USB PD Mode: 9.000V", 5)) << r.log;
        // The fixed seed repeats the same messages in each run, so a failure can be reproduced.
        // The low eight bits are dropped because in a generator of this form they repeat after
        // short periods.
        uint32_t seed = 12345;
        auto next = [&] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        for (int i = 0; i < 300; i++) {
            // Lengths run from 0 to 39 bytes, so empty, cut-off and overlong messages all can
            // occur. About one in eight is sent with a bad CRC, and pauses of 0 to 19 ms vary how
            // far the engine has got when the next one arrives.
            std::vector<uint8_t> bytes(next() % 40);
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(next());
            if (bytes.size() >= 2 && next() % 2) bytes[1] |= 0x01;  // often from a source
            board_usb_host_send_raw(bytes.data(), bytes.size(), next() % 8 != 0);
            kelo_delay_ms(next() % 20);
        }
        // Counted after the noise, since a random message may itself have caused a new contract.
        // The reset must then add one more.
        size_t nine = r.count("USB PD Mode: 9.000V");
        board_usb_host_hard_reset();
        EXPECT_TRUE(r.wait_for("USB PD Mode: 9.000V", 3, nine + 1)) << "the engine still negotiates";
    });
}

TEST(PowerService, UnpluggingAndPluggingUsbArePublished) {
    bool connected = true, again = false;
    power_fixture::run(50, power_fixture::source("typec 500"), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for("Running event loop", 1));
        kelo_delay_ms(100);
        // Events from the boot are dropped, so that the update seen next must come from pulling
        // the plug. The same is done before plugging in again.
        r.events.clear();
        BoardUsbSource none = power_fixture::source("none");
        board_usb_host_set_source(&none);
        kelo_delay_ms(100);
        EXPECT_TRUE(r.saw(PowerEventUsbConnectionStateUpdate));
        connected = power_is_usb_connected(r.power);
        r.events.clear();
        BoardUsbSource back = power_fixture::source("typec 1500");
        board_usb_host_set_source(&back);
        kelo_delay_ms(100);
        EXPECT_TRUE(r.saw(PowerEventUsbConnectionStateUpdate));
        again = power_is_usb_connected(r.power);
        EXPECT_TRUE(r.logged("\tVbus present")) << r.log;
    });
    EXPECT_FALSE(connected);
    EXPECT_TRUE(again);
}

TEST(PowerService, ADischargeWalksNormalLowCriticalAndChargingReturnsToNormal) {
    std::vector<uint8_t> discharge, charge_again;
    bool never_rose = true;
    power_fixture::run(
        30, power_fixture::source("none"),
        [&](Boot& r) {
            uint8_t last = 100;
            // Polls once a second for up to 400 s and stops at the last transition of interest.
            // The small capacity and the load set by the models callback, before the service
            // starts, make the charge run down within that time.
            for (int s = 0; s < 400 && !r.logged("Low -> Critical"); s++) {
                kelo_delay_ms(1000);
                PowerInfo info;
                power_get_info(r.power, &info);
                if (info.charge > last) never_rose = false;
                last = info.charge;
            }
            ASSERT_TRUE(r.logged("Battery state transition: Normal -> Low")) << r.log;
            ASSERT_TRUE(r.logged("Battery state transition: Low -> Critical")) << r.log;
            EXPECT_LT(r.log.find("Normal -> Low"), r.log.find("Low -> Critical"));
            // The events so far are copied and then cleared, so the discharge and the recharge are
            // checked separately and a Normal event from the one cannot satisfy the other.
            discharge = r.events;
            r.events.clear();
            BoardUsbSource usb = power_fixture::source("typec 3000");
            board_usb_host_set_source(&usb);
            EXPECT_TRUE(r.wait_for("Battery state transition: Critical -> Normal", 3)) << r.log;
            charge_again = r.events;
        },
        [] {
            board_power_host_set_battery_capacity(20);
            board_power_host_set_system_load(300);
        });
    EXPECT_TRUE(never_rose);
    // Gives the index of the first such event, or the vector's size if there is none. That is why
    // the checks below also compare with the size: a missing event would otherwise count as a very
    // late one.
    auto position = [](const std::vector<uint8_t>& v, PowerEventType t) {
        return std::find(v.begin(), v.end(), t) - v.begin();
    };
    // Each transition: the old state's Stop, then the new state's Start.
    std::vector<PowerEventType> order = {PowerEventBatteryNormalStop, PowerEventBatteryLowStart,
                                         PowerEventBatteryLowStop, PowerEventBatteryCriticalStart};
    for (size_t i = 0; i < order.size(); i++) {
        ASSERT_LT(position(discharge, order[i]), static_cast<long>(discharge.size())) << i;
        if (i > 0) {
            EXPECT_LT(position(discharge, order[i - 1]), position(discharge, order[i]));
        }
    }
    EXPECT_LT(position(charge_again, PowerEventBatteryCriticalStop),
              position(charge_again, PowerEventBatteryNormalStart));
    EXPECT_LT(position(charge_again, PowerEventBatteryNormalStart), static_cast<long>(charge_again.size()));
}

// ---- the battery states at their thresholds ----

// The middle of the battery voltages the built-in calibration reads as this charge at this current.
uint32_t reading_mv(int32_t percent, int32_t current_ma) {
    uint32_t first = 0, last = 0;
    // Tries every millivolt in the range and keeps the first and last that give the wanted charge.
    // For 0 % the band has no lower end, so it begins at 3000.
    for (uint32_t mv = 3000; mv <= 4300; mv++) {
        if (power_get_battery_charge(&power_crude_cal, static_cast<int32_t>(mv), current_ma) != percent) continue;
        if (first == 0) first = mv;
        last = mv;
    }
    // A charge that no voltage in the range gives is reported here and the function then returns
    // 0, so the test goes on but has already failed.
    EXPECT_NE(first, 0u) << percent << " % at " << current_ma << " mA";
    // The middle keeps the greatest distance to the neighbouring percentages, so small rounding in
    // the measured voltage does not change the charge read.
    return (first + last) / 2;
}

// The charger's readings the filtered charge follows: it only falls while the battery current is 0 or
// negative and only rises while it is positive, whether or not the charger charges.
void battery_reads(int32_t percent, int32_t current_ma) {
    board_power_host_set_battery(true, reading_mv(percent, current_ma), current_ma);
}

enum class Act {
    Down,        // readings of 0 % at 0 mA, until the charge reads `charge`
    Up,          // readings of 20 % at +300 mA, until the charge reads `charge`
    Plug,        // a 3 A Type-C charger plugged in, or
    Unplug,      // taken away
    ChargerOff,  // charging disabled in the charger, or
    ChargerOn,   // enabled again
};

// One action of a walk. The charge is used by Down and Up alone; the default lets the other steps
// be written without it.
struct Step {
    Act act;
    int charge = 0;
};

// What the service reported, one token per charge it showed (each one percent from the last) or per
// step taken, with the battery state events that came with it: "11:-Normal+Low" is the Normal state's
// Stop, then the Low state's Start.
class StateTrace {
public:
    explicit StateTrace(Boot& boot) : r_(boot) {}

    PowerInfo info() {
        PowerInfo i{};
        power_get_info(r_.power, &i);
        return i;
    }

    void note(const std::string& label) {
        // Indexed by the event's value, so the order here must match the first six PowerEventType
        // values, a Start followed by its Stop for each state. Events above the last of them are
        // skipped but still counted as taken.
        static const char* const kNames[] = {"+Normal", "-Normal", "+Low", "-Low", "+Critical", "-Critical"};
        std::string token = label;
        bool first = true;
        // Goes on from where the previous note stopped, so each event lands in exactly one token.
        // With a Normal Stop and a Low Start waiting, the label "11" becomes "11:-Normal+Low".
        for (; taken_ < r_.events.size(); taken_++) {
            uint8_t e = r_.events[taken_];
            if (e > PowerEventBatteryCriticalStop) continue;
            token += (first ? ":" : "") + std::string(kNames[e]);
            first = false;
        }
        text_ += (text_.empty() ? "" : " ") + token;
    }

    // Polls every 100 ms until the charge reads target, noting each charge: a tick comes every second,
    // so each charge and the events of its tick are seen before the next tick.
    void walk(int target) {
        int last = info().charge;
        // Allows 4000 polls of 100 ms, 400 s in all. Running out adds "(stuck)", and a change by
        // more than one percent adds "(skipped)" and ends the walk; both make the final comparison
        // fail with the place visible in the text.
        for (int polls = 0; polls < 4000 && last != target; polls++) {
            kelo_delay_ms(100);
            int now = info().charge;
            if (now == last) continue;
            note(std::to_string(now));
            if (std::abs(now - last) != 1) {
                text_ += "(skipped)";
                return;
            }
            last = now;
        }
        if (last != target) text_ += " (stuck)";
    }

    // Waits for the tick that sees the charging change.
    void charging_becomes(bool charging, const std::string& label) {
        // Waits up to 5 s. Because the events are collected after the flag has changed, the state
        // transition has to be published by the time the service shows the new charging state.
        for (int polls = 0; polls < 50 && info().is_charging != charging; polls++) kelo_delay_ms(100);
        note(info().is_charging == charging ? label : label + " (no change)");
    }

    const std::string& text() const { return text_; }

private:
    Boot& r_;
    // The number of events already written into the text. It is an index into the Boot's list, so
    // that list must not be cleared while a trace is in use.
    size_t taken_ = 0;
    std::string text_;
};

// A walk starts from boot_percent with the given source and charger setting, takes its steps and
// must produce the trace character for character. The boot percentage replaces the fixture's 50 %
// before the service thread starts, so the service does not see the 50.
struct ThresholdCase {
    const char* name;
    const char* usb;
    bool charger_enabled;
    int boot_percent;
    std::vector<Step> steps;
    const char* trace;
};

class BatteryThresholds : public testing::TestWithParam<ThresholdCase> {};

// Normal goes Low at 11 % and Critical at 1 %; Low goes Normal above 18 % and Critical at 1 %; Critical
// goes Low from 9 %; charging is Normal at any charge. Each boundary is met one percent at a time,
// falling and rising, with the charger not charging on battery and on USB; on USB the charger switches
// charging off and on, and the state follows at the charge it has then.
TEST_P(BatteryThresholds, StatesChangeAtTheirChargesWithStopThenStart) {
    const ThresholdCase& c = GetParam();
    std::string trace;
    power_fixture::run(
        50, power_fixture::source(c.usb),
        [&](Boot& r) {
            if (!c.charger_enabled) power_charge_enable(r.power, false);
            StateTrace t(r);
            // A battery voltage of 0 means that no reading has arrived yet. Waiting for one, for
            // up to 3 s, makes the first token show the boot charge and the state chosen for it,
            // as in "5:-Normal+Low".
            for (int polls = 0; polls < 30 && t.info().voltage_battery == 0; polls++) kelo_delay_ms(100);
            t.note(std::to_string(t.info().charge));
            BoardUsbSource charger = power_fixture::source("typec 3000"), none = power_fixture::source("none");
            for (const Step& step : c.steps) {
                switch (step.act) {
                    case Act::Down:
                        battery_reads(0, 0);
                        t.walk(step.charge);
                        break;
                    case Act::Up:
                        battery_reads(20, 300);
                        t.walk(step.charge);
                        break;
                    case Act::Plug:
                        board_usb_host_set_source(&charger);
                        t.charging_becomes(true, "plug");
                        break;
                    case Act::Unplug:
                        board_usb_host_set_source(&none);
                        t.charging_becomes(false, "unplug");
                        break;
                    case Act::ChargerOff:
                        power_charge_enable(r.power, false);
                        t.charging_becomes(false, "charger-off");
                        break;
                    case Act::ChargerOn:
                        power_charge_enable(r.power, true);
                        t.charging_becomes(true, "charger-on");
                        break;
                }
            }
            // Nothing more happens at the charge reached.
            kelo_delay_ms(3000);
            t.note("end");
            trace = t.text();
        },
        [&] { battery_reads(c.boot_percent, 0); });
    EXPECT_EQ(trace, c.trace);
}

const char kFalling[] = "15 14 13 12 11:-Normal+Low 10 9 8 7 6 5 4 3 2 1:-Low+Critical 0 end";
// The way up differs from the way down: Critical is entered at 1 but left at 9, and Low is entered
// at 11 or below but left at 19. The gaps keep a charge that wavers around one threshold from
// switching the state repeatedly.
const char kRising[] =
    "5:-Normal+Low 4 3 2 1:-Low+Critical 0 1 2 3 4 5 6 7 8 9:-Critical+Low 10 11 12 13 14 15 16 17 18 "
    "19:-Low+Normal end";

// In the last case, switching the charger off at 2 % leads from Normal to Low, and at 1 % straight
// to Critical without passing Low. Plugging in or switching on returns to Normal at the same low
// charge.
INSTANTIATE_TEST_SUITE_P(
    Walks, BatteryThresholds,
    testing::Values(
        ThresholdCase{"FallingOnBattery", "none", true, 15, {{Act::Down, 0}}, kFalling},
        ThresholdCase{"FallingOnUsbNotCharging", "typec 500", false, 15, {{Act::Down, 0}}, kFalling},
        ThresholdCase{"RisingOnBattery", "none", true, 5, {{Act::Down, 0}, {Act::Up, 19}}, kRising},
        ThresholdCase{"RisingOnUsbNotCharging", "typec 500", false, 5, {{Act::Down, 0}, {Act::Up, 19}}, kRising},
        ThresholdCase{"ChargingIsNormalAtAnyCharge",
                      "none",
                      true,
                      5,
                      {{Act::Plug},
                       {Act::Down, 2},
                       {Act::ChargerOff},
                       {Act::ChargerOn},
                       {Act::Down, 1},
                       {Act::ChargerOff},
                       {Act::ChargerOn},
                       {Act::Down, 0},
                       {Act::Unplug}},
                      "5:-Normal+Low plug:-Low+Normal 4 3 2 charger-off:-Normal+Low charger-on:-Low+Normal 1 "
                      "charger-off:-Normal+Critical charger-on:-Critical+Normal 0 unplug:-Normal+Critical end"}),
    [](const testing::TestParamInfo<ThresholdCase>& info) { return info.param.name; });

TEST(PowerServiceDeathTest, PowerOffPublishesShutdownThenSwitchesTheChargerOff) {
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
    // program. The pattern requires the subscriber's line before the charger's, which proves that
    // listeners hear of the shutdown while there is still power.
    EXPECT_EXIT(power_fixture::run(50, power_fixture::source("none"),
                                   [](Boot& r) {
                                       ASSERT_TRUE(power_off(r.power));
                                       // Gives the service time to finish switching off. If the
                                       // process is still alive afterwards, the statement returns
                                       // and the death test fails.
                                       kelo_delay_ms(1000);
                                   }),
                testing::ExitedWithCode(BoardHostExitPowerOff),
                "Shutdown seen by a subscriber.*the charger switched the power path off");
}

TEST(PowerServiceDeathTest, ShippingModeWaitsForUsbToGo) {
    EXPECT_EXIT(power_fixture::run(
                    50, power_fixture::source("typec 500"),
                    [](Boot& r) {
                        // Returning early leaves the child without the expected exit, so a missing
                        // message fails the test.
                        if (!r.wait_for("Awaiting for USB to be disconnected to enter shipping mode...", 1)) return;
                        kelo_delay_ms(3000);
                        // This marker goes to the stream the pattern is matched against. Since it
                        // must come before the subscriber's line, the pattern shows that the
                        // service stayed on for the 3 s with USB and shut down after the source
                        // had gone.
                        std::fprintf(stderr, "still on with USB\n");
                        BoardUsbSource none = power_fixture::source("none");
                        board_usb_host_set_source(&none);
                        kelo_delay_ms(2000);
                    },
                    [] { kelo_hal_nvm_set_flag(KeloHalNvmFlagRebootIntoShippingMode); }),
                testing::ExitedWithCode(BoardHostExitPowerOff),
                "still on with USB.*Shutdown seen by a subscriber.*the charger switched the power path off");
}

struct RebootCase {
    const char* name;
    PowerRebootMode mode;
    int exit_status;
};

class RebootDeathTest : public testing::TestWithParam<RebootCase> {};

// The exit status tells which way the process ended: DfuU5 has a status of its own, while the
// other three modes share one. The pattern adds that the shutdown event reached a subscriber
// first.
TEST_P(RebootDeathTest, PublishesShutdownThenRestartsOrLeaves) {
    const RebootCase& c = GetParam();
    EXPECT_EXIT(power_fixture::run(50, power_fixture::source("typec 500"),
                                   [&](Boot& r) {
                                       power_reboot(r.power, c.mode);
                                       kelo_delay_ms(1000);
                                   }),
                testing::ExitedWithCode(c.exit_status), "Shutdown seen by a subscriber");
}

INSTANTIATE_TEST_SUITE_P(Modes, RebootDeathTest,
                         testing::Values(RebootCase{"Normal", PowerRebootNormal, 12},
                                         RebootCase{"NormalU5", PowerRebootNormalU5, 12},
                                         RebootCase{"Hardware", PowerRebootHardware, 12},
                                         RebootCase{"DfuU5", PowerRebootDfuU5, 13}),
                         [](const testing::TestParamInfo<RebootCase>& info) { return info.param.name; });

TEST(PowerService, CoProcessorRebootsKeepTheMainProcessorRunning) {
    std::vector<uint8_t> normal, dfu;
    power_fixture::run(50, power_fixture::source("typec 500"), [&](Boot& r) {
        r.events.clear();
        power_reboot(r.power, PowerRebootNormal917);
        // Copied directly after the call with no delay, so an event must be published before
        // power_reboot returns to be seen. That the body goes on to the next call shows that the
        // main processor was not restarted.
        normal = r.events;
        r.events.clear();
        power_reboot(r.power, PowerRebootDfu917);
        dfu = r.events;
    });
    EXPECT_TRUE(normal.empty()) << "the co-processor alone publishes nothing";
    // Comparing whole vectors demands exactly one event: a second Shutdown or one of another type
    // would fail as well.
    EXPECT_EQ(dfu, std::vector<uint8_t>{PowerEventShutdown});
}

}  // namespace
