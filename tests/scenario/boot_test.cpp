// The firmware boots through its start-up sequence and ends the way the user asked.
#include "device_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

// The index of the first line at or after `from` that matches, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& pattern, int from) {
    std::regex re(pattern);
    for (int i = from; i < static_cast<int>(lines.size()); i++) {
        if (std::regex_search(lines[i], re)) return i;
    }
    return -1;
}

// A log line at Info: "[I][Tag] ", the colour reset, then the message.
std::string info(const std::string& tag, const std::string& message) {
    return "\\[I\\]\\[" + tag + "\\] \\x1b\\[0m" + message;
}

TEST(Boot, NormalBootPrintsTheStartUpLinesInOrder) {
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
        at = found + 1;
    }
    EXPECT_NE(run.closing.find("ran for 2 simulated seconds"), std::string::npos) << run.closing;
}

std::string file_head(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    return in ? head : std::string();
}

TEST(Boot, SavesTheDisplayAndTheAudioWhenItStops) {
    std::string dir = device_new_state_dir();
    std::string png = dir + ".png", wav = dir + ".wav";
    DeviceRun run = device_run(
        {"--time", "virtual", "--run-for", "1", "--state", dir, "--save-oled", png, "--save-audio", wav});
    ASSERT_EQ(run.exit_status, 0) << run.closing;
    EXPECT_EQ(file_head(png, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(file_head(wav, 4), "RIFF");
}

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
    DeviceRun help = device_run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.console.find("--state DIR"), std::string::npos);
}

}  // namespace
