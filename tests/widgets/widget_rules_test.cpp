// Rules of the widget set that need no graphics object: item-list steps and texts, countdown texts,
// the label's scroll duration, the canvas line, the navigation trail, list moves, snap image effects.
#include <gtest/gtest.h>
#include <kelo_string.h>
#include <rtos_host.h>
#include <widget_rules.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the formatter on one input and returns the text as a std::string. The copy is made before
// the KeloString is freed, since the C string belongs to it.
std::string item_text(VarItemTextInput in) {
    KeloString* s = kelo_string_alloc();
    var_item_format_text(s, &in);
    std::string text = kelo_string_get_cstr(s);
    kelo_string_free(s);
    return text;
}

// Every text an editor shows walking up from min to max with the item's own steps.
std::vector<std::string> walk_up(VarItemTextInput in, int32_t step) {
    std::vector<std::string> texts;
    // The walk starts at the minimum whatever value the caller passed in.
    in.value = in.min;
    for(;;) {
        texts.push_back(item_text(in));
        int32_t next = var_item_value_step_up(in.value, in.min, in.max, step);
        // A step that changes nothing marks the top and is the loop's only way out. The maximum's
        // own text has been added by then.
        if(next == in.value) break;
        in.value = next;
    }
    return texts;
}

TEST(VarItemText, TimeboxOfThreeHoursInFiveMinuteStepsWithInfinityAtZero) {
    VarItemTextInput in{VarItemTypeTimebox, 0, 0, 180, VAR_ITEM_FLAG_MIN_INFINITE, nullptr, nullptr, 0};
    // With the flag the minimum, 0, is shown as the infinity sign instead of "0 m".
    std::vector<std::string> expected{"\xE2\x88\x9E"};
    for(int m = 5; m < 60; m += 5) expected.push_back(std::to_string(m) + " m");
    expected.push_back("1 h");
    // Past the first hour the minutes are padded to two digits, as in "1:05", while full hours use
    // the short form "1 h". The whole walk gives 180 / 5 + 1 = 37 texts.
    for(int m = 5; m < 60; m += 5) expected.push_back("1:" + std::string(m < 10 ? "0" : "") + std::to_string(m));
    expected.push_back("2 h");
    for(int m = 5; m < 60; m += 5) expected.push_back("2:" + std::string(m < 10 ? "0" : "") + std::to_string(m));
    expected.push_back("3 h");
    EXPECT_EQ(walk_up(in, 5), expected);
}

TEST(VarItemText, SpinboxUpToElevenWithInfinityAtTheTop) {
    VarItemTextInput in{VarItemTypeSpinbox, 0, 0, 11, VAR_ITEM_FLAG_MAX_INFINITE, nullptr, nullptr, 0};
    std::vector<std::string> expected;
    // The numbers stop at 10, because the flag turns the maximum of 11 into the infinity sign.
    for(int v = 0; v <= 10; v++) expected.push_back(std::to_string(v));
    expected.push_back("\xE2\x88\x9E");
    EXPECT_EQ(walk_up(in, 1), expected);
    EXPECT_EQ(var_item_value_step_up(11, 0, 11, 1), 11); // nothing to change at the top
}

TEST(VarItemText, EveryTypeAndSuffix) {
    const char* choices[] = {"Low", "High"};
    struct Case {
        VarItemTextInput in;
        const char* text;
    };
    // The fields in use are type, value, minimum, maximum, flags, suffix, choices and number of
    // choices. A suffix follows after one space, and a null suffix adds nothing, not even the
    // space. 125 minutes is 2 * 60 + 5, so "2:05". In the last case the flag wins over the
    // switch's "On".
    const Case cases[] = {
        {{VarItemTypeSpinbox, -3, -5, 5, 0, "%", nullptr, 0}, "-3 %"},
        {{VarItemTypeSpinbox, 7, 0, 10, 0, nullptr, nullptr, 0}, "7"},
        {{VarItemTypeTimebox, 0, 0, 60, 0, nullptr, nullptr, 0}, "0 m"},
        {{VarItemTypeTimebox, 125, 0, 180, 0, nullptr, nullptr, 0}, "2:05"},
        {{VarItemTypeSelector, 1, 0, 1, 0, nullptr, choices, 2}, "High"},
        {{VarItemTypeSelector, 0, 0, 1, 0, "mode", choices, 2}, "Low mode"},
        {{VarItemTypeSwitch, 0, 0, 1, 0, nullptr, nullptr, 0}, "Off"},
        {{VarItemTypeSwitch, 1, 0, 1, 0, nullptr, nullptr, 0}, "On"},
        {{VarItemTypeSwitch, 1, 0, 1, VAR_ITEM_FLAG_MAX_INFINITE, nullptr, nullptr, 0}, "\xE2\x88\x9E"},
    };
    for(const Case& c : cases) EXPECT_EQ(item_text(c.in), c.text) << c.text;
}

TEST(VarItemText, SelectorIndexPastTheChoicesCrashes) {
    const char* choices[] = {"A"};
    // The value 1 is inside the range 0 to 1 but past the single choice. The index is therefore
    // checked against the number of choices and not just the maximum.
    EXPECT_EXIT(item_text({VarItemTypeSelector, 1, 0, 1, 0, nullptr, choices, 1}),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

// Up from 1 by 5 goes to the grid (5, 10, ...) and stops at the maximum instead of passing it.
TEST(VarItemValue, StepsFollowTheGridAndStayInRange) {
    std::vector<int32_t> up{1};
    while(true) {
        // From 1 the next multiple of 5 is 5, then 10; the step to 15 is cut to the maximum of 11.
        int32_t next = var_item_value_step_up(up.back(), 1, 11, 5);
        if(next == up.back()) break;
        up.push_back(next);
    }
    EXPECT_EQ(up, (std::vector<int32_t>{1, 5, 10, 11}));

    std::vector<int32_t> down{11};
    while(true) {
        // The way down visits the same values: 11 is off the grid and goes to 10, then 5, and the
        // step to 0 is cut to the minimum of 1.
        int32_t next = var_item_value_step_down(down.back(), 1, 11, 5);
        if(next == down.back()) break;
        down.push_back(next);
    }
    EXPECT_EQ(down, (std::vector<int32_t>{11, 10, 5, 1}));

    // Negative values keep the same grid of multiples.
    EXPECT_EQ(var_item_value_step_up(-7, -7, 3, 5), -5);
    EXPECT_EQ(var_item_value_step_down(-5, -12, 3, 5), -10);
    // The next multiple, -15, lies below the minimum, so the result is -12.
    EXPECT_EQ(var_item_value_step_down(-10, -12, 3, 5), -12);
}

TEST(VarItemValue, RangeAndStepErrors) {
    var_item_check_range(0, 180, 5);
    // The step must divide the distance and not the maximum: 11 - 1 = 10 is two steps of 5.
    var_item_check_range(1, 11, 5);
    // A range of one value needs no steps, so a step of 0 is accepted here.
    var_item_check_range(4, 4, 0);
    EXPECT_EXIT(var_item_check_range(5, 4, 1), testing::ExitedWithCode(RtosHostExitHalt), "Range error: min > max");
    EXPECT_EXIT(var_item_check_range(0, 10, 3), testing::ExitedWithCode(RtosHostExitHalt),
                "Step error: range must be evenly divisible");
    // In a range with some width a step of 0 gets the ordinary step error instead of a division by
    // zero.
    EXPECT_EXIT(var_item_check_range(0, 10, 0), testing::ExitedWithCode(RtosHostExitHalt),
                "Step error: range must be evenly divisible");
}

TEST(CountdownText, HoursMinutesSeconds) {
    struct Case {
        int64_t seconds;
        bool always;
        const char* text;
    };
    // Hours appear when they are not zero or when the flag asks for them. Negative time counts as
    // zero. The largest text is 99:59:59, reached exactly at 99 * 3600 + 3599 s, and 1000 hours
    // are held there.
    const Case cases[] = {
        {3725, false, "01:02:05"},
        {3725, true, "01:02:05"},
        {0, false, "00:00"},
        {0, true, "00:00:00"},
        {-40, false, "00:00"},
        {59 * 60 + 59, false, "59:59"},
        {61 * 3600 + 30, false, "61:00:30"},
        {99 * 3600 + 3599, true, "99:59:59"},
        {1000 * 3600, false, "99:59:59"},
    };
    for(const Case& c : cases) {
        char buf[COUNTDOWN_TEXT_SIZE];
        countdown_format_text(buf, c.seconds, c.always);
        EXPECT_STREQ(buf, c.text) << c.seconds;
    }
}

TEST(LabelScroll, DurationFormula) {
    // (text + 3 spaces) x 60000 / rate, unsigned integer division
    EXPECT_EQ(label_scroll_duration(100, 2, 3000), 2120u);
    EXPECT_EQ(label_scroll_duration(0, 2, 60000), 6u);
    // (7 + 3) * 60000 / 7 = 85714.28, and the fraction is dropped.
    EXPECT_EQ(label_scroll_duration(7, 1, 7), 85714u);
    EXPECT_EXIT(label_scroll_duration(10, 2, 0), testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

// Collects the points in the order the walk visits them. The callback cannot capture, so the
// vector travels through the context pointer.
std::vector<std::pair<int32_t, int32_t>> line(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    std::vector<std::pair<int32_t, int32_t>> points;
    canvas_line_walk(
        x1, y1, x2, y2,
        [](void* ctx, int32_t x, int32_t y) {
            static_cast<std::vector<std::pair<int32_t, int32_t>>*>(ctx)->emplace_back(x, y);
        },
        &points);
    return points;
}

TEST(CanvasLine, BresenhamPoints) {
    using P = std::vector<std::pair<int32_t, int32_t>>;
    // Both end points belong to the line. Walking it backwards must give the same pixels in
    // reverse order, and equal end points give one pixel, not none.
    EXPECT_EQ(line(0, 0, 3, 1), (P{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    EXPECT_EQ(line(3, 1, 0, 0), (P{{3, 1}, {2, 1}, {1, 0}, {0, 0}}));
    EXPECT_EQ(line(2, 2, 2, 2), (P{{2, 2}}));
    EXPECT_EQ(line(0, 0, 0, 3), (P{{0, 0}, {0, 1}, {0, 2}, {0, 3}}));
    EXPECT_EQ(line(0, 0, -2, -2), (P{{0, 0}, {-1, -1}, {-2, -2}}));
}

// With no names data() may be null, so the formatter has to go by the count of 0; the result is
// then the lone ">".
std::string trail(std::vector<const char*> names) {
    KeloString* s = kelo_string_alloc();
    nav_bar_format_trail(s, names.data(), names.size());
    std::string text = kelo_string_get_cstr(s);
    kelo_string_free(s);
    return text;
}

TEST(NavBarTrail, LastPlaceInWhite) {
    EXPECT_EQ(trail({}), ">");
    EXPECT_EQ(trail({"X"}), "> #FFFFFF X #");
    EXPECT_EQ(trail({"A", "B", "C"}), "> A > B > #FFFFFF C #");
}

TEST(ListIndex, MovesWithoutWrapping) {
    // The arguments are the index, the number of entries and the direction. A move past either end
    // leaves the index where it is, and an empty list stays at 0.
    EXPECT_EQ(list_index_move(2, 3, true), 2u);
    EXPECT_EQ(list_index_move(2, 3, false), 1u);
    EXPECT_EQ(list_index_move(0, 3, false), 0u);
    EXPECT_EQ(list_index_move(0, 3, true), 1u);
    EXPECT_EQ(list_index_move(0, 0, true), 0u);
}

// A 5 x 3 picture with one white pixel in the middle of the left border.
std::vector<uint8_t> dot_picture() {
    std::vector<uint8_t> px(5 * 3 * 3, 0);
    // Bytes lie at (y * 5 + x) * 3 + channel, with rows 15 bytes apart and no padding. 252 and 90
    // are multiples of 9, so the blur results below come out whole.
    px[(1 * 5 + 0) * 3 + 0] = px[(1 * 5 + 0) * 3 + 1] = px[(1 * 5 + 0) * 3 + 2] = 252;
    px[(1 * 5 + 2) * 3 + 0] = 90; // blue only, in the centre
    return px;
}

TEST(SnapEffects, BlurRunsByStrength) {
    struct Case {
        uint8_t strength;
        int runs;
    };
    // The number of runs is strength / 127 in whole numbers, and the cases sit on both sides of
    // 127 and 254.
    for(const Case c : {Case{126, 0}, Case{127, 1}, Case{253, 1}, Case{254, 2}, Case{255, 2}}) {
        std::vector<uint8_t> px = dot_picture();
        std::vector<uint8_t> expected = dot_picture();
        // Each run is repeated here with strength 127, which is one run, so a stronger blur must
        // equal that many single ones in a row.
        for(int r = 0; r < c.runs; r++) snap_image_effect_blur(expected.data(), 5, 3, 15, 127);
        snap_image_effect_blur(px.data(), 5, 3, 15, c.strength);
        EXPECT_EQ(px, expected) << int(c.strength);
        EXPECT_EQ(px == dot_picture(), c.runs == 0) << int(c.strength);
    }
    // One run: a 3 x 3 sum over what lies inside, divided by 9.
    std::vector<uint8_t> px = dot_picture();
    snap_image_effect_blur(px.data(), 5, 3, 15, 127);
    // In the corner just four of the nine cells lie inside the picture, yet the sum is still
    // divided by 9, so borders get darker.
    EXPECT_EQ(px[(0 * 5 + 0) * 3 + 2], 28); // 252 / 9
    EXPECT_EQ(px[(1 * 5 + 1) * 3 + 0], 38); // (252 + 90) / 9
    EXPECT_EQ(px[(1 * 5 + 3) * 3 + 0], 10); // 90 / 9
    // The cells around the right border are columns 3 and 4, which hold neither of the two dots.
    EXPECT_EQ(px[(1 * 5 + 4) * 3 + 0], 0);
}

TEST(SnapEffects, DimDarkens) {
    std::vector<uint8_t> px = dot_picture();
    snap_image_effect_dim(px.data(), 5, 3, 15, 0);
    EXPECT_EQ(px, dot_picture());
    snap_image_effect_dim(px.data(), 5, 3, 15, 255);
    // 45 is 5 * 3 pixels of 3 bytes. Full strength leaves no rest of the 252 or the 90.
    EXPECT_EQ(px, std::vector<uint8_t>(45, 0));
}

} // namespace
