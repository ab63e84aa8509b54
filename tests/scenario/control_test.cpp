// The virtual device driven from outside: the control socket in stepped time, and scripts.
#include "device_session.h"
#include "host_command.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// What one session leaves behind, kept as plain bytes so that two sessions can be compared with
// ==: the console text and the contents of two PNG files, not their paths.
struct Recording {
    std::string console;
    std::string snapshot;
    std::string saved_at_quit;
};

// Boots, sets the light level and reads it back, runs on, snaps the back display and quits.
Recording drive_a_session() {
    std::string saved = device_temp_path("quit.png"), snap = device_temp_path("snap.png");
    DeviceSession device({.arguments = {"--save-oled", saved}});
    EXPECT_TRUE(device.connected());
    // This has to be the first command sent: a later one could already have moved the clock away
    // from 0.
    DeviceAnswer time = device.send("time");
    EXPECT_EQ(time.text, "0.000000 s, tick 0") << "stepped time starts paused at 0";
    DeviceAnswer booted = device.send("run-until 60 Startup complete");
    EXPECT_TRUE(booted.ok) << booted.text;
    EXPECT_NE(booted.text.find("[I][Vantrel] Startup complete"), std::string::npos) << booted.text;
    EXPECT_TRUE(device.send("lux 300").ok);
    EXPECT_EQ(device.send("lux").text, "300");
    DeviceAnswer ran = device.send("run 0.25");
    EXPECT_TRUE(ran.ok) << ran.text;
    // Eight characters hold a time below 10 s with its six decimals, as "0.200000", and leave out
    // what follows it, which differs: the time answer goes on with a tick, the run answer does
    // not.
    EXPECT_EQ(device.send("time").text.substr(0, 8), ran.text.substr(0, 8)) << "time stands still between runs";
    EXPECT_TRUE(device.send("snap back " + snap).ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_NE(end.closing.find("stopped by the quit command"), std::string::npos) << end.closing;
    // The files are read only after quit() has returned, because the --save-oled picture belongs
    // to the end of the run.
    return {end.console, device_read_file(snap), device_read_file(saved)};
}

// Runs the same session twice and compares console and picture byte for byte, so one console line
// that depends on the host's clock or load is enough to fail it. The light level and the run
// length are the same in both.
TEST(Control, TheSocketDrivesASteppedSessionTheSameWayEveryTime) {
    Recording first = drive_a_session();
    ASSERT_NE(first.console.find("Startup complete"), std::string::npos) << first.console;
    // The eight bytes that open a PNG file. Without this check two empty or unreadable files would
    // compare equal below and pass.
    ASSERT_EQ(first.snapshot.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // No command runs between the snap and the quit, and stepped time stands still there, so both
    // pictures show the same moment.
    EXPECT_EQ(first.snapshot, first.saved_at_quit) << "snap back shows what --save-oled saves at that moment";

    Recording second = drive_a_session();
    EXPECT_EQ(second.console, first.console);
    EXPECT_EQ(second.snapshot, first.snapshot);
}

// The front display through the socket: snap front gives what --save-front saves at the same moment,
// and the raw words the same picture.
TEST(Control, SnapFrontShowsWhatSaveFrontSaves) {
    std::string saved = device_temp_path("front_quit.png"), snap = device_temp_path("front_snap.png");
    std::string raw = device_temp_path("front_snap.raw");
    DeviceSession device({.arguments = {"--save-front", saved}});
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    EXPECT_TRUE(device.send("snap front " + snap).ok);
    // Sent right after the PNG snap with no run in between, so both files hold one picture.
    EXPECT_TRUE(device.send("snap front raw " + raw).ok);
    // A path that cannot be written gives an error answer and nothing worse: the quit below still
    // ends with status 0.
    EXPECT_FALSE(device.send("snap front /nonexistent/folder/front.png").ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    std::string picture = device_read_file(snap);
    EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(picture, device_read_file(saved));
    // The product is 6912 bytes. The comparison is exact, so a header or padding in the raw file
    // would fail it.
    EXPECT_EQ(device_read_file(raw).size(), 72u * 16u * 3u * 2u);
}

}  // namespace

namespace {

// Covers both kinds of reset on one connection: the one the firmware makes itself during a first
// boot and the one the client asks for.
TEST(Control, ARunGoesOnThroughTheFirstBootsReset) {
    // A factory-new device resets once during its first boot; the client keeps its connection and
    // its run-until ends in the restarted firmware.
    DeviceSession device({.booted_before = false});
    // The answer comes from the firmware after its own reset, so the row has to survive that
    // restart and go on waiting for the line.
    DeviceAnswer booted = device.send("run-until 60 Startup complete");
    EXPECT_TRUE(booted.ok) << booted.text;
    EXPECT_TRUE(device.send("reset").ok);
    EXPECT_EQ(device.send("time").text, "0.000000 s, tick 0") << "the restarted firmware starts paused again";
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0);
    size_t resets = 0;
    // Counts the restarts in the closing text by searching on from one past the previous match.
    // Two are expected: the first boot's own and the one from the reset row.
    for (size_t at = end.closing.find("reset: restarting"); at != std::string::npos;
         at = end.closing.find("reset: restarting", at + 1)) {
        resets++;
    }
    EXPECT_EQ(resets, 2u) << end.closing;
}

// Before the firmware has run at all (a new device, or right after a reset) any row may come first: it
// is answered, and the device then runs on. A row that sets a fault is followed by the one that clears it.
TEST(Control, EveryRowKindIsValidAsTheFirstCommand) {
    DeviceSession device;
    // A common start for the file names. The rows add different endings, so one row's output does
    // not overwrite another's.
    const std::string file = device_temp_path("first_row");
    // The last row is a reset that follows the loop's own reset. Quit is not in the list because
    // it would end the device; it gets its turn as a first command after the loop.
    const std::string rows[] = {
        "audio amp", "audio save " + file + ".wav", "battery 50", "battery temp 30", "battery absent", "battery 80",
        "card fault crc", "card fault none", "click ok", "console 5", "controller commission ok", "controller log",
        "controller off", "controller on", "controller silent on", "controller silent off", "coproc bootloader",
        "coproc bootloader install 2000", "coproc fault crc-error:3", "coproc fault none", "coproc per log",
        "coproc per mode silent", "coproc per mode normal", "coproc per set rssi -40", "coproc status-lights",
        "encoder 2", "flash fault flip 0", "flash fault flip none", "flash image", "forwards", "help", "hold back 300",
        "lux 300", "lux", "nvic keep-enabled 5", "nvic keep-enabled none", "phone connect AA:BB:CC:DD:EE:FF",
        "phone disconnect", "phone hold-ack on", "phone hold-ack off", "phone late-advertising on",
        "phone late-advertising off", "phone log", "phone read battery-level", "phone seq 3",
        "phone write nordic-rx hello", "power", "press start", "release start", "run 0.5", "run-until 1 never printed",
        "shell date", "shell-answer n date", "shell-for 0.5 date", "snap back " + file + ".png",
        "snap back raw " + file + ".pgm", "snap front " + file + "f.png", "snap front raw " + file + ".raw",
        "stage fault cut-at copy 1", "stage fault none", "stop", "switch status", "switch nolt", "time",
        "tls fault silent", "tls fault none", "tls log", "usb data off", "usb data on", "usb descriptors " + file + ".d",
        "usb frames " + file + ".f", "usb hard-reset", "usb lease", "usb none", "usb pd 5,9", "usb pps", "usb silent",
        "usb typec 500", "wifi ap add net wpa2 s3cret-pass", "wifi ap back net", "wifi ap list", "wifi ap lost net",
        "wifi ap nodhcp net", "wifi ap remove net", "wifi dns add a.test", "wifi dns list", "wifi dns remove a.test",
        "wifi fail scan 1", "wifi report 1", "wifi requests", "reset"};
    for (const std::string& row : rows) {
        // Puts the device back to the state before the firmware has run. Without it only the first
        // row would be tested as a first command, since the run at the end of the loop boots the
        // firmware.
        ASSERT_TRUE(device.send("reset").ok);
        ASSERT_EQ(device.send("time").text, "0.000000 s, tick 0");
        DeviceAnswer first = device.send(row);
        // A lost connection ends the test here, because the rows after it would only repeat the
        // same failure.
        ASSERT_TRUE(first.connected) << row << ": the device ended";
        // A refusal counts as an answer too, as long as it gives a reason; what fails is an error
        // with empty text.
        EXPECT_TRUE(first.ok || !first.text.empty()) << row;
        // rfind with position 0 tests only the start of the row, so this takes shell, shell-answer
        // and shell-for. They must succeed and return lines, although no shell can have started
        // before the row arrived.
        if (row.rfind("shell", 0) == 0) {
            EXPECT_TRUE(first.ok) << row << ": " << first.text;
            EXPECT_FALSE(first.lines.empty()) << row << ": the date";
        }
        // The row may have been answered and still have left the firmware unable to start, so half
        // a second of simulated time has to pass after it.
        DeviceAnswer after = device.send("run 0.5");
        ASSERT_TRUE(after.ok) << row << ": " << after.text;
    }
    // Makes quit the first command as well: it must end the device with status 0 before the
    // firmware has run.
    ASSERT_TRUE(device.send("reset").ok);
    EXPECT_EQ(device.quit().exit_status, 0) << "quit first";
}

// Sends bad lines over one connection, then lets two more clients come and go, and checks at the
// end that the device still answers, runs and quits normally.
TEST(Control, BadCommandsAreRefusedAndTheDeviceGoesOn) {
    DeviceSession device;
    struct Case {
        std::string line;
        std::string error;  // the start of the answer's reason
    };
    // The errors are the start of the expected text, so a list of choices or a usage hint may
    // follow. The line with control bytes gives its length, 10, because it contains a zero byte
    // that would otherwise end the string; the long one is 102400 bytes against a limit of 4096.
    const Case cases[] = {
        {"frobnicate", "unknown command frobnicate"},
        {"", "no command"},
        {"lux 1 2", "too many arguments (usage: lux [N])"},
        {"run", "missing argument (usage: run SECONDS)"},
        {"run-until 5", "missing argument"},
        {"lux -1", "lux: -1 is out of range (0 to 100000)"},
        {"lux 1e999", "lux: 1e999 is not a number"},
        {"lux 0x10", "lux: 0x10 is not a number"},
        {"battery 101", "battery: 101 is out of range (0 to 100)"},
        {"battery full", "battery: full is not a whole number"},
        {"battery +-5", "battery: +-5 is not a whole number"},
        {"run +-1", "run: +-1 is not a number"},
        {"usb sometimes", "usb: sometimes is not one of: none pps silent"},
        {"run -1", "run: -1 is out of range"},
        {"run abc", "run: abc is not a number"},
        {"console 0", "console: 0 is out of range (1 to 200)"},
        {"card fault crc 3", "card fault: this fault takes no N"},
        {"card fault late", "card fault: this fault needs N"},
        {"card fault melt", "card fault: melt is not one of"},
        {"snap back /nonexistent-folder/x.png", "cannot write /nonexistent-folder/x.png"},
        {std::string(100 * 1024, 'x'), "line longer than 4096 bytes"},
        {std::string("lux \x01\x02\xff\x00 3", 10), "the line holds control bytes"},
        {"snap side x.png", "unknown command snap side (after snap: back"},  // the words that may follow
        {"snap", "unknown command snap (after snap: back"},
        {"frob\xff\xfe", "unknown command frob\\xff\\xfe (help lists the commands)"},  // escaped, not raw
        {"coproc fault oversize:0", "coproc fault: oversize:0: the count is out of range (1 to 999999)"},
        {"stop", "stop: no run in progress at 0.000000 s"},
    };
    for (const Case& c : cases) {
        DeviceAnswer answer = device.send(c.line);
        ASSERT_TRUE(answer.connected) << c.line.substr(0, 40);
        EXPECT_FALSE(answer.ok) << c.line.substr(0, 40);
        // The answer is cut to the length of the expected start. A shorter answer stays shorter
        // and so does not match.
        EXPECT_EQ(answer.text.substr(0, c.error.size()), c.error) << c.line.substr(0, 40);
    }

    // Another client that goes away in the middle of a line: what it sent never runs.
    int other = device.connect_client();
    ASSERT_GE(other, 0);
    // There is no newline, so this is not yet a command. Quit is chosen because the device would
    // be gone for the checks below if the fragment ran.
    std::string partial = "quit";
    // MSG_NOSIGNAL turns a closed connection into a failed send; without it SIGPIPE would kill the
    // whole test program.
    ASSERT_EQ(send(other, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    close(other);
    // And one that speaks between the first client's commands.
    int third = device.connect_client();
    ASSERT_GE(third, 0);
    std::string buffer;
    ASSERT_EQ(send(third, "lux 42\n", 7, MSG_NOSIGNAL), 7);
    // The answer is read before the connection closes, so the new level is certain to be set when
    // the first client asks for it.
    EXPECT_TRUE(DeviceSession::read_answer(third, &buffer).ok);
    close(third);

    // The first client reads the level the third one set: the value belongs to the device, not to
    // a connection. It also shows that none of the refused lux lines came after it or changed it.
    EXPECT_EQ(device.send("lux").text, "42");
    DeviceAnswer alive = device.send("run 0.1");
    EXPECT_TRUE(alive.ok) << alive.text;
    EXPECT_EQ(device.quit().exit_status, 0);
}

// Script lines and what is wrong with them.
TEST(Control, AScriptWithABadLineStopsTheDeviceBeforeItStarts) {
    struct Case {
        std::string script;
        std::string error;
    };
    // Line numbers count comments and blank lines: in the second script the bad command is the
    // third line, after "# light" and an empty one. The last script gives its length, 17, to keep
    // its zero byte: 8 bytes for the first line, then 5, the zero and 3 more.
    const Case cases[] = {
        {"0 lux 10\nsoon lux 3\n", "line 2: a line starts with its time in seconds (0 or more), not soon"},
        {"# light\n\n1 lux -1\n", "line 3: lux: -1 is out of range"},
        {"1 run 5\n", "line 1: run is for a control session, not for a script"},
        {"2\n", "line 1: a command follows the time"},
        {"3 lux 1\n2 lux 1\n", "line 2: 2 s is before the line above"},
        {"1 frobnicate\n", "line 1: unknown command frobnicate"},
        {std::string("0 lux 1\n1 lux\0 5\n", 17), "line 2: the line holds control bytes"},
    };
    for (const Case& c : cases) {
        std::string path = device_temp_path("bad.script");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the device opens it. Opening it also empties the script of the
        // previous case.
        std::ofstream(path) << c.script;
        DeviceRun run = device_run({"--time", "virtual", "--state", device_new_state_dir(), "--script", path});
        // Status 2 tells a script that was refused from a run that ended normally with 0. The
        // empty console below shows that the good lines before the bad one did not run either.
        EXPECT_EQ(run.exit_status, 2) << c.script;
        EXPECT_NE(run.closing.find(path + " " + c.error), std::string::npos) << run.closing;
        EXPECT_EQ(run.console, "") << "nothing ran";
    }
    // A script that cannot be read: the system's reason, once.
    DeviceRun missing = device_run(
        {"--time", "virtual", "--state", device_new_state_dir(), "--script", "/nonexistent-folder/script.txt"});
    EXPECT_EQ(missing.exit_status, 2);
    std::string reason = "/nonexistent-folder/script.txt: No such file or directory\n";
    EXPECT_NE(missing.closing.find(reason), std::string::npos) << missing.closing;
    // The first and the last match are at the same place, so the reason appears exactly once.
    EXPECT_EQ(missing.closing.find("No such file"), missing.closing.rfind("No such file")) << missing.closing;
}

// The scripted counterpart of the stepped session above: two runs from equal starting states must
// give the same console and the same picture.
TEST(Control, AScriptReplaysTheSameWayEveryTime) {
    // Used as the start of file names, not as a folder: "-SNAP.png", "-1.png" and "-2.png" are
    // appended to it.
    std::string dir = device_temp_path("replay");
    std::string script = device_temp_path("replay.script");
    std::ofstream(script) << "# a short scenario\n"
                             "0 time\n"
                             "0.1 lux 250\n"
                             "0.2 battery 40\n"
                             "0.2 snap back "
                          << dir
                          << "-SNAP.png\n"
                             "0.3 time\n"
                             "0.5 quit\n";
    auto replay = [&](const std::string& name) {
        // A state folder is requested for each replay, so that what the first run stores does not
        // become the starting point of the second.
        std::string state = device_booted_state_dir();
        // The switch at "off": no application animates, so the clock stands at each command's moment.
        DeviceRun run = device_run(
            {"--time", "virtual", "--state", state, "--control", "none", "--switch", "off", "--script", script});
        EXPECT_EQ(run.exit_status, 0) << run.closing;
        // The clock starts at 0 however long the host took to start the device (a busy machine).
        EXPECT_NE(run.closing.find("script line 2: ok 0.000000 s, tick 0\n"), std::string::npos) << run.closing;
        // The tick is left out of the comparison; only the simulated time of the command is fixed
        // here.
        EXPECT_NE(run.closing.find("script line 6: ok 0.300000 s, tick "), std::string::npos) << run.closing;
        EXPECT_NE(run.closing.find("stopped by the quit command"), std::string::npos) << run.closing;
        std::string png = device_read_file(dir + "-SNAP.png");
        // Moves the picture away, so the second replay cannot pass by reading the one the first
        // replay left.
        std::rename((dir + "-SNAP.png").c_str(), (dir + name).c_str());
        return std::make_pair(run.console, png);
    };
    auto first = replay("-1.png");
    auto second = replay("-2.png");
    // Two missing pictures would be equal, so the first must have content before the comparison
    // means anything.
    ASSERT_FALSE(first.second.empty());
    EXPECT_EQ(first.first, second.first);
    EXPECT_EQ(first.second, second.second);
}

}  // namespace

namespace {

using Shell = HostCommand;

Shell shell(const std::string& command) { return host_command(command); }

// Runs the command-line client against a live device and checks its exit status: 0 when the
// answers are ok, 1 when one of them is an error, 2 when no device runs on the given state folder.
TEST(Control, CtlPrintsTheAnswersAndFailsOnAnError) {
    DeviceSession device;
    std::string ctl = std::string(VANTREL_CTL) + " --state " + device.state_dir();
    struct Case {
        std::string command;
        int status;
        std::string output;  // the end of what it prints
    };
    // The order matters, because the rows share one device. The 7 set by the first row is read
    // back in the third and again in the fourth, and the time is still 0 until the run of 0.2. In
    // the piped rows the blank line gets no answer, and a refused line does not stop the ones
    // after it, yet the status is 1. The doubled backslashes leave the newlines to printf.
    const Case cases[] = {
        {ctl + " lux 7", 0, "ok\n"},
        {ctl + " lux -1", 1, "error: lux: -1 is out of range (0 to 100000)\n"},
        {"printf 'lux\\n\\ntime\\n' | " + ctl, 0, "ok 7\nok 0.000000 s, tick 0\n"},
        {"printf 'lux 1 2\\nlux\\n' | " + ctl, 1, "error: too many arguments (usage: lux [N])\nok 7\n"},
        {ctl + " run 0.2", 0, "ok 0.200000 s\n"},
        {ctl + " console 1", 0, "\nok 1 lines\n"},
        {std::string(VANTREL_CTL) + " --state " + device_new_state_dir() + " time", 2, ""},
    };
    for (const Case& c : cases) {
        Shell result = shell(c.command);
        EXPECT_EQ(result.status, c.status) << c.command << "\n" << result.output;
        // Only the end is compared, so "console 1" may print its line first. For the row with the
        // empty text this holds for whatever is printed, and the status alone decides.
        EXPECT_TRUE(result.output.ends_with(c.output)) << c.command << "\n" << result.output;
    }
    EXPECT_EQ(device.quit().exit_status, 0);
}

TEST(Control, InVirtualTimeAnIdleDeviceWaitsForCommands) {
    DeviceSession device({.arguments = {"--time", "virtual"}});
    DeviceAnswer ran = device.send("run 30");
    EXPECT_TRUE(ran.ok) << ran.text;
    // Only a lower bound: the answer must show that the 30 seconds passed, while the clock may
    // have gone a little further by the time this command is taken.
    EXPECT_GE(std::stod(device.send("time").text), 30.0);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace

// ---- the shell rows ----

namespace {

// Sends a command without reading its answer, which lets a test leave a long run in progress and
// talk to the device through another connection. A send that takes only part of the line counts as
// a failure.
bool write_line(int fd, const std::string& line) {
    std::string bytes = line + "\n";
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// stod stops at the first character that is not part of the number, so "0.200000 s" gives 0.2. An
// error gives -1, below any simulated time: it fails a "greater than" check but passes a "less
// than" one, so callers with only an upper bound check ok as well.
double seconds_of(const DeviceAnswer& answer) { return answer.ok ? std::stod(answer.text) : -1; }

TEST(Control, AShellRowRunsACommandOfTheDevicesCommandLine) {
    DeviceSession device;
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    DeviceAnswer usage = device.send("shell loader");
    EXPECT_TRUE(usage.ok) << usage.text;
    // The usage text is compared line by line, tabs included, and without the prompt or the echoed
    // command.
    const std::vector<std::string> expected = {
        "Usage:", "loader <cmd> <args>", "Cmd list:", "\topen <Application Name:string>\t - Open application by name",
        "\tkill\t - Kill the current application"};
    EXPECT_EQ(usage.lines, expected);
    DeviceAnswer unknown = device.send("shell frobnicate now");
    // The row succeeds because the shell ran the line and came back to its prompt. The shell's
    // complaint is part of the output, not an error of the control socket.
    EXPECT_TRUE(unknown.ok) << unknown.text;
    EXPECT_EQ(unknown.lines, std::vector<std::string>{"could not find command `frobnicate`, try `help`"})
        << "colour codes are removed";
    EXPECT_EQ(device.send("shell-for 0 log").text, "shell-for: 0 is out of range (0.001 to 86400)");
    EXPECT_EQ(device.send("shell").text, "missing argument (usage: shell LINE)");

    // A continuous command runs for its seconds and ends with Ctrl-C; meanwhile the rows that only look
    // are answered from another client at once.
    double before = seconds_of(device.send("time"));
    // Two connections are needed: the first gets its answer only when the 20 seconds are over, so
    // the second has to do the asking meanwhile.
    int streaming = device.connect_client(), looking = device.connect_client();
    ASSERT_GE(streaming, 0);
    ASSERT_GE(looking, 0);
    ASSERT_TRUE(write_line(streaming, "shell-for 20 log debug"));
    // The buffer goes with the looking connection and is passed to each of its reads; the
    // streaming connection gets one of its own, so bytes of the two never mix.
    std::string buffer, picture = device_temp_path("during_shell.png");
    // The other client's rows arrive once the shell runs: "time" says so by moving on.
    double during = before;
    // The loop ends as soon as the time differs from before, or after 200 tries. An error answer
    // gives -1 and also ends it, and the check below then fails.
    for (int i = 0; i < 200 && during == before; i++) {
        ASSERT_TRUE(write_line(looking, "time"));
        during = seconds_of(DeviceSession::read_answer(looking, &buffer));
    }
    EXPECT_GT(during, before);
    // A time short of the full 20 seconds proves that the answer did not wait for the shell row to
    // finish.
    EXPECT_LT(during, before + 20) << "answered while the shell ran";
    ASSERT_TRUE(write_line(looking, "snap back " + picture));
    EXPECT_TRUE(DeviceSession::read_answer(looking, &buffer).ok);
    EXPECT_EQ(device_read_file(picture).substr(0, 4), "\x89PNG");
    std::string streamed;
    // The answer is complete only after the command has been ended. Its log output is not
    // compared, since only the status and the empty text matter here.
    DeviceAnswer logged = DeviceSession::read_answer(streaming, &streamed);
    EXPECT_TRUE(logged.ok) << logged.text;
    EXPECT_EQ(logged.text, "");
    close(streaming);
    close(looking);
    double after = seconds_of(device.send("time"));
    // The two bounds enclose the run: at least the 20 seconds asked for, and less than 2 more for
    // the Ctrl-C and the return of the prompt.
    EXPECT_GE(after, before + 20);
    EXPECT_LT(after, before + 22) << "the prompt came back soon after Ctrl-C";
    EXPECT_EQ(device.quit().exit_status, 0);
}

// The chunked read takes any byte as its "Ready?" answer, Ctrl-C included, so it outlives the row's
// Ctrl-C: the next row ends that session as a dropped port-23 client's and runs in a new one.
TEST(Control, AShellRowAfterACommandThatOutlivedCtrlCRunsInAFreshSession) {
    DeviceSession device;
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    DeviceAnswer stuck = device.send("shell storage read_chunks /ext/audio/test.snd 7");
    EXPECT_FALSE(stuck.ok);
    EXPECT_EQ(stuck.text, "shell: the command did not end after Ctrl-C; the next shell row ends its session");

    // This is the row that replaces the stuck session. It succeeds only if it reaches a fresh
    // prompt and not the chunked read, which would take its characters as an answer.
    DeviceAnswer uptime = device.send("shell uptime");
    ASSERT_TRUE(uptime.ok) << uptime.text;
    // Must stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(uptime.lines.size(), 1u);
    EXPECT_EQ(uptime.lines[0].rfind("Uptime: ", 0), 0u) << uptime.lines[0];

    DeviceAnswer top = device.send("shell top 0");
    ASSERT_TRUE(top.ok) << top.text;
    // Counts the lines of the thread list that hold each name; a comparison adds 1 or 0. The
    // spaces around the names keep longer names that contain them out of the count. A second
    // CliShell would be the old session still alive.
    int shells = 0, reads = 0;
    for (const std::string& line : top.lines) {
        shells += line.find(" CliShell ") != std::string::npos;
        reads += line.find(" storage ") != std::string::npos;
    }
    EXPECT_EQ(shells, 1) << "only the row's own session";
    EXPECT_EQ(reads, 0) << "the chunked read has ended";
    EXPECT_EQ(device.quit().exit_status, 0);
}

}  // namespace

// ---- flows of the control socket ----

namespace {

// Sends a block of any length by going on after what each send accepted, where write_line expects
// one send to take everything. An error or a send of 0 bytes ends it with false.
bool write_all(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Checks that no line is lost, repeated or answered out of turn when a client does not wait for
// answers.
TEST(Control, LinesWrittenAheadAreAllAnsweredInOrder) {
    DeviceSession device;
    for (int lines : {400, 2000, 10000}) {
        int fd = device.connect_client();
        ASSERT_GE(fd, 0);
        std::string ahead;
        // Pairs of a set and a read make the order visible. With 400 lines i goes from 0 to 199,
        // so a lost or swapped answer shows up as the wrong number. The largest value, 4999, stays
        // within what lux accepts.
        for (int i = 0; i < lines / 2; i++) ahead += "lux " + std::to_string(i) + "\nlux\n";
        ASSERT_TRUE(write_all(fd, ahead)) << lines << " lines";  // every line before the first answer is read
        // Starts empty for each connection; bytes left from the one before would shift the
        // answers.
        std::string buffer;
        for (int i = 0; i < lines / 2; i++) {
            DeviceAnswer set = DeviceSession::read_answer(fd, &buffer);
            DeviceAnswer read = DeviceSession::read_answer(fd, &buffer);
            ASSERT_TRUE(set.ok && read.ok) << lines << " lines, pair " << i << ": " << set.text << " / " << read.text;
            ASSERT_EQ(read.text, std::to_string(i)) << lines << " lines";
        }
        close(fd);
    }
    EXPECT_EQ(device.quit().exit_status, 0);
}

// Waits (through the rows answered at once) until simulated time has passed after.
double time_after(DeviceSession& device, double after) {
    // Starts at the limit so that the loop runs at least once. After 10000 tries it gives up and
    // returns a time that is not past the limit, which is why callers compare the result again.
    double now = after;
    for (int i = 0; i < 10000 && now <= after; i++) now = seconds_of(device.send("time"));
    return now;
}

// Ends a run of 1000000 simulated seconds in three ways, from outside its own connection or by
// closing it. The run is far too long to finish by itself during the test.
TEST(Control, StopAHangUpAndQuitEndALongRunOfAnotherClient) {
    DeviceSession device;
    int runner = device.connect_client();
    ASSERT_GE(runner, 0);
    std::string buffer;

    ASSERT_TRUE(write_line(runner, "run 1000000"));
    // The stop must not arrive before the run has begun, as it would be refused with "no run in
    // progress". A moving clock proves that the run is under way.
    EXPECT_GT(time_after(device, 0), 0) << "the run goes on";
    DeviceAnswer stopped = device.send("stop");
    ASSERT_TRUE(stopped.ok) << stopped.text;
    DeviceAnswer ran = DeviceSession::read_answer(runner, &buffer);
    EXPECT_TRUE(ran.ok) << ran.text;
    // Both answers carry the same time, so the clock did not move on between the stop and the end
    // of the run.
    EXPECT_EQ(ran.text, stopped.text) << "the run answers with the time it reached";
    EXPECT_LT(seconds_of(ran), 1000000);

    // The client that asked for a run hangs up: the run ends, so the next run (which waits for
    // stepped time's pause) is answered.
    ASSERT_TRUE(write_line(runner, "run 1000000"));
    // The clock has stood at this time since the stop, so a later time can only come from the new
    // run.
    double before = seconds_of(stopped);
    EXPECT_GT(time_after(device, before), before);
    close(runner);
    DeviceAnswer next = device.send("run 0.5");
    EXPECT_TRUE(next.ok) << next.text;
    // A time below 1000000 shows that the abandoned run was cut short and not played to its end
    // first.
    EXPECT_LT(seconds_of(next), 1000000);

    int last = device.connect_client();
    ASSERT_GE(last, 0);
    ASSERT_TRUE(write_line(last, "run 1000000"));
    before = seconds_of(device.send("time"));
    EXPECT_GT(time_after(device, before), before);
    // Quits while the other client's run is unanswered. Its connection stays open until the device
    // has ended, so it is the quit and not a hang-up that ends the run.
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_NE(end.closing.find("stopped by the quit command"), std::string::npos) << end.closing;
    close(last);
}

// The same connection has a run in progress and sends the command that ends it, so the device must
// read on while it still owes an answer.
TEST(Control, StopAndQuitOnTheRunsOwnConnectionAreTakenAtOnce) {
    DeviceSession device;
    int runner = device.connect_client();
    ASSERT_GE(runner, 0);
    std::string buffer;

    ASSERT_TRUE(write_line(runner, "run 1000000"));
    EXPECT_GT(time_after(device, 0), 0) << "the run goes on";
    ASSERT_TRUE(write_line(runner, "stop"));
    // The answers come in the order of the commands: first the run, which the stop has ended, then
    // the stop itself.
    DeviceAnswer ran = DeviceSession::read_answer(runner, &buffer);
    DeviceAnswer stopped = DeviceSession::read_answer(runner, &buffer);
    ASSERT_TRUE(ran.ok && stopped.ok) << ran.text << " / " << stopped.text;
    EXPECT_EQ(ran.text, stopped.text) << "the run answers first, with the time the stop reached";
    EXPECT_LT(seconds_of(ran), 1000000);

    // Lines after the stop keep their turn; a stop behind other lines waits its turn too.
    ASSERT_TRUE(write_line(runner, "lux 5"));
    ASSERT_TRUE(write_line(runner, "lux"));
    EXPECT_TRUE(DeviceSession::read_answer(runner, &buffer).ok);
    EXPECT_EQ(DeviceSession::read_answer(runner, &buffer).text, "5");

    ASSERT_TRUE(write_line(runner, "run 1000000"));
    double before = seconds_of(stopped);
    EXPECT_GT(time_after(device, before), before);
    ASSERT_TRUE(write_line(runner, "quit"));
    EXPECT_TRUE(DeviceSession::read_answer(runner, &buffer).ok) << "the quit answers";
    // The quit was already sent on the other connection, so this only waits for the device to end
    // and does not send another.
    DeviceRun end = device.wait();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_NE(end.closing.find("stopped by the quit command"), std::string::npos) << end.closing;
    close(runner);
}

// Shows that run-until also searches lines already printed, starting from this client's previous
// answer, so that a line is not missed because another client moved the time on.
TEST(Control, RunUntilFindsALinePrintedSinceThePreviousAnswer) {
    DeviceSession device;
    // This answer marks the point from which the later search starts; the device has not booted
    // yet, so the line comes after it.
    ASSERT_TRUE(device.send("time").ok);
    // Another client lets the device start; the line comes after this client's last answer.
    int other = device.connect_client();
    ASSERT_GE(other, 0);
    std::string buffer;
    ASSERT_TRUE(write_line(other, "run-until 60 Startup complete"));
    ASSERT_TRUE(DeviceSession::read_answer(other, &buffer).ok);
    close(other);
    // With 0 seconds no time may pass, so the line can only be found among those already printed.
    DeviceAnswer found = device.send("run-until 0 Startup complete");
    EXPECT_TRUE(found.ok) << found.text;
    EXPECT_NE(found.text.find("[I][Vantrel] Startup complete"), std::string::npos) << found.text;
    // The answer above moved the starting point past the line, and nothing has been printed since,
    // so the same search must fail.
    DeviceAnswer again = device.send("run-until 0 Startup complete");
    EXPECT_FALSE(again.ok) << "a line is found once: " << again.text;
    EXPECT_EQ(device.quit().exit_status, 0);
}

}  // namespace
