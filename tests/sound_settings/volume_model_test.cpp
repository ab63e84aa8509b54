// The percentages the sound settings show for the audio service's volume, and back.
#include <gtest/gtest.h>
#include <volume_model.h>

namespace {

// The order of the two roundings matters: 0.451 is first 45 and stays there, while rounding it
// straight up to a step would give 50.
TEST(VolumeModel, TheVolumeRoundsToTheNearestPercentThenUpToAStepOfFive) {
    struct Case {
        float volume;
        uint8_t percent;
    };
    const Case cases[] = {
        {0.42f, 45}, {0.40f, 40},  {0.005f, 5},  {0.0f, 0},   {1.0f, 100},  {0.004f, 0},
        {0.41f, 45}, {0.449f, 45}, {0.451f, 45}, {0.46f, 50}, {0.96f, 100},
    };
    for(const Case& c : cases) EXPECT_EQ(volume_to_model(c.volume), c.percent) << c.volume;
}

TEST(VolumeModel, APercentIsAHundredthOfTheVolume) {
    // Steps of five are the values that survive the round trip; 42 would come back as 45.
    for(uint8_t percent = 0; percent <= 100; percent += 5) {
        EXPECT_FLOAT_EQ(volume_from_model(percent), percent / 100.0f);
        EXPECT_EQ(volume_to_model(volume_from_model(percent)), percent) << "a step of the slider stays";
    }
}

} // namespace
