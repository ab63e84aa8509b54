// "display" and "audio" on the whole device, through the control socket's shell rows: an image on the
// back display while the command runs, the brightness it sets on the front display, and a bundle
// sound on the speaker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "device_session.h"
#include "png_file.h"

namespace {

const std::string kImage = "/ext/shared/images/error_back_11x11.image";
const std::string kSound = "/ext/shared/sounds/volume_change.snd";

bool write_line(int fd, const std::string& line) {
    std::string bytes = line + "\n";
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The back display's exact levels (`snap back raw`: the 12,800 bytes after the PGM's header).
std::string back_levels(DeviceSession& device) {
    static int n = 0;
    std::string path = device_temp_path("back-" + std::to_string(++n) + ".pgm");
    if (!device.send("snap back raw " + path).ok) return "";
    std::string bytes = device_read_file(path);
    return bytes.size() >= 160 * 80 ? bytes.substr(bytes.size() - 160 * 80) : "";
}

// The pixels of the image's 11 x 11 square at the top left that differ between two pictures.
int square_differs(const std::string& a, const std::string& b) {
    int n = 0;
    for (int y = 0; y < 11; y++)
        for (int x = 0; x < 11; x++) n += a[static_cast<size_t>(y * 160 + x)] != b[static_cast<size_t>(y * 160 + x)];
    return n;
}

TEST(DisplayShell, ShowPutsTheImageOnTheBackWhileItRunsAndCtrlCRemovesIt) {
    DeviceSession device;
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    const std::string before = back_levels(device);
    ASSERT_EQ(before.size(), 160u * 80u);

    int showing = device.connect_client();
    ASSERT_GE(showing, 0);
    ASSERT_TRUE(write_line(showing, "shell-for 10 display show back " + kImage));
    // The other client's snaps are answered at once while the command holds its shell.
    std::string during;
    for (int i = 0; i < 2000 && (during.empty() || square_differs(before, during) == 0); i++)
        during = back_levels(device);
    EXPECT_GT(square_differs(before, during), 0) << "the image never showed on the back";
    EXPECT_EQ(before.substr(11 * 160), during.substr(11 * 160)) << "nothing but the image's rows changed";
    std::string buffer;
    DeviceAnswer shown = DeviceSession::read_answer(showing, &buffer);
    EXPECT_TRUE(shown.ok) << shown.text;
    EXPECT_TRUE(shown.lines.empty()) << shown.lines.front();
    close(showing);

    ASSERT_TRUE(device.send("run 0.5").ok);
    EXPECT_EQ(square_differs(before, back_levels(device)), 0) << "Ctrl-C removed the image";

    DeviceAnswer missing = device.send("shell display show back /ext/nothing.image");
    EXPECT_EQ(missing.lines, std::vector<std::string>{"Error! File not found '/ext/nothing.image'"});
    EXPECT_EQ(device.quit().exit_status, 0);
}

// The brightest channel of `snap front`: the picture moves on between snaps (the Start menu's
// animation), but its brightest pixels stay at the panel's full level.
int front_light(DeviceSession& device) {
    static int n = 0;
    std::string path = device_temp_path("front-" + std::to_string(++n) + ".png");
    EXPECT_TRUE(device.send("snap front " + path).ok);
    uint32_t w = 0, h = 0;
    int brightest = 0;
    for (uint8_t v : png_file_read(path, PNG_FORMAT_RGB, &w, &h)) brightest = std::max<int>(brightest, v);
    return brightest;
}

TEST(DisplayShell, BrightnessDimsTheFrontAndAPercentAbove100IsFull) {
    DeviceSession device;
    ASSERT_TRUE(device.send("lux 10000").ok);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    auto set = [&](const std::string& value) {
        DeviceAnswer answer = device.send("shell display brightness " + value);
        EXPECT_TRUE(answer.ok && answer.lines.empty()) << value << ": " << answer.text;
        EXPECT_TRUE(device.send("run 3").ok);
        return front_light(device);
    };
    const int full = set("100");
    const int dim = set("10");
    const int above = set("300");
    ASSERT_GT(full, 0);
    EXPECT_LT(dim * 4, full * 3) << "brightness 10 dims the front";
    // 44 (300 as a byte) would give the matrix about a third of its full brightness.
    EXPECT_EQ(above, full) << "300 is 100, not 300 mod 256 (44)";
    EXPECT_EQ(device.quit().exit_status, 0);
}

// The WAV's 16-bit samples (after its 44-byte header).
std::vector<int16_t> wav_samples(const std::string& path) {
    std::string bytes = device_read_file(path);
    std::vector<int16_t> samples;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<int16_t>(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
    return samples;
}

TEST(AudioShell, StartPlaysABundleSoundOnTheSpeaker) {
    DeviceSession device;
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 1").ok);
    DeviceAnswer started = device.send("time");
    ASSERT_TRUE(started.ok);
    double at = std::stod(started.text);
    DeviceAnswer play = device.send("shell audio start " + kSound);
    EXPECT_TRUE(play.ok && play.lines.empty()) << play.text;
    ASSERT_TRUE(device.send("run 2").ok);
    std::string wav = device_temp_path("played.wav");
    ASSERT_TRUE(device.send("audio save " + wav).ok);

    // The sound's start, after the command: its samples follow in the WAV.
    std::istringstream starts(device_read_file(wav + ".txt"));
    std::string line;
    double began = -1;
    size_t first = 0;
    while (std::getline(starts, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        double t;
        size_t sample;
        if (fields >> t >> sample && t >= at) {
            began = t;
            first = sample;
            break;
        }
    }
    ASSERT_GE(began, at) << device_read_file(wav + ".txt");
    std::vector<int16_t> samples = wav_samples(wav);
    // volume_change.snd: 5,292 bytes, 2,646 samples (mono in the file; the speaker model records what
    // the amplifier got). Its samples are not silence.
    ASSERT_GT(samples.size(), first + 2000);
    int loud = 0;
    for (size_t i = first; i < first + 2000; i++) loud += std::abs(samples[i]) > 100;
    EXPECT_GT(loud, 500) << "the sound's samples are in the WAV from its start";

    DeviceAnswer missing = device.send("shell audio start /ext/nothing.snd");
    EXPECT_EQ(missing.lines, std::vector<std::string>{"File /ext/nothing.snd does not exist"});
    EXPECT_EQ(device.quit().exit_status, 0);
}

}  // namespace
