// The "power" command's handler on a session pipe, with the power service on the models.
#include "command_session.h"
#include "power_fixture.h"

#include "power_srv.h"

namespace {

using power_fixture::Boot;

// Runs the "power" command's handler with an argument string and compares the text it returns,
// while the service works on the board models. Tests call it from inside power_fixture::run, copy
// the answers to locals, and mostly check them after the run. The optional callback acts as the
// user at the other end of the pipe while the handler is still busy. Answers depend on what the
// service has read so far, so tests that need a certain state first wait in virtual time for a log
// line, a delay or a status value.
std::string command(const char* args, const std::function<void(PipeSide*)>& while_running = {}) {
    return command_session_run(power_cli_command, args, 8192, while_running);
}

TEST(PowerCommand, InfoShowsEveryProperty) {
    std::string out;
    power_fixture::run(50, power_fixture::source("typec 500"), [&](Boot& r) {
        kelo_delay_ms(2500);
        out = command("info");
    });
    // Entries that end in a line break pin the whole value; the others pin just the label or, for
    // BAT.NTC, the whole degrees.
    for (const char* line : {"state                         : charging\r\n", "BAT.level                     : ",
                             "BAT.NTC                       : 25.", "USB.current_limit             : 500 mA\r\n",
                             "charger.enabled               : 1\r\n", "charger.current_limit         : 1500 mA\r\n",
                             "charger.status_raw            : ", "charger.fault_raw             : 00, 00\r\n",
                             "charger.fault.VAC1_OVP        : 0\r\n", "charger.fault.THERM_SHUT      : 0\r\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

// One property's value of an "info" answer ("" when it is missing).
std::string property(const std::string& info, const std::string& key) {
    // Keys are padded with spaces up to the colon, so the added space stops a key from matching a
    // longer one that begins with it. The value runs from after the next ": " to the line break.
    size_t at = info.find(key + " ");
    if (at == std::string::npos) return "";
    size_t from = info.find(": ", at) + 2;
    return info.substr(from, info.find("\r\n", from) - from);
}

// Every charge status the charger can report, with USB in and out: "charged" is a terminated charge
// with USB present, "charging" any charge phase, and the rest "discharging".
TEST(PowerCommand, TheStateFollowsTheChargeStatusAndUsb) {
    struct Case {
        uint8_t status;  // CHG_STAT
        bool usb;
        const char* state;
    };
    const Case cases[] = {
        {0, true, "discharging"}, {1, true, "charging"},  {2, true, "charging"},     {3, true, "charging"},
        {4, true, "charging"},    {6, true, "charging"},  {7, true, "charged"},      {7, false, "discharging"},
        {0, false, "discharging"}, {3, false, "charging"}, {6, false, "charging"},
    };
    std::vector<std::string> seen;
    power_fixture::run(80, power_fixture::source("typec 1500"), [&](Boot& r) {
        ASSERT_TRUE(r.wait_for("Running event loop", 1));
        for (const Case& c : cases) {
            BoardUsbSource usb = power_fixture::source(c.usb ? "typec 1500" : "none");
            board_usb_host_set_source(&usb);
            board_bq25798_host_force_charge_status(c.status);
            // Until the service's tick has read this status and supply (status bytes 0 and 1).
            std::string info;
            // Up to 30 polls of 100 ms, 3 s in all. The charge status is in the top three bits of
            // status byte 1, so 0x60 >> 5 gives 3, and USB is bit 0 of byte 0. If the values do
            // not arrive, the last answer is kept and the state comparison below judges it.
            for (int tick = 0; tick < 30; tick++) {
                info = command("info");
                unsigned s0 = 0, s1 = 0;
                sscanf(property(info, "charger.status_raw").c_str(), "%x, %x", &s0, &s1);
                if ((s1 >> 5) == c.status && (s0 & 1u) == (c.usb ? 1u : 0u)) break;
                kelo_delay_ms(100);
            }
            seen.push_back(property(info, "state"));
        }
        board_bq25798_host_force_charge_status(-1);
    });
    // An ASSERT inside the body leaves the lambda and not the test, so an early exit shows up here
    // as missing entries. The loop below would otherwise pass on an empty vector.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i], cases[i].state) << "status " << int(cases[i].status) << (cases[i].usb ? " with" : " without")
                                           << " USB";
    }
}

TEST(PowerCommand, PdInfoListsTheCapabilities) {
    std::string out;
    power_fixture::run(50, power_fixture::mixed_source(), [&](Boot& r) {
        // The 5 V contract comes first, and the answer expected below describes the second object,
        // 9 V at 2 A. Asking sooner could catch the earlier contract; mode_id counts objects from
        // 1.
        ASSERT_TRUE(r.wait_for("USB PD Mode: 9.000V", 5)) << r.log;
        out = command("pd_info");
    });
    for (const char* line :
         {"PD.cc_line                    : 1\r\n", "PD.voltage                    : 9000 mV\r\n",
          "PD.current                    : 2000 mA\r\n", "PD.mode_id                    : 2\r\n",
          "PD.capabilities_number        : 3\r\n", "PD.cap_1                      : FIX 5000 mV 3000 mA\r\n",
          "PD.cap_3                      : PPS 3300-11000 mV 3000 mA\r\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

TEST(PowerCommand, BadArgumentsShowTheUsage) {
    std::string none, unknown, bad_charge, bad_current, bad_reboot, listed;
    uint8_t control = 0;
    power_fixture::run(50, power_fixture::source("typec 500"), [&](Boot&) {
        none = command("");
        unknown = command("frobnicate");
        bad_charge = command("ch 2");
        bad_current = command("ch_current 1501");
        bad_reboot = command("reboot soft");
        listed = command("pd_list");
        // The register is read while the models are still running, directly after the command, so
        // the handler must have passed the change on to the charger by the time it returns.
        command("ch 0");
        control = board_bq25798_host_get_register(0x0F);
    });
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests the beginning of the answer without fixing the complete command list.
    EXPECT_EQ(none.rfind("Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n\tinfo\t - power information\r\n", 0), 0u)
        << none;
    EXPECT_NE(none.find("\tpd_set\t - Request USB PD profile\r\n"), std::string::npos);
    EXPECT_EQ(unknown, none);
    EXPECT_EQ(bad_charge, "power ch: illegal option -- 2\r\nusage: power ch <1|0>\r\n");
    EXPECT_EQ(bad_current, "power ch_current: illegal option -- 1501\r\nusage: power ch_current <ma>\r\n");
    EXPECT_EQ(bad_reboot, "power reboot: illegal option -- soft\r\nusage: power reboot <sw|hw|u5|917>\r\n");
    EXPECT_EQ(listed, "");
    EXPECT_EQ(control & 0x20, 0) << "ch 0 switched charging off";
}

TEST(PowerCommand, OffKeepsAskingUntilCtrlC) {
    std::string out;
    uint64_t stopped_after = 0;
    power_fixture::run(50, power_fixture::source("typec 500"), [&](Boot&) {
        uint64_t start = rtos_host_time_ns();
        // With USB connected, switching off is refused and the handler keeps trying. The user's
        // end sends byte 3, which is Ctrl-C, after 3.5 s, and the call has to return before 5 s of
        // virtual time. The exact comparison below also proves that the message is printed once,
        // not at each retry.
        out = command("off", [&](PipeSide* user) {
            kelo_delay_ms(3500);
            char etx = 0x03;
            pipe_send(user, &etx, 1);
        });
        stopped_after = rtos_host_time_ns() - start;
    });
    EXPECT_EQ(out, "Disconnect USB for shutdown\r\n");
    EXPECT_LT(stopped_after, 5000000000ull) << "Ctrl-C ends the retries";
}

}  // namespace
