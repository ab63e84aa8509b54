// The firmware boots through its start-up sequence and ends the way the user asked.
#include "device_run.h"
#include "device_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

// The index of the first line at or after `from` that matches, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& pattern, int from) {
    // The pattern may match anywhere in a line, so callers that care add ^ or $ themselves. A
    // start beyond the last line also gives -1.
    std::regex re(pattern);
    for (int i = from; i < static_cast<int>(lines.size()); i++) {
        if (std::regex_search(lines[i], re)) return i;
    }
    return -1;
}

// A log line at Info: "[I][Tag] ", the colour reset, then the message.
std::string info(const std::string& tag, const std::string& message) {
    // The result is a regular expression, so the brackets of the log format are escaped. Tag and
    // message go in as they are, which lets callers pass patterns such as \d+ but means they must
    // escape special characters they want taken literally.
    return "\\[I\\]\\[" + tag + "\\] \\x1b\\[0m" + message;
}

TEST(Boot, NormalBootPrintsTheStartUpLinesInOrder) {
    // A new state folder keeps what earlier runs stored from affecting this boot.
    DeviceRun run = device_run({"--time", "virtual", "--run-for", "2", "--state", device_new_state_dir()});
    ASSERT_EQ(run.exit_status, 0) << run.console << run.closing;
    std::vector<std::string> lines = device_lines(run.console);
    const std::string expected[] = {
        info("Vantrel", "$"),  // the version block starts on the log line itself
        R"(^\tFirmware version:\tr\d+$)",
        R"(^\tBuild date:\t\t\d{4}-\d\d-\d\d$)",
        R"(^\tGit Commit:\t\t[0-9a-f]{8} \(0\)( \(dirty\))?$)",
        R"(^\tGit Branch:\t\t)",
        info("Vantrel", "Boot mode 0$"),
        info("SvcStartup", R"(Starting \d+ services$)"),
        info("SvcStartup", R"(Running \d+ startup hooks$)"),
        info("Vantrel", "Startup complete$"),
    };
    int at = 0;
    for (const std::string& pattern : expected) {
        int found = find_line(lines, pattern, at);
        ASSERT_GE(found, 0) << "missing, in order: " << pattern << "\n" << run.console;
        // The next search starts after the line just found: a match at index 4 makes it start at
        // 5. Other lines may come between two expected ones, but one line cannot satisfy two
        // patterns, and a line out of order counts as missing.
        at = found + 1;
    }
    EXPECT_NE(run.closing.find("ran for 2 simulated seconds"), std::string::npos) << run.closing;
}

// Gives exactly n bytes or an empty string: reading past the end sets the stream's fail state, so
// a missing file and one that is too short look the same. Callers use this to check a file's
// length as well as its content.
std::string file_head(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    return in ? head : std::string();
}

TEST(Boot, SavesTheDisplayAndTheAudioWhenItStops) {
    std::string dir = device_new_state_dir();
    // The outputs go beside the state folder, not in it, and take its name so that they stay apart
    // from those of other runs.
    std::string png = dir + ".png", wav = dir + ".wav";
    DeviceRun run =
        device_run({"--time", "virtual", "--run-for", "1", "--state", dir, "--save-oled", png, "--save-audio", wav});
    ASSERT_EQ(run.exit_status, 0) << run.closing;
    EXPECT_EQ(file_head(png, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(file_head(wav, 4), "RIFF");
}

// The front display as it stands, as a PNG and as the raw channel words: dark, once the switch at "off"
// has played its turn-off animation to its dark end.
TEST(Boot, SavesTheFrontDisplayWhenItStops) {
    std::string dir = device_booted_state_dir();
    std::string png = dir + "-front.png", raw = dir + "-front.raw";
    DeviceRun run = device_run({"--time", "virtual", "--run-for", "2", "--state", dir, "--switch", "off",
                                "--save-front", png, "--save-front-raw", raw});
    ASSERT_EQ(run.exit_status, 0) << run.closing;
    EXPECT_EQ(file_head(png, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // 72 x 16 x 3 x 2 is 6912 bytes. A missing or short file would give an empty string, so this
    // also proves that the file was written in full.
    EXPECT_EQ(file_head(raw, 72 * 16 * 3 * 2), std::string(72 * 16 * 3 * 2, '\0'));
    // Asking for 6913 bytes must fail, which rules out anything after the last word.
    EXPECT_EQ(file_head(raw, 72 * 16 * 3 * 2 + 1), "");  // exactly the channel words
}

// Each bad option must end with status 2 and name its mistake in the closing text. The texts are
// matched as parts, so an entry may give just the start of a message.
TEST(Boot, OptionsAreChecked) {
    struct Case {
        std::vector<std::string> arguments;
        int exit_status;
        const char* closing;
    };
    const Case cases[] = {
        {{"--time", "sometimes"}, 2, "--time takes real, virtual or stepped"},
        {{"--time", "stepped", "--control", "none"}, 2, "--time stepped needs the control socket"},
        {{"--run-for", "-1"}, 2, "--run-for takes a positive number"},
        // What would end the run at once and report a full one.
        {{"--run-for", "inf"}, 2, "--run-for takes a positive number of seconds up to 18446744073, not inf"},
        {{"--run-for", "1e30"}, 2, "--run-for takes a positive number of seconds up to 18446744073, not 1e30"},
        {{"--run-for", "nan"}, 2, "--run-for takes a positive number"},
        {{"--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"--card", "floppy"}, 2, "--card takes emmc or sd"},
        {{"--card-size", "0"}, 2, "--card-size takes a size in MiB"},
        {{"--card-fs", "ntfs"}, 2, "--card-fs takes fat32 or exfat"},
    };
    for (const Case& c : cases) {
        DeviceRun run = device_run(c.arguments);
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_NE(run.closing.find(c.closing), std::string::npos) << run.closing;
    }
    // Help is not an error: it ends with 0, and its text is looked for on the console, not in the
    // closing text.
    DeviceRun help = device_run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.console.find("--state DIR"), std::string::npos);
}

// Counts the lines that hold the part, not its occurrences: a line that has it twice adds 1.
size_t count_lines(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : device_lines(text)) n += line.find(part) != std::string::npos;
    return n;
}

TEST(Boot, AStateFolderThatCannotServeIsRefusedWithOneLine) {
    std::string file = device_new_state_dir();
    // The path is used for a plain file here, and creating that file does not create the folders
    // above it.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << "not a folder";
    struct Case {
        std::string state;
        std::string closing;
    };
    // The first path is itself a file, and the second leads through one. Both must give the same
    // reason, each with its own path.
    std::vector<Case> cases = {
        {file, "vantrel-device: cannot use the state folder " + file + ": " + file + ": Not a directory"},
        {file + "/below",
         "vantrel-device: cannot use the state folder " + file + "/below: " + file + "/below: Not a directory"},
    };
    struct stat st;
    // Whether /sys refuses writing depends on the machine and the user, so the permission case
    // joins the list only where it applies.
    if (stat("/sys", &st) == 0 && access("/sys", W_OK) != 0) {
        cases.push_back({"/sys", "vantrel-device: cannot use the state folder /sys: /sys/lock: Permission denied"});
    }
    for (const Case& c : cases) {
        DeviceRun run = device_run({"--time", "virtual", "--run-for", "1", "--state", c.state});
        EXPECT_EQ(run.exit_status, 2) << c.state;
        EXPECT_NE(run.closing.find(c.closing), std::string::npos) << run.closing;
        // Finding the text is not enough: a second line with the program's prefix would mean that
        // the refusal was reported twice.
        EXPECT_EQ(count_lines(run.closing, "vantrel-device:"), 1u) << run.closing;
    }
}

TEST(Boot, ASecondDeviceOnTheSameStateFolderIsRefused) {
    std::string dir = device_new_state_dir();
    // This run leaves the lock file behind. The open below has no O_CREAT and would fail without
    // it.
    ASSERT_EQ(device_run({"--time", "virtual", "--run-for", "0.1", "--state", dir}).exit_status, 0);
    // The test holds the folder as a running device does.
    int fd = open((dir + "/lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes this fail at once, rather than hang the test, if something else still holds
    // the lock.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    std::string pid = std::to_string(getpid()) + "\n";
    // The file is emptied first because a shorter number would leave the tail of a longer one:
    // "678" and a newline written over "12345" and a newline leaves a stray 5 on a second line.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
    DeviceRun second = device_run({"--time", "virtual", "--run-for", "0.1", "--state", dir});
    // Closing the descriptor gives up the lock, which the last run of this test needs. The refused
    // run has already ended by now.
    close(fd);
    EXPECT_EQ(second.exit_status, 2);
    EXPECT_NE(second.closing.find("state folder in use (pid " + std::to_string(getpid()) + ")"), std::string::npos)
        << second.closing;
    // The refusal has to come before the firmware prints anything.
    EXPECT_EQ(second.console, "");
    // Once it is free again, the device starts.
    EXPECT_EQ(device_run({"--time", "virtual", "--run-for", "0.1", "--state", dir}).exit_status, 0);
}

TEST(Boot, CardOptionsOfAnExistingDeviceAreIgnoredAloud) {
    std::string dir = device_new_state_dir();
    DeviceRun first = device_run({"--time", "virtual", "--run-for", "0.1", "--state", dir, "--card", "sd"});
    ASSERT_EQ(first.exit_status, 0) << first.closing;
    // On a new folder --card is obeyed, so the word must not appear yet.
    EXPECT_EQ(first.closing.find("ignored"), std::string::npos) << first.closing;
    uintmax_t size = std::filesystem::file_size(dir + "/card.img");
    // Asks for another kind, size and file system, so each of the three options has something to
    // ignore. The run itself must still succeed.
    DeviceRun again = device_run({"--time", "virtual", "--run-for", "0.1", "--state", dir, "--card", "emmc",
                                  "--card-size", "512", "--card-fs", "exfat"});
    ASSERT_EQ(again.exit_status, 0) << again.closing;
    EXPECT_NE(again.closing.find("--card ignored: this device already has its memory card (sd)"), std::string::npos)
        << again.closing;
    EXPECT_NE(again.closing.find("--card-size ignored"), std::string::npos) << again.closing;
    // The first run gave no --card-fs, so fat32 here is the default it was made with.
    EXPECT_NE(again.closing.find("--card-fs ignored: this device already has its memory card image (fat32)"),
              std::string::npos)
        << again.closing;
    // An unchanged size shows that the image was not made again at 512 MiB.
    EXPECT_EQ(std::filesystem::file_size(dir + "/card.img"), size);
}

TEST(Boot, AnOutputThatCannotBeSavedEndsWithItsOwnStatus) {
    std::string dir = device_new_state_dir();
    // The runs share one state folder, which works because each has ended before the next starts.
    // The output's parent folders do not exist, so opening it must fail.
    for (const char* option : {"--save-oled", "--save-front", "--save-front-raw", "--save-audio"}) {
        DeviceRun run =
            device_run({"--time", "virtual", "--run-for", "0.1", "--state", dir, option, dir + "/no/such/folder/out"});
        // Status 3 keeps a failed save apart from the 2 of a refused option or state folder.
        EXPECT_EQ(run.exit_status, 3) << option;
        EXPECT_NE(run.closing.find("cannot write " + dir + "/no/such/folder/out"), std::string::npos) << run.closing;
    }
}

// The IP stack's start-up hook runs among the others; its thread and timers then live through a minute
// of the device's life.
TEST(Boot, RunsAMinuteWithTheIpStackUp) {
    DeviceRun run = device_run({"--time", "virtual", "--run-for", "60", "--state", device_new_state_dir()});
    ASSERT_EQ(run.exit_status, 0) << run.console << run.closing;
    // Looked for separately from the exit status, so a crash report on the console fails the test
    // even if the run ends with 0.
    EXPECT_EQ(run.console.find("[CRASH]"), std::string::npos) << run.console;
    EXPECT_NE(run.console.find("Startup complete"), std::string::npos) << run.console;
    EXPECT_NE(run.closing.find("ran for 60 simulated seconds"), std::string::npos) << run.closing;
}

}  // namespace
