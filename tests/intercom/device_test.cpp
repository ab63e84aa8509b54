// The virtual device with the co-processor model on its link: a clean boot, the frame trace and the
// model's faults from the command line.
#include "device_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that cannot be opened gives an empty string, so a missing trace fails the checks on its
// content and needs no check of its own.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(IntercomDevice, BootsWithTheLinkUpAndTheInformationReceived) {
    std::string dir = device_new_state_dir();
    std::string trace = dir + "-trace.txt";
    // Virtual time makes the six seconds independent of the host's speed. They have to be long
    // enough for the link to come up, the information to arrive and a heartbeat to be sent.
    DeviceRun run = device_run({"--time", "virtual", "--run-for", "6", "--state", dir, "--intercom-trace", trace});
    ASSERT_EQ(run.exit_status, 0) << run.console << run.closing;
    EXPECT_TRUE(contains(run.console, "[I][SlInfo] \x1b[0mData ready")) << run.console;
    EXPECT_FALSE(contains(run.console, "[E][Intercom")) << run.console;
    EXPECT_FALSE(contains(run.console, "Intercom error")) << run.console;
    std::string frames = read_file(trace);
    // This side announced the information channel; the model sent its seven properties on it.
    EXPECT_TRUE(contains(frames, " fw>cp chan=11 size=2 check=")) << frames;
    // The second byte is the announced channel, 9, on which the property frames counted below
    // arrive. The heartbeat differs in its first byte, 01.
    EXPECT_TRUE(contains(frames, " data=0009\n"));
    size_t properties = 0;
    // The search resumes one character after each hit, so every frame is counted once, and npos
    // ends the loop. The spaces at both ends keep the pattern to whole fields.
    for (size_t at = frames.find(" cp>fw chan=9 size=259 "); at != std::string::npos;
         at = frames.find(" cp>fw chan=9 size=259 ", at + 1)) {
        properties++;
    }
    EXPECT_EQ(properties, 7u);
    // A heartbeat always has the same content, so its line can be compared whole, check value
    // included.
    EXPECT_TRUE(contains(frames, " fw>cp chan=11 size=2 check=2EE5 data=0100\n")) << "heartbeat";
}

// Each fault stops the link's service but not the device, which is why the exit status is still 0
// after the full run. A single corrupt frame is enough for that; there is no retry to wait for.
TEST(IntercomDevice, FaultsFromTheCommandLine) {
    struct Case {
        const char* fault;
        const char* line;
    };
    const Case cases[] = {
        {"no-presence", "No presence signal from the other side"},
        {"wrong-echo", "Handshake failure, possible version mismatch"},
        {"crc-error:1", "Corrupt frame received"},
    };
    for (const Case& c : cases) {
        DeviceRun run = device_run(
            {"--time", "virtual", "--run-for", "3", "--state", device_new_state_dir(), "--coproc-fault", c.fault});
        ASSERT_EQ(run.exit_status, 0) << run.closing;
        EXPECT_TRUE(contains(run.console, c.line)) << c.fault << "\n" << run.console;
        EXPECT_TRUE(contains(run.console, "Unrecoverable error encountered. Suspending service...")) << c.fault;
    }
}

TEST(IntercomDevice, OptionsAreChecked) {
    struct Case {
        std::vector<std::string> arguments;
        const char* closing;
    };
    // Several values lie just past a limit: 5 after 0-4, -1 and 600001 around 0 to 600000, and a
    // count of 0 below 1. The expected text may be only the start of the message, as it is
    // searched for within the closing output.
    const Case cases[] = {
        {{"--switch", "sideways"}, "--switch takes nolt, status, off, apps, settings or 0-4"},
        {{"--switch", "5"}, "--switch takes"},
        {{"--switch-delay", "-1"}, "--switch-delay takes milliseconds from 0 to 600000, not -1"},
        {{"--switch-delay", "600001"}, "--switch-delay takes"},
        {{"--coproc-fault", "crc-error"}, "--coproc-fault: crc-error needs a count (crc-error:N)"},
        {{"--coproc-fault", "crc-error:0"}, "--coproc-fault: crc-error:0: the count is out of range (1 to 999999)"},
        {{"--coproc-fault", "oversize:1234567"}, "--coproc-fault: oversize:1234567: the count is out of range"},
        {{"--coproc-fault", "silent-channel:10"}, "--coproc-fault: silent-channel:10: the count is out of range (0 to"},
        {{"--coproc-fault", "no-presence:1"}, "--coproc-fault: no-presence takes no count"},
        {{"--coproc-fault", "melt"}, "--coproc-fault: unknown fault melt"},
        {{"--intercom-trace", ""}, "--intercom-trace needs a file name"},
    };
    for (const Case& c : cases) {
        // No --run-for is given, so the refused option itself has to end the run, with status 2.
        DeviceRun run = device_run(c.arguments);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_TRUE(contains(run.closing, c.closing)) << run.closing;
    }
    DeviceRun help = device_run({"--help"});
    EXPECT_TRUE(contains(help.console, "--switch POSITION"));
    EXPECT_TRUE(contains(help.console, "--coproc-fault FAULT"));
}

// The input rows are the co-processor's buttons, switch and encoder: they answer once the link is up.
TEST(IntercomDevice, InputRowsOfTheControlSocket) {
    std::string trace = device_temp_path("input-trace.txt");
    DeviceSession device({.arguments = {"--intercom-trace", trace}});
    ASSERT_TRUE(device.connected());
    // Sent before any run command, so the link has had no time to come up. The command must be
    // refused with a reason and not be lost silently.
    DeviceAnswer early = device.send("press ok");
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.text, "the co-processor link is not up");
    // The information can only arrive over a working link, so this line in the log also tells that
    // input commands will be accepted from here on.
    ASSERT_TRUE(device.send("run-until 10 Data ready").ok);
    for (const char* command : {"press ok", "release ok", "click back", "click start 250", "hold ok 800", "switch apps",
                                "switch 4", "encoder -3", "encoder 100", "coproc fault none"}) {
        DeviceAnswer answer = device.send(command);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
    }
    // Once the clicks and holds are over, a repeated press or release says it changed nothing.
    ASSERT_TRUE(device.send("run 1").ok);
    // The order matters: each second command meets the state the first one left. A command that
    // changes nothing still succeeds and only its text says so. The last pair leaves the button
    // released.
    for (auto [command, answer] : {std::pair{"press back", ""},
                                   {"press back", "(already pressed)"},
                                   {"release back", ""},
                                   {"release back", "(already released)"}}) {
        DeviceAnswer given = device.send(command);
        EXPECT_TRUE(given.ok) << command;
        EXPECT_EQ(given.text, answer) << command;
    }
    struct Bad {
        const char* command;
        const char* answer;
    };
    // A bad value is answered with that value, as in "menu" or "257"; a missing argument with the
    // name of the command, as in "hold" or "encoder".
    for (const Bad& bad : {Bad{"press menu", "menu"}, Bad{"hold ok", "hold"}, Bad{"click ok 0", "0"},
                           Bad{"switch 5", "5"}, Bad{"switch sideways", "sideways"}, Bad{"encoder 257", "257"}, Bad{"encoder 0", "DELTA 0 turns nothing"},
                           Bad{"encoder 256", "more than 256 steps"},
                           Bad{"encoder", "encoder"}, Bad{"coproc fault melt", "unknown fault melt"}}) {
        DeviceAnswer answer = device.send(bad.command);
        EXPECT_FALSE(answer.ok) << bad.command;
        EXPECT_TRUE(contains(answer.text, bad.answer)) << bad.command << ": " << answer.text;
    }
    // A fault started mid-run: the co-processor takes no more frames, so the next heartbeat times out.
    EXPECT_TRUE(device.send("coproc fault cts-high-after:1").ok);
    DeviceAnswer failed = device.send("run-until 7 Other side is not responding");
    EXPECT_TRUE(failed.ok) << failed.text;
    EXPECT_TRUE(contains(failed.text, "Other side is not responding")) << failed.text;
    // The session is ended before the trace is read, so the file is complete by then. The failed
    // link must not change the exit status.
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    // The input service announces channel 0, so the records reach the firmware as 4-byte frames.
    EXPECT_TRUE(contains(device_read_file(trace), " cp>fw chan=0 size=4 "));
}

}  // namespace
