// The slider view on the widget set's environment: range, step and clamping, the value text, the
// arrows at the ends, the keys it leaves to the next layer, and the level images.
#include <gtest/gtest.h>
#include <rtos_host.h>
#include <slider_view.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "widgets_env.h"

namespace {

using widgets_env::Env;

constexpr const char* kImage100 = "/ext/apps_assets/sound_settings/images/speaker_front_100_8x8.image";
constexpr const char* kImage50 = "/ext/apps_assets/sound_settings/images/speaker_front_50_8x8.image";
constexpr const char* kImageMute = "/ext/apps_assets/sound_settings/images/speaker_front_mute_8x8.image";

// The same path is used under the asset bundle and on the card. A failed assertion returns from
// this helper only; the calling test goes on.
void install_asset(Env& env, const std::string& path) {
    std::ifstream in(std::string(VANTREL_ASSET_BUNDLE_DIR) + path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    widgets_env::write_file(env.storage, path, bytes);
}

lv_obj_t* obj(SliderView* view) {
    return &slider_view_get_base(view)->base;
}

// The view's parts in the order it builds them: the bar, the text row (left arrow, value, right
// arrow), then the level images in the order they were added.
struct Parts {
    lv_obj_t* bar;
    lv_obj_t* left;
    lv_obj_t* value;
    lv_obj_t* right;
};

// Finds the parts by child position, so a change in the view's build order must be followed here
// and in shown_image. The pointers belong to the view and end with it.
Parts parts(SliderView* view) {
    lv_obj_t* row = lv_obj_get_child(obj(view), 1);
    return {lv_obj_get_child(obj(view), 0), lv_obj_get_child(row, 0), lv_obj_get_child(row, 1),
            lv_obj_get_child(row, 2)};
}

std::string text(SliderView* view) {
    return lv_label_get_text(parts(view).value);
}

// Index of the one level image shown (-1 for none, -2 when several are).
int shown_image(SliderView* view) {
    int shown = -1;
    // Children 0 and 1 are the bar and the text row, so image 0 is child 2. With only child 3
    // visible the result is 1; a second visible image gives -2, and further ones leave it there.
    for(uint32_t i = 2; i < lv_obj_get_child_count(obj(view)); i++) {
        if(lv_obj_has_flag(lv_obj_get_child(obj(view), int32_t(i)), LV_OBJ_FLAG_HIDDEN)) continue;
        shown = shown == -1 ? int(i - 2) : -2;
    }
    return shown;
}

// Returns what the view's input handler answers: true when it used the key, false when the key is
// left to the next layer.
bool press(SliderView* view, InputKey key, InputType type = InputTypeShort) {
    InputEvent event{uint8_t(key), uint8_t(type), 0, 0};
    return widget_input(slider_view_get_base(view), &event);
}

// Keeps the reported values in order, so a test can check both what was reported and how often.
// The view holds a pointer to it, so it must outlive the view's use of the callback.
struct Calls {
    std::vector<int32_t> values;
    static void record(int32_t value, void* context) { static_cast<Calls*>(context)->values.push_back(value); }
};

TEST(SliderView, RangeValueAndTextClampAtBothEnds) {
    struct Case {
        int32_t min, max, value;
        const char* suffix;
        int32_t shown;
        const char* text;
        bool left_disabled, right_disabled;
    };
    // The cases cover values above and below the range, a range wholly below zero, where 0 becomes
    // -10, and a range of one value, where 3 becomes 7 and both arrows are disabled.
    const Case cases[] = {
        {0, 100, 45, "%", 45, "45%", false, false}, {0, 100, 100, "%", 100, "100%", false, true},
        {0, 100, 0, "%", 0, "0%", true, false},     {0, 100, 130, "%", 100, "100%", false, true},
        {0, 100, -5, nullptr, 0, "0", true, false}, {-20, -10, 0, " dB", -10, "-10 dB", false, true},
        {7, 7, 3, nullptr, 7, "7", true, true},
    };
    if(!widgets_env::run([&](Env& env) {
           for(const Case& c : cases) {
               SCOPED_TRACE(c.text);
               // A new view for each case keeps the previous range and value from affecting the
               // result.
               SliderView* view = slider_view_alloc(env.front_screen());
               Calls calls;
               slider_view_set_callback(view, Calls::record, &calls);
               slider_view_set_range(view, c.min, c.max);
               slider_view_set_suffix(view, c.suffix);
               slider_view_set_value(view, c.value);
               EXPECT_EQ(text(view), c.text);
               EXPECT_EQ(lv_bar_get_value(parts(view).bar), c.shown);
               EXPECT_EQ(lv_obj_has_state(parts(view).left, LV_STATE_DISABLED), c.left_disabled);
               EXPECT_EQ(lv_obj_has_state(parts(view).right, LV_STATE_DISABLED), c.right_disabled);
               EXPECT_TRUE(calls.values.empty()) << "setting the value is not the user's step";
               slider_view_free(view);
           }
       }))
        return;
}

TEST(SliderView, ANarrowerRangeClampsTheValueAndTheSuffixIsACopy) {
    if(!widgets_env::run([](Env& env) {
           SliderView* view = slider_view_alloc(env.back_screen());
           slider_view_set_range(view, 0, 100);
           slider_view_set_value(view, 80);
           char suffix[] = "%";
           slider_view_set_suffix(view, suffix);
           // Changing the caller's buffer shows whether the view copied it: had it kept the
           // pointer, the text below would be "50?".
           suffix[0] = '?';
           // The value follows the range without a new set: 80 drops to 50 here, then 50 rises to
           // 60 when the range becomes 60 to 70.
           slider_view_set_range(view, 10, 50);
           EXPECT_EQ(text(view), "50%");
           EXPECT_EQ(lv_bar_get_value(parts(view).bar), 50);
           slider_view_set_range(view, 60, 70);
           EXPECT_EQ(text(view), "60%");
           slider_view_set_suffix(view, nullptr);
           EXPECT_EQ(text(view), "60");
           slider_view_free(view);
       }))
        return;
}

TEST(SliderView, UpAndDownStepWithTheCallbackAndAreLeftAloneAtTheEnds) {
    if(!widgets_env::run([](Env& env) {
           SliderView* view = slider_view_alloc(env.front_screen());
           Calls calls;
           slider_view_set_callback(view, Calls::record, &calls);
           // The range is not a multiple of the step, so both ends need clamping: 3, 8, then 13
           // cut to 12; down through 7 and 2, then -3 cut to 0.
           slider_view_set_range(view, 0, 12);
           slider_view_set_step(view, 5);
           slider_view_set_value(view, 3);

           EXPECT_TRUE(press(view, InputKeyUp));
           EXPECT_TRUE(press(view, InputKeyUp)) << "the last step stops at the maximum";
           EXPECT_EQ(text(view), "12");
           EXPECT_FALSE(press(view, InputKeyUp)) << "at the maximum Up goes on to the next layer";
           EXPECT_TRUE(press(view, InputKeyDown));
           EXPECT_TRUE(press(view, InputKeyDown));
           EXPECT_TRUE(press(view, InputKeyDown));
           EXPECT_FALSE(press(view, InputKeyDown)) << "at the minimum Down goes on to the next layer";
           // Seven presses leave five values: the refused press at each end must not call the
           // callback.
           EXPECT_EQ(calls.values, (std::vector<int32_t>{8, 12, 7, 2, 0}));
           EXPECT_EQ(text(view), "0");

           calls.values.clear();
           for(InputKey key : {InputKeyOk, InputKeyBack, InputKeyStart, InputKeyLeft, InputKeyRight}) {
               EXPECT_FALSE(press(view, key)) << int(key);
           }
           // The value is 0 here, so a short Up would step. A refusal can therefore come only from
           // the event type, not from the end of the range.
           for(InputType type : {InputTypePress, InputTypeRelease, InputTypeLong, InputTypeRepeat}) {
               EXPECT_FALSE(press(view, InputKeyUp, type)) << int(type);
           }
           EXPECT_TRUE(calls.values.empty());
           EXPECT_EQ(text(view), "0");
           slider_view_free(view);
       }))
        return;
}

TEST(SliderView, TheFirstLevelImageReachedIsTheOneShown) {
    if(!widgets_env::run([](Env& env) {
           // The files go onto the card before the view is given their paths, so that real images
           // are loaded.
           for(const char* path : {kImage100, kImage50, kImageMute}) install_asset(env, path);
           SliderView* view = slider_view_alloc(env.front_screen());
           slider_view_set_range(view, 0, 100);
           slider_view_set_step(view, 5);
           // Levels are added from highest to lowest because the first one not above the value
           // wins. With level 0 first, it would match every value and hide the others.
           slider_view_add_level_image(view, 100, kImage100);
           slider_view_add_level_image(view, 1, kImage50);
           slider_view_add_level_image(view, 0, kImageMute);
           for(uint32_t i = 2; i < 5; i++) {
               EXPECT_NE(lv_image_get_src(lv_obj_get_child(obj(view), int32_t(i))), nullptr) << "loads " << i;
           }
           for(int32_t value = 0; value <= 100; value += 5) {
               slider_view_set_value(view, value);
               // Expected index by order of adding: 100 shows image 0, 5 to 95 show image 1, and 0
               // shows image 2.
               const int expected = value == 100 ? 0 : value == 0 ? 2 : 1;
               EXPECT_EQ(shown_image(view), expected) << value;
           }
           // Stepping down by the key shows the mute image at 0.
           slider_view_set_value(view, 5);
           // The step from 5 to 0 must update the image on the key path too, not only through
           // slider_view_set_value.
           EXPECT_TRUE(press(view, InputKeyDown));
           EXPECT_EQ(shown_image(view), 2);
           slider_view_free(view);
       }))
        return;
}

TEST(SliderView, NoImageIsShownBelowEveryLevel) {
    if(!widgets_env::run([](Env& env) {
           SliderView* view = slider_view_alloc(env.front_screen());
           slider_view_set_range(view, 0, 100);
           slider_view_set_value(view, 20);
           // The value is already 20 when the level is added, so adding must itself hide the
           // image. The missing file still gets an image object, which keeps the indexes in step
           // with the levels.
           slider_view_add_level_image(view, 50, "/ext/nothing_here.image");
           EXPECT_EQ(shown_image(view), -1);
           EXPECT_NE(lv_image_get_src(lv_obj_get_child(obj(view), 2)), nullptr) << "the load-error picture";
           slider_view_set_value(view, 60);
           EXPECT_EQ(shown_image(view), 0);
           // Going back under 50 must hide an image that was already shown.
           slider_view_set_value(view, 10);
           EXPECT_EQ(shown_image(view), -1);
           slider_view_free(view);
       }))
        return;
}

// Runs body on a new view in a child process, which must halt with the kelo_check message. A body
// that returns normally fails the expectation. Being a plain function pointer, body cannot capture
// anything.
void crashes(void (*body)(SliderView*)) {
    widgets_env::keep_child_folders();
    EXPECT_EXIT(widgets_env::run([body](Env& env) { body(slider_view_alloc(env.front_screen())); }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

TEST(SliderViewDeath, ABrokenContractCrashes) {
    // Only a minimum above the maximum is refused; equal limits are valid, as the 7 to 7 case
    // shows.
    crashes([](SliderView* view) { slider_view_set_range(view, 10, 5); });
    crashes([](SliderView* view) { slider_view_set_step(view, 0); });
    crashes([](SliderView* view) { slider_view_add_level_image(view, 0, nullptr); });
    // The view made by the helper is ignored here, as the null view is what is tested.
    crashes([](SliderView*) { slider_view_set_value(nullptr, 0); });
}

} // namespace
