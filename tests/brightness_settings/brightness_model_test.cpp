// The brightness settings' mode against the brightness control's, whose numbers run the other way.
#include <brightness_control.h>
#include <brightness_model.h>
#include <gtest/gtest.h>

namespace {

TEST(BrightnessModel, TheControlsModesMapOntoTheMenusChoices) {
    EXPECT_EQ(brightness_mode_from_control(BrightnessControlBrightnessModeAuto), BrightnessModeAuto);
    EXPECT_EQ(brightness_mode_from_control(BrightnessControlBrightnessModeManual), BrightnessModeManual);
    static_assert(int(BrightnessModeAuto) == int(BrightnessControlBrightnessModeManual), "the two orders differ");
}

} // namespace
