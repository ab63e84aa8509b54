// The input, light-sensor and sound test applications on the whole device in stepped time, through
// the control socket: the keys, the switch and the light as a person gives them, the back display read
// as texts, the speaker through "audio save", the card's sound folders changed with mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A device started in a switch position with its application running ("nolt": the timer), then the
// named application opened through the desktop.
struct AppDevice {
    DeviceSession device;
    ScreenFont font = screen_font("nolt_regular_9");
    std::string before_amp;  // the amplifier before the application started

    // name as the loader command takes it (quoted when it has spaces), shown as the loader logs it.
    AppDevice(const std::string& name, const std::string& state_dir = "", const std::string& position = "nolt",
              const std::string& first = "Nolt")
        : device(DeviceSessionOptions{.state_dir = state_dir, .arguments = {"--switch", position}}) {
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(device.send("run-until 10 Starting " + first).ok);
        EXPECT_TRUE(device.send("run 2").ok);
        before_amp = device.send("audio amp").text;
        EXPECT_TRUE(device.send("shell loader open \"" + name + "\"").ok);
        EXPECT_TRUE(device.send("run-until 5 Starting " + name).ok);
        EXPECT_TRUE(device.send("run 1").ok);
    }

    void send(const std::string& command, double seconds = 0.3) {
        EXPECT_TRUE(device.send(command).ok) << command;
        EXPECT_TRUE(device.send("run " + std::to_string(seconds)).ok);
    }

    Screen back() { return screen_read(device_snap_file(device, "back")); }
    Screen front() { return screen_read(device_snap_file(device, "front")); }
};

// ---- input test ----

TEST(InputTest, CountsKeysAndTheEncoderAndBackClearsThem) {
    AppDevice d("Input Test");
    const Screen front = d.front();
    EXPECT_TRUE(screen_shows(front, screen_font("nolt_regular_5"), "Look at back"));
    EXPECT_TRUE(screen_shows(front, screen_font("nolt_regular_5"), "display"));
    Screen back = d.back();
    EXPECT_TRUE(screen_shows(back, d.font, "Input Test"));
    EXPECT_TRUE(screen_shows(back, d.font, "Hold 'Back' to exit"));
    EXPECT_TRUE(screen_shows(back, d.font, "Switch: --"));
    for (int i = 0; i < 3; i++) d.send("click ok");
    d.send("encoder -1");  // one step a record
    d.send("encoder -1");
    back = d.back();
    EXPECT_TRUE(screen_shows(back, d.font, "OK: 3   Start: 0"));
    EXPECT_TRUE(screen_shows(back, d.font, "Encoder: -2"));

    // The switch is shown, and the test keeps running.
    d.send("switch apps", 1);
    back = d.back();
    EXPECT_TRUE(screen_shows(back, d.font, "Switch: InputKeyApps"));
    EXPECT_TRUE(screen_shows(back, d.font, "OK: 3   Start: 0"));

    d.send("click back");
    back = d.back();
    EXPECT_TRUE(screen_shows(back, d.font, "OK: 0   Start: 0"));
    EXPECT_TRUE(screen_shows(back, d.font, "Encoder: 0"));
    EXPECT_TRUE(screen_shows(back, d.font, "Switch: --"));
    const DeviceRun end = d.device.quit();
    const size_t started = end.console.find("Starting Input Test");
    ASSERT_NE(started, std::string::npos);
    EXPECT_FALSE(has(end.console.substr(started), "Application stopped")) << end.console.substr(started);
}

// The switch moved while the test ran: at its end the desktop starts the application of the switch as
// it stands now, not the one of the position from before the test.
TEST(InputTest, AtItsEndTheDesktopFollowsTheSwitchMovedMeanwhile) {
    AppDevice d("Input Test");
    d.send("switch settings", 1);
    EXPECT_TRUE(screen_shows(d.back(), d.font, "Switch: InputKeySettings"));
    d.send("hold back 1000", 3);
    const DeviceRun end = d.device.quit();
    const size_t started = end.console.find("Starting Input Test");
    ASSERT_NE(started, std::string::npos) << end.console;
    const std::string after = end.console.substr(started);
    EXPECT_TRUE(has(after, "Application stopped")) << after;
    EXPECT_TRUE(has(after, "Starting Settings menu")) << after;
    EXPECT_EQ(after.find("Starting Settings menu"), after.rfind("Starting Settings menu")) << "once: " << after;
    EXPECT_FALSE(has(after, "Starting Nolt")) << after;
}

// ---- light sensor test ----

TEST(LightSensorTest, ShowsTheLightAndItsLevelAndEndsOnAShortBackOnly) {
    AppDevice d("LightSensorTest");
    d.send("lux 316", 6);  // the mean of five samples, one a second
    Screen back = d.back();
    EXPECT_TRUE(screen_shows(back, d.font, "Light level: 5"));
    EXPECT_TRUE(screen_shows(back, d.font, "Lux mean: 316"));
    EXPECT_TRUE(screen_shows(back, d.font, "Lux instant: 316"));
    EXPECT_TRUE(screen_shows(back, d.font, "600nm: "));
    EXPECT_TRUE(screen_shows(back, d.font, "840nm: "));
    d.send("hold back 1000", 1);
    EXPECT_TRUE(screen_shows(d.back(), d.font, "Light level: 5")) << "a long Back does not end it";
    d.send("click back", 1);
    const DeviceRun end = d.device.quit();
    EXPECT_TRUE(has(end.console, "Application stopped")) << end.console;
}

// ---- sound test ----

using Samples = std::vector<int16_t>;

Samples samples_of(const std::string& bytes) {
    Samples samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); i++) {
        samples[i] = static_cast<int16_t>(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

std::string sound_bytes(int period, int16_t loudness, size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; i++) {
        const int16_t s = static_cast<int16_t>((static_cast<int>(i) % period) < period / 2 ? loudness : -loudness);
        bytes.push_back(static_cast<char>(s & 0xFF));
        bytes.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
    return bytes;
}

// The sound as the speaker plays it at volume 1: each sample times the fade-in, which rises by 100 of
// 4410 a sample from 0.
Samples faded_in(const Samples& file) {
    Samples out;
    int fade = 0;
    for (int16_t s : file) {
        const float gain = static_cast<float>(fade) / 4410.0f;
        fade = std::min(fade + 100, 4410);
        out.push_back(static_cast<int16_t>(std::lroundf(static_cast<float>(s) * gain)));
    }
    return out;
}

// How often the sequence shows in what the speaker played.
size_t played_count(const Samples& played, const Samples& sound) {
    size_t n = 0;
    for (auto at = played.begin(); (at = std::search(at, played.end(), sound.begin(), sound.end())) != played.end();
         at++)
        n++;
    return n;
}

std::string card_drive(const std::string& state_dir) {
    const std::string image = state_dir + "/card.img";
    return image + "@@" + std::to_string(device_card_partition_offset(image, 1));
}

int mtools(const std::string& command) { return std::system(("MTOOLS_SKIP_CHECK=1 " + command).c_str()); }

TEST(SoundTest, PlaysTheChosenSoundOfAButtonsFolder) {
    const std::string dir = device_booted_state_dir();
    const std::string drive = card_drive(dir);
    // START holds a.snd and b.snd alone, OK nothing.
    ASSERT_EQ(mtools("mdeltree -i " + drive + " ::/sound/START ::/sound/OK"), 0);
    ASSERT_EQ(mtools("mmd -i " + drive + " ::/sound/START ::/sound/OK"), 0);
    const std::string a = sound_bytes(40, 8000, 6000), b = sound_bytes(24, 6000, 6000);
    for (const auto& [name, bytes] : {std::pair{"a.snd", a}, std::pair{"b.snd", b}}) {
        const std::string host = device_temp_path(name);
        std::ofstream(host, std::ios::binary) << bytes;
        ASSERT_EQ(mtools("mcopy -o -i " + drive + " " + host + " ::/sound/START/" + name), 0);
    }
    AppDevice d("Sound", dir);
    EXPECT_EQ(d.device.send("audio amp").text, "on") << "one enable for the run";
    Screen back = d.back();
    EXPECT_TRUE(screen_shows(back, d.font, "Hold 'Back' to exit"));
    EXPECT_TRUE(screen_shows(back, d.font, "No data")) << "OK's empty folder";
    EXPECT_TRUE(screen_shows(back, d.font, "a") || screen_shows(back, d.font, "a", {.inverted = true}));

    d.send("click start", 1);
    d.send("click ok", 1);
    const std::string wav = device_temp_path("sound.wav");
    ASSERT_TRUE(d.device.send("audio save " + wav).ok);
    const Samples played = samples_of(device_read_file(wav).substr(44));
    const Samples first = faded_in(samples_of(a));
    EXPECT_EQ(played_count(played, first), 1u) << "a.snd, the first of START, once; Ok plays nothing";
    EXPECT_EQ(played_count(played, faded_in(samples_of(b))), 0u);

    d.send("hold back 1000", 2);
    const DeviceRun end = d.device.quit();
    EXPECT_TRUE(has(end.console, "Application stopped")) << end.console;
}

// Under the settings menu, which plays nothing, the amplifier is on only for the sound test's enable.
TEST(SoundTest, ReleasesItsAudioEnableAtTheEnd) {
    AppDevice d("Sound", "", "settings", "Settings menu");
    EXPECT_EQ(d.before_amp, "off");
    EXPECT_EQ(d.device.send("audio amp").text, "on");
    d.send("hold back 1000", 2);
    EXPECT_EQ(d.device.send("audio amp").text, "off") << "no enable left";
    const DeviceRun end = d.device.quit();
    EXPECT_TRUE(has(end.console, "Application stopped")) << end.console;
}

}  // namespace
