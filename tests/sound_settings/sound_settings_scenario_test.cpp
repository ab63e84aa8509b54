// Sound settings on the whole virtual device in stepped time: a volume put on the card before the boot
// shows on both displays, each step of the encoder is kept in the audio service's file (read back with
// mtools) and heard as the feedback sound at the new volume, the status bar's speaker follows, and OK
// returns to the settings menu with the new volume on the row.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

// The slider's value: the back's normal font, the front's large one (white over the bar's greens).
const ScreenFont& back_value() {
    return screen_font_cached("nolt_regular_9");
}
const ScreenFont& front_value() {
    return screen_font_cached("nolt_regular_7");
}
constexpr TextOptions kFrontWhite{.threshold = 200};
// The focused row of the back menu: dark on light.
constexpr TextOptions kFocused{.threshold = 122, .inverted = true};

::testing::AssertionResult golden(const std::string& snap, const std::string& name) {
    return snap_matches_golden(snap, std::string(SOUND_GOLDEN_DIR) + "/" + name, "SOUND_UPDATE_GOLDENS");
}

using Samples = std::vector<int16_t>;

Samples samples_of(const std::string& bytes) {
    Samples samples(bytes.size() / 2);
    for(size_t i = 0; i < samples.size(); i++) {
        samples[i] =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

// The sound as the speaker plays it from silence: each sample x (fade / 4410) x volume, the fade rising
// by 100 a sample.
Samples faded_in(const Samples& file, float volume) {
    Samples out;
    int fade = 0;
    for(int16_t s : file) {
        const float gain = (static_cast<float>(fade) / 4410.0f) * volume;
        fade = std::min(fade + 100, 4410);
        out.push_back(static_cast<int16_t>(std::lroundf(static_cast<float>(s) * gain)));
    }
    return out;
}

double saved_volume(const std::string& state_dir) {
    const std::string text = device_card_file(state_dir, "/apps_data/audio/audio.json");
    cJSON* doc = cJSON_Parse(text.c_str());
    cJSON* volume = cJSON_GetObjectItemCaseSensitive(doc, "volume");
    const double value = cJSON_IsNumber(volume) ? cJSON_GetNumberValue(volume) : -1.0;
    cJSON_Delete(doc);
    EXPECT_GE(value, 0.0) << text;
    return value;
}

struct SoundDevice {
    std::string state_dir = device_booted_state_dir();
    std::unique_ptr<DeviceSession> device;

    explicit SoundDevice(const std::string& audio_json) {
        EXPECT_TRUE(card_write_file(state_dir, "/apps_data/audio/audio.json", audio_json));
        device = std::make_unique<DeviceSession>(DeviceSessionOptions{.state_dir = state_dir});
        EXPECT_TRUE(device->connected());
        send("lux 10000");
        send("run-until 60 Startup complete");
        send("run 10"); // the brightness control steps up to the bright light's level
    }
    void send(const std::string& line) {
        const DeviceAnswer answer = device->send(line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
    }
    void click(const char* key) {
        send(std::string("click ") + key);
        send("run 0.5");
    }
    // Encoder steps one at a time: positive up, negative down.
    void turn(int steps) {
        for(int step = 0; step < std::abs(steps); step++) {
            send(steps > 0 ? "encoder 1" : "encoder -1");
            send("run 0.2");
        }
        send("run 0.3");
    }
    std::string snap_file(const std::string& display) { return device_snap_file(*device, display); }
    Screen snap(const std::string& display) { return screen_read(snap_file(display)); }
    // The settings menu by the switch, past its card, on the Sound row (the fifth, after Bluetooth, Wi-Fi,
    // Smart home and Account).
    void open_menu() {
        send("switch settings");
        send("run-until 5 Starting Settings menu");
        send("run 1");
        click("ok");
        turn(4);
    }
    bool shows_value(const std::string& text) {
        return screen_shows(snap("back"), back_value(), text) &&
               screen_shows(snap("front"), front_value(), text, kFrontWhite);
    }
};

// The status bar's column on the back display, right of the Main layer's 148 pixels.
std::vector<uint8_t> status_column(const Screen& screen) {
    std::vector<uint8_t> column;
    for(int y = 0; y < screen.height; y++) {
        for(int x = 148; x < screen.width; x++) column.push_back(screen.level[size_t(y * screen.width + x)]);
    }
    return column;
}

TEST(SoundSettings, StepsAreKeptHeardAndShownUpToTheMenuRow) {
    SoundDevice f(R"({"volume": 0.42})");
    f.open_menu();
    Screen menu = f.snap("back");
    EXPECT_TRUE(screen_shows(menu, back_value(), "Sound", kFocused));
    EXPECT_TRUE(screen_shows(menu, back_value(), "45%", kFocused));

    f.send("click ok");
    f.send("run-until 5 Starting Sound settings");
    f.send("run 1");
    const std::string front = f.snap_file("front"), back = f.snap_file("back");
    EXPECT_TRUE(screen_shows(screen_read(back), back_value(), "45%"));
    EXPECT_TRUE(screen_shows(screen_read(front), front_value(), "45%", kFrontWhite));
    EXPECT_TRUE(golden(front, "sound_45_front.png"));
    EXPECT_TRUE(golden(back, "sound_45_back.png"));
    const std::vector<uint8_t> speaker_on = status_column(screen_read(back));

    // Down: 40 %, kept and heard at 0.4.
    f.turn(-1);
    EXPECT_TRUE(f.shows_value("40%"));
    EXPECT_NEAR(saved_volume(f.state_dir), 0.4, 1e-6);
    f.send("run 1");
    const std::string wav = device_temp_path("sound_step.wav");
    f.send("audio save " + wav);
    std::istringstream starts(device_read_file(wav + ".txt"));
    std::string line, last;
    while(std::getline(starts, line)) {
        if(!line.empty() && line[0] != '#') last = line;
    }
    ASSERT_FALSE(last.empty()) << "a sound was played";
    const size_t first = std::stoul(last.substr(last.find(' ') + 1));
    const Samples file = samples_of(device_card_file(f.state_dir, "/shared/sounds/volume_change.snd"));
    ASSERT_GT(file.size(), 1000u);
    const Samples played = samples_of(device_read_file(wav).substr(44));
    // The model marks a sound at its first sample that is not 0: the fade-in's first ones round to 0.
    const Samples expected = faded_in(file, 0.4f);
    const size_t silent =
        size_t(std::find_if(expected.begin(), expected.end(), [](int16_t s) { return s != 0; }) - expected.begin());
    ASSERT_GE(first, silent);
    ASSERT_GE(played.size(), first - silent + expected.size());
    EXPECT_TRUE(Samples(played.begin() + long(first - silent),
                        played.begin() + long(first - silent + expected.size())) == expected)
        << "the feedback sound is not at volume 0.4";

    f.turn(2);
    EXPECT_TRUE(f.shows_value("50%"));
    EXPECT_NEAR(saved_volume(f.state_dir), 0.5, 1e-6);

    // Down to 0: the mute image on the slider and the muted speaker in the status bar.
    f.turn(-10);
    const std::string muted = f.snap_file("back");
    EXPECT_TRUE(screen_shows(screen_read(muted), back_value(), "0%"));
    EXPECT_TRUE(golden(muted, "sound_0_back.png"));
    EXPECT_NE(status_column(screen_read(muted)), speaker_on) << "the status bar's speaker follows the volume";
    EXPECT_NEAR(saved_volume(f.state_dir), 0.0, 1e-6);
    f.turn(-1); // at 0 the key goes on to the lower layers: nothing changes
    EXPECT_TRUE(f.shows_value("0%"));

    f.turn(8);
    EXPECT_TRUE(f.shows_value("40%"));
    EXPECT_EQ(status_column(f.snap("back")), speaker_on);
    f.send("click ok");
    f.send("run-until 5 Starting Settings menu");
    f.send("run 1");
    menu = f.snap("back");
    EXPECT_TRUE(screen_shows(menu, back_value(), "Sound", kFocused)) << "the menu opens on the Sound row";
    EXPECT_TRUE(screen_shows(menu, back_value(), "40%", kFocused));
    EXPECT_NEAR(saved_volume(f.state_dir), 0.4, 1e-6);
    DeviceRun end = f.device->quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

} // namespace
