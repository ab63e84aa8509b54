// The status lights service: what the co-processor model is told for each call and for the command,
// the request slot's time-out before the link reports, and calls while the link is down.
#include <board_fixture.h>
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_string.h>
#include <kelo_thread.h>
#include <pipe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_session.h"
#include "link_fixture.h"
#include "status_lights.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Starts the service on its own thread and returns its record. The service has to publish that
// record before it waits for the link, since one test below calls this with no link at all.
// Nothing here stops or joins the thread.
StatusLights* start() {
    KeloThread* thread = kelo_thread_alloc_service("StatusLightsSrv", 1024, status_lights_srv, nullptr);
    kelo_thread_start(thread);
    return static_cast<StatusLights*>(kelo_record_open(RECORD_STATUS_LIGHTS));
}

std::string run_command(const char* args) { return command_session_run(status_lights_cli_command, args, 4096); }

TEST(StatusLights, CommandRunsAStaticColour) {
    link_fixture::run([](Intercom* intercom) {
        // The link has to be up before the commands are sent, otherwise a request would wait in
        // its slot or be answered with an error.
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        start();
        EXPECT_EQ(run_command("255 0 0"), "");
        EXPECT_EQ(run_command("1 2 3"), "");
        // Gives the last request time to reach the co-processor model before its log is read.
        kelo_delay_ms(20);
        // The first byte 0x00 marks a preset and 0x01 the static colour. The command's three
        // numbers arrive in reverse order, followed by 0xFF: "1 2 3" becomes 03 02 01 FF.
        EXPECT_EQ(coproc::status_lights_log(),
                  (std::vector<Bytes>{{0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF}, {0x00, 0x01, 0x03, 0x02, 0x01, 0xFF}}));
    });
}

TEST(StatusLights, CommandWithBadArgumentsPrintsTheUsage) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        start();
        const std::string usage = "Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n";
        // Covers too few numbers, values just outside 0 to 255, a word, trailing characters and
        // hexadecimal: the command takes plain decimal numbers and nothing after them.
        for (const char* args : {"", "255 0", "256 0 0", "0 0 256", "-1 0 0", "red 0 0", "1 2 3x", "0x10 0 0"}) {
            EXPECT_EQ(run_command(args), usage) << "args: \"" << args << "\"";
        }
        // Waits as long as the successful case does, so a request sent in spite of the usage text
        // would be in the log.
        kelo_delay_ms(20);
        EXPECT_TRUE(coproc::status_lights_log().empty());
    });
}

TEST(StatusLights, PresetsAndBrightnessAsSixByteRecords) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusOk, 2100));
        StatusLights* lights = start();
        StatusLightsBrightness level{};
        ASSERT_EQ(status_lights_get_brightness(lights, &level), StatusLightsStatusOk);
        EXPECT_EQ(level.val, 100);
        // Too large a value is not refused: it is lowered to 100, stored and sent, which is the
        // first record in the log below. The 100 read before it was the default and caused no
        // record.
        EXPECT_EQ(status_lights_set_brightness(lights, {180}), StatusLightsStatusOk);
        ASSERT_EQ(status_lights_get_brightness(lights, &level), StatusLightsStatusOk);
        EXPECT_EQ(level.val, 100);
        EXPECT_EQ(status_lights_set_brightness(lights, {37}), StatusLightsStatusOk);
        EXPECT_EQ(status_lights_run_preset(lights, StatusLightsPresetBlink, Color{0x10, 0x20, 0x30, 0x40}),
                  StatusLightsStatusOk);
        EXPECT_EQ(status_lights_run_preset(lights, StatusLightsPresetOff, Color{}), StatusLightsStatusOk);
        kelo_delay_ms(20);
        // A first byte of 0x01 marks a brightness, with the level next and zeros up to six bytes.
        // For a preset the second byte is its number, here 4 for blink and 0 for off, and the four
        // colour bytes keep the order of Color.
        EXPECT_EQ(coproc::status_lights_log(), (std::vector<Bytes>{{0x01, 100, 0, 0, 0, 0},
                                                                   {0x01, 37, 0, 0, 0, 0},
                                                                   {0x00, 0x04, 0x10, 0x20, 0x30, 0x40},
                                                                   {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}));
    });
}

// Before the link has reported Ok or an error the slot is never opened: the caller gives up after 5 s.
TEST(StatusLights, RequestBeforeTheLinkReportsTimesOut) {
    board_fixture::run([] {
        StatusLights* lights = start();  // waits for the link's record, which never comes
        // Empties the log, so the message looked for below can come from nothing but the request.
        board_fixture::log_take();
        uint32_t begin = kelo_get_tick();
        EXPECT_EQ(status_lights_run_preset(lights, StatusLightsPresetStaticColor, Color{0, 0, 0xFF, 0xFF}),
                  StatusLightsStatusTimeout);
        EXPECT_EQ(kelo_get_tick() - begin, 5000u);
        EXPECT_NE(board_fixture::log_take().find("[StatusLights] \x1b[0mRequest timed out"), std::string::npos);
    });
}

// Once the link has failed, every call is answered with Error, and the brightness is still stored.
TEST(StatusLights, LinkErrorAnswersError) {
    link_fixture::run(coproc::Config{}, {{coproc::Fault::NoPresence, 0}}, [](Intercom* intercom) {
        StatusLights* lights = start();
        ASSERT_TRUE(link_fixture::wait_status(intercom, IntercomStatusErrorSync, 2500));
        // Lets the service take in the link's failure; a call made before that could wait for the
        // slot instead of failing at once.
        kelo_delay_ms(10);
        uint32_t begin = kelo_get_tick();
        EXPECT_EQ(status_lights_run_preset(lights, StatusLightsPresetFade, Color{}), StatusLightsStatusError);
        EXPECT_EQ(status_lights_set_brightness(lights, {20}), StatusLightsStatusError);
        // Both calls together take under 10 ticks, so the error is an immediate answer and not the
        // 5 s time-out.
        EXPECT_LT(kelo_get_tick() - begin, 10u);
        StatusLightsBrightness level{};
        EXPECT_EQ(status_lights_get_brightness(lights, &level), StatusLightsStatusOk);
        // The level is kept although the call that set it returned an error, and reading it back
        // needs no link.
        EXPECT_EQ(level.val, 20);
        EXPECT_TRUE(coproc::status_lights_log().empty());
    });
}

}  // namespace
