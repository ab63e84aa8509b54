// The volume set on the whole device survives a reset through the control socket: it is in
// "/data/audio.json" of the audio service's folder on the card image (read with mtools), and the next
// sound after the reset reaches the speaker at that volume. The device program carries a fixture
// volume knob on the buttons, a shorter way than the sound settings' screen.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device_session.h"

namespace {

using Samples = std::vector<int16_t>;

Samples samples_of(const std::string& bytes) {
    Samples samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); i++) {
        samples[i] =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

// The sound as the speaker plays it: each sample x (fade / 4410) x volume, the fade rising by 100 a
// sample from 0.
Samples faded_in(const Samples& file, float volume) {
    Samples out;
    int fade = 0;
    for (int16_t s : file) {
        float gain = (static_cast<float>(fade) / 4410.0f) * volume;
        fade = std::min(fade + 100, 4410);
        out.push_back(static_cast<int16_t>(std::lroundf(static_cast<float>(s) * gain)));
    }
    return out;
}

double saved_volume(const std::string& state_dir) {
    const std::string text = device_card_file(state_dir, "/apps_data/audio/audio.json");
    cJSON* doc = cJSON_Parse(text.c_str());
    cJSON* volume = cJSON_GetObjectItemCaseSensitive(doc, "volume");
    double value = cJSON_IsNumber(volume) ? cJSON_GetNumberValue(volume) : -1.0;
    cJSON_Delete(doc);
    EXPECT_GE(value, 0.0) << text;
    return value;
}

TEST(AudioReboot, TheVolumeSurvivesAReset) {
    DeviceSession device(DeviceSessionOptions{.program = VOLUME_FIXTURE_DEVICE});
    ASSERT_TRUE(device.connected());
    DeviceAnswer answer = device.send("run-until 60 Volume: 1.00");
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(device.send("hold back 400").ok);
    answer = device.send("run-until 2 Volume set: 0.75");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_DOUBLE_EQ(saved_volume(device.state_dir()), 0.75);

    ASSERT_TRUE(device.send("reset").ok);
    answer = device.send("run-until 60 Volume: 0.75");
    EXPECT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(device.send("click start").ok);
    answer = device.send("run-until 2 Played: /ext/shared/sounds/volume_change.snd");
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(device.send("run 1").ok);
    const std::string wav = device_temp_path("after_reset.wav");
    ASSERT_TRUE(device.send("audio save " + wav).ok);

    const Samples file = samples_of(device_card_file(device.state_dir(), "/shared/sounds/volume_change.snd"));
    ASSERT_GT(file.size(), 1000u);
    const std::string bytes = device_read_file(wav);
    ASSERT_GT(bytes.size(), 44u);
    const Samples played = samples_of(bytes.substr(44));
    const Samples expected = faded_in(file, 0.75f);
    ASSERT_GE(played.size(), expected.size());
    EXPECT_TRUE(Samples(played.begin(), played.begin() + static_cast<long>(expected.size())) == expected)
        << "the sound after the reset is not at volume 0.75";
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<long>(expected.size()), played.end(),
                            [](int16_t s) { return s == 0; }));
    EXPECT_DOUBLE_EQ(saved_volume(device.state_dir()), 0.75);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

}  // namespace
