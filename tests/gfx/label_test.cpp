// The label class: line layout per long mode (compared with labels of the expected single lines),
// recolour markup, self size, and the scroll animations in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfx_env.h"

namespace {

using gfx_env::Display;

constexpr int32_t kLine = 8;  // line height of the built-in font

// Labels inherit the text colour from the screen, so they draw white without styles of their own.
lv_obj_t* black_screen(Display* d) {
    lv_obj_t* scr = lv_display_get_screen_active(d->disp);
    lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    lv_obj_set_style_text_color(scr, lv_color_white(), 0);
    return scr;
}

struct LayoutCase {
    const char* what;
    lv_label_long_mode_t mode;
    int32_t w, h;  // LV_SIZE_CONTENT allowed
    const char* text;
    bool recolor;
    std::vector<std::string> lines;  // what each line shows, from the left edge
    int32_t expect_h;                // the label's height after layout
};

// Draws each case twice: as one label with the given mode and size on d, and as one plain label
// per expected line on ref. Equal frames show that the text breaks where it should, with no stored
// images. The box widths follow from the font: A to J advance 4 pixels each, so a box of 16 holds
// exactly ABCD and ABCDEFGH breaks after the fourth letter.
TEST(GfxLabel, LinesPerLongMode) {
    // clang-format off
    const LayoutCase cases[] = {
        {"wrap at a space", LV_LABEL_LONG_WRAP, 30, LV_SIZE_CONTENT, "ABC DEF GH", false, {"ABC DEF", "GH"}, 2 * kLine},
        {"wrap inside a word too long", LV_LABEL_LONG_WRAP, 16, LV_SIZE_CONTENT, "ABCDEFGH", false,
         {"ABCD", "EFGH"}, 2 * kLine},
        {"newline", LV_LABEL_LONG_WRAP, 60, LV_SIZE_CONTENT, "AB\nCD", false, {"AB", "CD"}, 2 * kLine},
        {"trailing newline", LV_LABEL_LONG_WRAP, 60, LV_SIZE_CONTENT, "AB\n", false, {"AB"}, 2 * kLine},
        {"empty text is one line", LV_LABEL_LONG_WRAP, 60, LV_SIZE_CONTENT, "", false, {}, kLine},
        {"dots on one line", LV_LABEL_LONG_DOT, 30, kLine, "ABCDEFGHIJ", false, {"ABCDEF..."}, kLine},
        {"dots on two lines", LV_LABEL_LONG_DOT, 30, 2 * kLine, "ABC DEF GHI JKL MN", false, {"ABC DEF", "GHI JK..."},
         2 * kLine},
        {"dots not needed", LV_LABEL_LONG_DOT, 30, 2 * kLine, "ABC DEF GH", false, {"ABC DEF", "GH"}, 2 * kLine},
        {"clip does not wrap", LV_LABEL_LONG_CLIP, 16, LV_SIZE_CONTENT, "ABCDEFGH\nIJ", false, {"ABCD", "IJ"},
         2 * kLine},
        {"scroll that fits stays", LV_LABEL_LONG_SCROLL, 40, LV_SIZE_CONTENT, "ABC", false, {"ABC"}, kLine},
        {"content width: one line", LV_LABEL_LONG_WRAP, LV_SIZE_CONTENT, LV_SIZE_CONTENT, "ABC DEF GHI JKL MNO", false,
         {"ABC DEF GHI JKL MNO"}, kLine},
        {"recolour markup is not measured", LV_LABEL_LONG_WRAP, 30, LV_SIZE_CONTENT, "#FFFFFF ABC# DEF GH", true,
         {"ABC DEF", "GH"}, 2 * kLine},
        {"a literal hash", LV_LABEL_LONG_WRAP, 60, LV_SIZE_CONTENT, "#12 #GGGGGG x", true, {"#12 #GGGGGG x"}, kLine},
        {"a doubled hash is one hash", LV_LABEL_LONG_WRAP, 80, LV_SIZE_CONTENT, "a##b ##FF0000 c", true,
         {"a#b #FF0000 c"}, kLine},
    };
    // clang-format on
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        Display* ref = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = black_screen(d);
        lv_obj_t* ref_scr = black_screen(ref);
        for (const LayoutCase& c : cases) {
            lv_obj_t* label = lv_label_create(scr);
            lv_obj_set_pos(label, 3, 2);
            lv_obj_set_size(label, c.w, c.h);
            lv_label_set_recolor(label, c.recolor);
            lv_label_set_long_mode(label, c.mode);
            lv_label_set_text(label, c.text);
            for (size_t i = 0; i < c.lines.size(); i++) {
                lv_obj_t* line = lv_label_create(ref_scr);
                // Line i starts at y = 2 + 8 * i, so the second is at 10, with the same left edge
                // as the label under test.
                lv_obj_set_pos(line, 3, 2 + static_cast<int32_t>(i) * kLine);
                lv_label_set_text(line, c.lines[i].c_str());
            }
            // Both screens are redrawn in full, so nothing of the case before remains in either
            // frame.
            lv_obj_invalidate(scr);
            lv_obj_invalidate(ref_scr);
            lv_display_refresh(d->disp);
            lv_display_refresh(ref->disp);
            // The refresh has also done the layout, so the height is final here.
            EXPECT_EQ(lv_obj_get_height(label), c.expect_h) << c.what;
            EXPECT_TRUE(d->frame == ref->frame) << c.what;
            // Both screens are emptied for the next case. The reference labels go from index 0
            // until none is left, as the list shifts with each deletion.
            lv_obj_delete(label);
            while (lv_obj_get_child_count(ref_scr) > 0) lv_obj_delete(lv_obj_get_child(ref_scr, 0));
        }
        gfx_env::display_delete(ref);
        gfx_env::display_delete(d);
    });
}

// The row is 40 wide and the icon takes 8, which leaves 32 for the growing label. The label's
// height must be worked out from that width and not from its text on one line: two lines of 8,
// which in turn set the height of the row.
TEST(GfxLabel, GrownWidthWrapsTheText) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* row = lv_obj_create(lv_display_get_screen_active(d->disp));
        lv_obj_set_size(row, 40, LV_SIZE_CONTENT);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_t* icon = lv_obj_create(row);
        lv_obj_set_size(icon, 8, 4);
        lv_obj_t* label = lv_label_create(row);
        lv_obj_set_flex_grow(label, 1);
        lv_label_set_text(label, "ABC DEF GHI");  // 43 pixels on one line, 32 wide here
        lv_obj_update_layout(row);
        EXPECT_EQ(lv_obj_get_width(label), 32);
        EXPECT_EQ(lv_obj_get_height(label), 2 * kLine);
        EXPECT_EQ(lv_obj_get_height(row), 2 * kLine);
        gfx_env::display_delete(d);
    });
}

TEST(GfxLabel, RecolourSpansDrawInTheirColour) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = black_screen(d);
        lv_obj_t* label = lv_label_create(scr);
        lv_label_set_recolor(label, true);
        // "#FF0000 " with its space opens the span and the next # closes it; neither is drawn.
        lv_label_set_text(label, "I#FF0000 I#I");  // white, red, white
        lv_display_refresh(d->disp);
        // The built-in "I" is 3 wide with a full-width top row, under the two blank rows; each takes 4
        // pixels.
        EXPECT_EQ(gfx_env::pixel(*d, 0, 2), 0xFFFFFFu);
        EXPECT_EQ(gfx_env::pixel(*d, 4, 2), 0xFF0000u);
        EXPECT_EQ(gfx_env::pixel(*d, 8, 2), 0xFFFFFFu);
        EXPECT_EQ(lv_obj_get_width(label), 12);  // advances, markup left out
        gfx_env::display_delete(d);
    });
}

// Moves the tick 10 ms at a time and runs the timers after each step, so an animation passes
// through its middle values. A time that is not a multiple of 10 is rounded up: run_for(25)
// advances 30.
void run_for(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
        gfx_env::advance(10);
        lv_timer_handler();
    }
}

// Follows one whole cycle and the start of the next: 1000 ms out, a hold, 1000 ms back, a hold.
// The offset changes evenly, so it is 10 halfway through each run.
TEST(GfxLabel, ScrollGoesThereAndBackWithHolds) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* label = lv_label_create(black_screen(d));
        lv_obj_set_width(label, 20);
        lv_label_set_long_mode(label, LV_LABEL_LONG_SCROLL);
        lv_obj_set_style_anim_duration(label, 1000, 0);
        lv_label_set_text(label, "ABCDEFGHIJ");  // 40 pixels in a box of 20: runs 0 -> 20
        // Layout settles the label's width, on which the scroll distance depends, before time
        // starts to move.
        lv_obj_update_layout(label);
        constexpr uint32_t kHold = LV_LABEL_SCROLL_HOLD;
        // at counts from the start of the animation, so the loop below runs the difference from
        // the step before.
        struct Step {
            uint32_t at;
            int32_t offset;
        };
        // clang-format off
        const Step steps[] = {{0, 0},           {500, 10},          {1000, 20},         {1000 + kHold, 20},
                              {1500 + kHold, 10}, {2000 + kHold, 0}, {2000 + 2 * kHold, 0}, {2500 + 2 * kHold, 10}};
        // clang-format on
        uint32_t t = 0;
        for (const Step& s : steps) {
            run_for(s.at - t);
            t = s.at;
            EXPECT_NEAR(lv_label_get_scroll_offset(label), s.offset, 1) << "at " << s.at;
        }
        // A text change starts again at 0.
        lv_label_set_text(label, "ABCDEFGHIJK");
        // Read before any time passes, so setting the text must itself reset the offset.
        EXPECT_EQ(lv_label_get_scroll_offset(label), 0);
        // Fitting text does not move.
        lv_label_set_text(label, "AB");
        // Long enough to have moved a scrolling text, but AB is narrower than the box of 20.
        run_for(700);
        EXPECT_EQ(lv_label_get_scroll_offset(label), 0);
        gfx_env::display_delete(d);
    });
}

TEST(GfxLabel, CircularScrollRunsAtAFixedRate) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* label = lv_label_create(black_screen(d));
        lv_obj_set_width(label, 20);
        lv_label_set_long_mode(label, LV_LABEL_LONG_SCROLL_CIRCULAR);
        const char* text = "ABCDEFGHIJ";
        // The duration for a rate of 600 pixels a minute: (width + 3 spaces) x 60000 / rate.
        const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
        // The picture repeats after this distance: the text and the gap before its next copy.
        int32_t dist = lv_text_get_width(text, 10, font, 0) + 3 * lv_font_get_glyph_width(font, ' ', 0);
        const int32_t rate = 600;
        // dist * 60000 / 600 is 100 ms a pixel, or 10 pixels a second, whatever the width of the
        // text.
        uint32_t duration = static_cast<uint32_t>(dist * 60000 / rate);
        lv_obj_set_style_anim_duration(label, duration, 0);
        lv_label_set_text(label, text);
        lv_obj_update_layout(label);
        run_for(1000);
        EXPECT_NEAR(lv_label_get_scroll_offset(label), rate / 60, 1);
        run_for(1000);
        EXPECT_NEAR(lv_label_get_scroll_offset(label), 2 * rate / 60, 1);
        // Two seconds have already run, so this completes one turn. The text alone is 40 wide,
        // which makes duration at least 4000 and keeps the subtraction from wrapping.
        run_for(duration - 2000);
        // The modulo accepts the end of one turn and the start of the next alike, while an offset
        // of dist - 2 would fail.
        EXPECT_NEAR(lv_label_get_scroll_offset(label) % dist, 0, 1);
        gfx_env::display_delete(d);
    });
}

TEST(GfxLabel, DeletingAScrollingLabelStopsItsAnimation) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* label = lv_label_create(black_screen(d));
        lv_obj_set_width(label, 10);
        lv_label_set_long_mode(label, LV_LABEL_LONG_SCROLL_CIRCULAR);
        lv_obj_set_style_anim_duration(label, 1000, 0);
        lv_label_set_text(label, "ABCDEFGHIJ");
        lv_obj_update_layout(label);
        // The one animation is the circular scroll, started because 40 pixels of text do not fit a
        // box of 10.
        EXPECT_EQ(lv_anim_count_running(), 1u);
        lv_obj_delete(label);
        EXPECT_EQ(lv_anim_count_running(), 0u);
        // Runs the timers after the deletion, so an animation still bound to the label would act
        // on it here.
        run_for(100);
        gfx_env::display_delete(d);
    });
}

}  // namespace
