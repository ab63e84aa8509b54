// The updater against the co-processor model's boot loader on USART2, in virtual time: the whole
// dialogue at the transfer rates the update commands try, a boot loader that falls silent at each
// step, refuses a packet or the install, a probe, and a receive overflow.
#include <gtest/gtest.h>

#include <string>

#include <kelo_base.h>
#include <kelo_hal_power.h>
#include <kelo_hal_serial.h>

#include "update_run.h"

namespace {

using namespace update_run;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The parameter is the throttle option, which also serves as the index into the table of expected
// rates.
class Throttle : public testing::TestWithParam<uint8_t> {};

TEST_P(Throttle, InstallsAndReportsProgress) {
    // The order must follow the throttle values: 0 expects 921600, 1 expects 460800 and 2 expects
    // 230400. A further value in the instantiation below needs an entry here.
    static constexpr uint32_t kRates[] = {921600, 460800, 230400};
    Options o;
    o.throttle = GetParam();
    o.install_ms = 4000;  // past the first quiet 3 s, into the install time-out
    Outcome run;
    if (!run_update(o, &run)) return;
    ASSERT_TRUE(run.result) << run.log;
    EXPECT_TRUE(contains(run.log, "Starting")) << run.log;
    EXPECT_TRUE(contains(run.log, "BL baud rate set to " + std::to_string(kRates[o.throttle])));
    // This text would also match the message of a failed attempt, so the next check has to rule
    // that one out.
    EXPECT_TRUE(contains(run.log, "Baud rate auto set ")) << run.log;
    EXPECT_FALSE(contains(run.log, "Baud rate auto set failed"));
    EXPECT_TRUE(contains(run.log, "Setting install timeout to 5 seconds"));
    EXPECT_TRUE(contains(run.log, "Install success"));
    EXPECT_TRUE(contains(run.log, "Stopped"));
    EXPECT_EQ(run.status.verdict, "success");
    EXPECT_EQ(run.status.bytes_received, o.image_size);
    EXPECT_EQ(run.nwp_version, kImageVersion) << "the installed image runs after the normal reset";

    // Upload percentages rise to 99, then the install wait from 0 upwards.
    size_t i = 0;
    // One index walks the progress list through both loops. The first stops at the first entry
    // that is not an upload, and the second takes the rest, so a return to the upload phase would
    // fail there.
    uint8_t last = 0;
    for (; i < g_progress.size() && g_progress[i].phase == SlUpdaterProgressPhaseUploading; i++) {
        EXPECT_GE(g_progress[i].percent, last);
        last = g_progress[i].percent;
    }
    // The upload has to stop at exactly 99.
    EXPECT_EQ(last, 99);
    // Keeps the next line from reading past the end when no install wait was reported.
    ASSERT_LT(i, g_progress.size());
    EXPECT_EQ(g_progress[i].percent, 0);
    last = 0;
    size_t waits = 0;
    for (; i < g_progress.size(); i++, waits++) {
        EXPECT_EQ(g_progress[i].phase, SlUpdaterProgressPhaseAwaitingInstall);
        EXPECT_GE(g_progress[i].percent, last);
        last = g_progress[i].percent;
    }
    EXPECT_GE(waits, 5u) << "100 ms ticks over the second of install time-out";
    // The install takes 4 s, of which the first 3 s pass before the 5 s time-out starts. About 1 s
    // of 5 s is then used up, which is 20 percent, with 5 allowed either way.
    EXPECT_GE(last, 15);
    EXPECT_LE(last, 25);
}

INSTANTIATE_TEST_SUITE_P(Rates, Throttle, testing::Values(0, 1, 2));

// One step of the dialogue at which the boot loader stops answering. The step's name completes the
// fault text, and the last field is a log text proving that the dialogue had come that far; it is
// empty where there is nothing to look for.
struct Silence {
    const char* step;
    uint64_t min_ms;  // the run lasts at least this long (3 s of silence, more where a wait comes first)
    const char* also;
};

class SilentStep : public testing::TestWithParam<Silence> {};

TEST_P(SilentStep, EndsWithTheWatchdog) {
    Options o;
    // The step "menu", for example, gives the fault "bl-silent:menu".
    o.faults = {std::string("bl-silent:") + GetParam().step};
    Outcome run;
    if (!run_update(o, &run)) return;
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(contains(run.log, "Watchdog expired")) << run.log;
    EXPECT_GE(run.ms, GetParam().min_ms);
    // The upper bound shows that the watchdog, and not some longer wait, ended the run. For the
    // install step the window is 8000 to 10500 ms: 5 s of install time-out and 3 s of silence,
    // plus the 2.5 s of slack.
    EXPECT_LT(run.ms, GetParam().min_ms + 2500);
    // An empty text skips the check, as for the prompt step.
    if (GetParam().also[0]) {
        EXPECT_TRUE(contains(run.log, GetParam().also)) << run.log;
    }
    EXPECT_TRUE(contains(run.log, "Stopped"));
}

INSTANTIATE_TEST_SUITE_P(Steps, SilentStep,
                         testing::Values(Silence{"prompt", 3000, ""}, Silence{"menu", 3000, "Leader sent: U"},
                                         Silence{"baud-list", 3000, "UART Baud Rate change request sent: b"},
                                         Silence{"image-type", 3000, "BL baud rate set to 921600"},
                                         Silence{"image-slot", 3000, "Image type set to: B"},
                                         Silence{"kermit-init", 3000, "Image slot set to: 0"},
                                         Silence{"kermit", 3000, "Kermit init"},
                                         Silence{"install", 8000, "Setting install timeout to 5 seconds"}),
                         [](const testing::TestParamInfo<Silence>& info) {
                             std::string name = info.param.step;
                             // Test names may hold only letters, digits and underscores, so
                             // "baud-list" becomes "baud_list".
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

TEST(Dialogue, RefusedInstallIsAFailure) {
    Options o;
    o.faults = {"bl-install-fail"};
    Outcome run;
    if (!run_update(o, &run)) return;
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(contains(run.log, "Install failed")) << run.log;
    EXPECT_EQ(run.status.verdict, "failed");
    // The refused image must not be the one running afterwards, so a fixed version is expected
    // here instead of kImageVersion.
    EXPECT_EQ(run.nwp_version, "1.4.2-model");
}

TEST(Dialogue, NakEndsTheTransfer) {
    Options o;
    o.faults = {"bl-nak"};
    Outcome run;
    if (!run_update(o, &run)) return;
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(contains(run.log, "NAK received")) << run.log;
    EXPECT_TRUE(contains(run.log, "Kermit error"));
    // A silent step takes at least 3000 ms, so a shorter run means that the NAK itself ended the
    // transfer.
    EXPECT_LT(run.ms, 3000u) << "no wait for the watchdog";
}

TEST(Dialogue, BadCheckEndsTheTransfer) {
    Options o;
    // The fault damages the check of what the boot loader sends, and the updater's receiver has to
    // notice it.
    o.faults = {"bl-bad-check"};
    Outcome run;
    if (!run_update(o, &run)) return;
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(contains(run.log, "Invalid checksum")) << run.log;
    EXPECT_TRUE(contains(run.log, "Kermit error"));
}

TEST(Dialogue, ProbeReadsTheVersionLine) {
    Options o;
    o.probe = true;
    // The run writes the version through the pointer in the options, so the string has to outlive
    // the run.
    std::string version;
    o.version = &version;
    Outcome run;
    if (!run_update(o, &run)) return;
    EXPECT_TRUE(run.result) << run.log;
    // The comparison is exact, so neither the carriage return nor any text around the version line
    // may end up in the result.
    EXPECT_EQ(version, "BootLoader Version 1.6.2");
    EXPECT_TRUE(contains(run.log, "Probe success"));
}

TEST(Dialogue, ProbeWithoutLineEndFails) {
    Options o;
    o.probe = true;
    o.faults = {"bl-silent:menu"};  // the version text comes, its carriage return never
    std::string version;
    o.version = &version;
    Outcome run;
    if (!run_update(o, &run)) return;
    EXPECT_FALSE(run.result);
    // The part of the line that did arrive must not be handed out as a version.
    EXPECT_EQ(version, "");
    EXPECT_TRUE(contains(run.log, "Watchdog expired")) << run.log;
}

// Alarm callback that puts 1500 bytes, almost three times the receive buffer, into USART2 with a
// single call, so the updater has no chance to read in between.
void chatter(void*) {
    static const std::string junk(1500, 'x');
    chip_serial_host_receive(2, reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
}

TEST(Dialogue, ReceiveOverflowEndsTheRunAndTheDeviceGoesOn) {
    // The alarm fires 100 ms of virtual time after the hook has run, long before the 3 s watchdog,
    // so the overflow is what ends the run.
    Options o;
    // Bytes beyond the 512-byte buffer, all in one burst while the dialogue waits for the prompt.
    o.during = [] { rtos_host_alarm_add(rtos_host_time_ns() + 100000000ull, chatter, nullptr); };
    Outcome run;
    if (!run_update(o, &run)) return;
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(contains(run.log, "Receive overflow")) << run.log;
    EXPECT_TRUE(contains(run.log, "Stopped"));
}

}  // namespace

namespace {

// What the port has received and how many error events it saw. The receive callback fills both,
// and listen_at clears them before each run.
std::string g_heard;
uint32_t g_errors = 0;

// An event with both a frame and a noise error counts once. The loop then empties the port, since
// one event may stand for several bytes.
void hear(KeloHalSerialHandle* handle, KeloHalSerialRxEvent event, void*) {
    if (event & (KeloHalSerialRxEventFrameError | KeloHalSerialRxEventNoiseError)) g_errors++;
    while (kelo_hal_serial_rx_available(handle)) g_heard.push_back(static_cast<char>(kelo_hal_serial_rx(handle)));
}

// What the boot loader's prompt looks like to a port at the given rate, and whether it answers a 'U'
// sent at that rate.
void listen_at(uint32_t baud, bool* prompt, bool* menu) {
    g_heard.clear();
    g_errors = 0;
    board_fixture::run([&] {
        kelo_hal_serial_control_init();
        kelo_hal_interrupt_init();
        // The model has to be attached before the reset below, or there would be nothing to answer
        // it.
        coproc::attach(coproc::Config{});
        KeloHalSerialHandle* port = kelo_hal_serial_control_acquire(KeloHalSerialIdUsart2);
        kelo_hal_serial_init(port, baud);
        kelo_hal_serial_set_rx_callback(port, hear, nullptr);
        // Reception starts before the reset so that the beginning of the prompt is not missed.
        kelo_hal_serial_async_rx_start(port, true);
        kelo_hal_power_reset_917(true);
        // Gives the model 200 ms to send its prompt, which is looked for before the 'U' goes out.
        kelo_delay_ms(200);
        *prompt = g_heard.find("Enter 'U'") != std::string::npos;
        kelo_hal_serial_tx(port, reinterpret_cast<const uint8_t*>("U"), 1, KeloWaitForever);
        kelo_delay_ms(200);
        *menu = coproc::bootloader_status().phase == "menu";
        // Reception stops before the port is released, so the callback is no longer in use when
        // the port is given up.
        kelo_hal_serial_async_rx_stop(port);
        kelo_hal_serial_control_release(port);
        coproc::detach();
    });
}

// One port set-up per process (the hardware layer keeps its ports in statics).
TEST(BootloaderModel, TalksAt115200AfterAStrapReset) {
    bool prompt = false, menu = false;
    listen_at(115200, &prompt, &menu);
    EXPECT_TRUE(prompt) << g_heard;
    EXPECT_TRUE(menu);
    // At the matching rate not one byte may arrive with an error, even if the prompt is still
    // readable.
    EXPECT_EQ(g_errors, 0u);
}

TEST(BootloaderModel, APortAtAnotherRateHearsGarbageAndIsNotHeard) {
    bool prompt = false, menu = false;
    // At twice the rate, each bit from the model lasts two bit times of the port, so bytes come
    // apart and stop bits are missed. In the other direction the 'U' is too short to be read as
    // one.
    listen_at(230400, &prompt, &menu);
    EXPECT_FALSE(prompt) << g_heard;
    EXPECT_FALSE(menu) << "a 'U' at another rate is not a 'U'";
    EXPECT_GT(g_errors, 0u);
}

}  // namespace
