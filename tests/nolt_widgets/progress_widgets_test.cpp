// The overview label, the progress counter and the progress view of the timer application.
#include <overview_label.h>
#include <progress_counter.h>
#include <progress_view.h>
#include <rtos_host.h>

#include <string>
#include <vector>

#include "nolt_widgets_support.h"

namespace {

using namespace nolt_widgets_test;
using widgets_env::Env;

// Checks three widgets by building each inside widgets_env::run, feeding it values and reading the
// outcome from its LVGL object tree. Parts are found by child index, so the tests pin the order of
// children along with texts, colours and sizes. Where a widget animates, widgets_env::step moves
// time forward and the steps add up: after step(400) and step(1000) a check sees the state at 1400
// ms. The death tests pass a zero count and expect the process to halt.
constexpr uint32_t kDim = 0x3F444D;
// Grey of the waiting segments. It is also the end colour of the cover's gradient and the colour
// the next segment blinks from.
constexpr uint32_t kInactive = 0x656C6F;

// The top or bottom label widget of a column of the overview.
lv_obj_t* overview_cell(OverviewLabel* label, int column, int row) {
    // Two nested lookups: the base holds the columns (0 work, 1 rest) and a column holds its rows
    // (0 title, 1 interval). The result is the label widget's own object, which label_text and
    // text_color expect.
    return lv_obj_get_child(lv_obj_get_child(obj(overview_label_get_base(label)), column), row);
}

// Reads the colour from the library label inside the widget, the same first child that label_text
// reads, because that is the object that draws the text.
uint32_t text_color(lv_obj_t* label_widget) {
    return hex(lv_obj_get_style_text_color(lv_obj_get_child(label_widget, 0), LV_PART_MAIN));
}

TEST(OverviewLabel, MinutesHoursAndBoth) {
    if (!widgets_env::run([](Env& env) {
            widgets_env::install_themes(env);
            OverviewLabel* label = overview_label_alloc(env.front_screen());
            struct Case {
                uint32_t minutes;
                const char* text;
            };
            // Under an hour the text is minutes with "m", and whole hours drop the minutes.
            // Anything else is h:mm with the minutes padded to two digits: 125 = 2 * 60 + 5 gives
            // "2:05". 59 and 60 sit on either side of the switch to hours, and 0 still gives a
            // text.
            for (const Case& c : {Case{20, "20m"}, Case{5, "5m"}, Case{0, "0m"}, Case{59, "59m"}, Case{60, "1h"},
                                  Case{90, "1:30"}, Case{120, "2h"}, Case{125, "2:05"}}) {
                // Both columns get the same value, so one expected text checks the formatting of
                // each of them.
                overview_label_set_intervals(label, c.minutes, c.minutes);
                EXPECT_EQ(label_text(overview_cell(label, 0, 1)), c.text) << c.minutes;
                EXPECT_EQ(label_text(overview_cell(label, 1, 1)), c.text) << c.minutes;
            }
            // Different values this time, so that swapped columns would show up.
            overview_label_set_intervals(label, 20, 5);
            EXPECT_EQ(label_text(overview_cell(label, 0, 0)), "WORK");
            EXPECT_EQ(label_text(overview_cell(label, 0, 1)), "20m");
            EXPECT_EQ(label_text(overview_cell(label, 1, 0)), "REST");
            EXPECT_EQ(label_text(overview_cell(label, 1, 1)), "5m");
            overview_label_free(label);
        }))
        return;
}

// Work lights up at once, rest a second later; each holds 750 ms and dims again.
TEST(OverviewLabel, ColumnsLightUpOneAfterTheOther) {
    if (!widgets_env::run([](Env& env) {
            widgets_env::install_themes(env);
            OverviewLabel* label = overview_label_alloc(env.front_screen());
            overview_label_set_intervals(label, 25, 5);
            // No time has passed yet, so both columns must start dim. One title and one interval
            // stand for the four cells.
            EXPECT_EQ(text_color(overview_cell(label, 0, 0)), kDim);
            EXPECT_EQ(text_color(overview_cell(label, 1, 1)), kDim);
            // At 400 ms work is lit, its title in red and its interval in white, while rest has
            // not had its turn.
            widgets_env::step(400);
            EXPECT_EQ(text_color(overview_cell(label, 0, 0)), 0xFF0000u);
            EXPECT_EQ(text_color(overview_cell(label, 0, 1)), 0xFFFFFFu);
            EXPECT_EQ(text_color(overview_cell(label, 1, 0)), kDim);
            // Now at 1400 ms: work has finished its hold and is dim again, and rest, which started
            // a second after it, is lit with a green title.
            widgets_env::step(1000);
            EXPECT_EQ(text_color(overview_cell(label, 0, 0)), kDim);
            EXPECT_EQ(text_color(overview_cell(label, 1, 0)), 0x13F562u);
            EXPECT_EQ(text_color(overview_cell(label, 1, 1)), 0xFFFFFFu);
            widgets_env::step(1000);
            EXPECT_EQ(text_color(overview_cell(label, 1, 0)), kDim);
            // By 2400 ms the sequence has run once. A count of zero shows that nothing repeats or
            // is left running before the label is freed.
            EXPECT_EQ(lv_anim_count_running(), 0u);
            overview_label_free(label);
        }))
        return;
}

TEST(ProgressCounter, RollsFromThePreviousNumberToTheNewOne) {
    if (!widgets_env::run([](Env& env) {
            widgets_env::install_themes(env);
            ProgressCounter* counter = progress_counter_alloc(env.front_screen());
            // With 2 of 3 done the roller has to hold 2 and the number before it, 1. The total
            // sits outside the roller, as the second child of the base, so it does not move with
            // the roll.
            progress_counter_set_values(counter, 2, 3);
            lv_obj_t* base = obj(progress_counter_get_base(counter));
            lv_obj_t* roller = lv_obj_get_child(base, 0);
            lv_obj_t* done = lv_obj_get_child(roller, 0);
            lv_obj_t* prev = lv_obj_get_child(roller, 1);
            EXPECT_EQ(label_text(done), "2");
            EXPECT_EQ(label_text(prev), "1");
            EXPECT_EQ(label_text(lv_obj_get_child(base, 1)), "/3");
            for (lv_obj_t* l : {done, prev, lv_obj_get_child(base, 1)}) EXPECT_EQ(text_color(l), 0xFFFFFFu);
            // The roller is one number high and shows the previous one first.
            lv_obj_update_layout(base);
            // LVGL works out sizes lazily, so the height is valid only after the layout update
            // above. It must be positive: with a height of 0 the scroll checks below could not
            // tell the start of the roll from its end.
            int32_t line = lv_obj_get_height(done);
            ASSERT_GT(line, 0);
            EXPECT_EQ(lv_obj_get_height(roller), line);
            // The new number is the roller's first child and the previous one lies a line below
            // it. Scrolled by one line the roller shows "1", and scrolled to 0 it shows "2".
            EXPECT_EQ(lv_obj_get_scroll_y(roller), line);
            // The roll has not begun at 450 ms and is complete at 950 ms, so the scroll position
            // is checked on both sides of the movement and not during it.
            widgets_env::step(450);
            EXPECT_EQ(lv_obj_get_scroll_y(roller), line);
            widgets_env::step(500);
            EXPECT_EQ(lv_obj_get_scroll_y(roller), 0);
            progress_counter_free(counter);
        }))
        return;
}

// The roller shows the number before the done count, so the count must be at least 1. EXPECT_EXIT
// runs the statement in a child process and needs both the halt exit code and the message on its
// error output, so nothing is freed here.
TEST(ProgressCounterDeath, NoneDoneCrashes) {
    widgets_env::keep_child_folders();
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    ProgressCounter* counter = progress_counter_alloc(env.front_screen());
                    progress_counter_set_values(counter, 0, 3);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

std::vector<int32_t> segment_widths(ProgressView* view) {
    lv_obj_t* base = obj(progress_view_get_base(view));
    // Without this update the widths read below could be those from before the last progress
    // change.
    lv_obj_update_layout(base);
    std::vector<int32_t> widths;
    for (uint32_t i = 0; i < lv_obj_get_child_count(base); i++)
        widths.push_back(lv_obj_get_width(lv_obj_get_child(base, i)));
    return widths;
}

// Index i is the period's position in the run: even ones are work, odd ones are rest.
lv_obj_t* segment(ProgressView* view, int32_t i) { return lv_obj_get_child(obj(progress_view_get_base(view)), i); }

// The segment lies wholly inside the 72 px front display.
bool in_view(ProgressView* view, int32_t i) {
    // Scrolling shifts the coordinates of the children, so the position is read after a layout
    // update. Area bounds are inclusive, hence 0 to 71 for 72 pixels. A segment cut off at either
    // edge does not count as in view.
    lv_obj_update_layout(obj(progress_view_get_base(view)));
    lv_area_t area;
    lv_obj_get_coords(segment(view, i), &area);
    return area.x1 >= 0 && area.x2 <= 71;
}

TEST(ProgressView, SegmentWidthsFollowTheCycleCount) {
    if (!widgets_env::run([](Env& env) {
            ProgressView* view = progress_view_alloc(env.front_screen());
            struct Case {
                uint32_t cycles;
                int32_t work;
                int32_t rest;
            };
            // The widths leave one pixel for each gap between segments: for 3 cycles, 3 * 18 + 2 *
            // 7 = 68, and the 4 gaps make 72. From 7 cycles on the widths stop shrinking at 6 and
            // 3, so 35 cycles are wider than the display and have to scroll.
            for (const Case& c : {Case{1, 72, 0}, Case{2, 31, 8}, Case{3, 18, 7}, Case{4, 12, 6}, Case{5, 8, 6},
                                  Case{6, 7, 4}, Case{7, 6, 3}, Case{35, 6, 3}}) {
                progress_view_set_progress(view, 0, c.cycles, false);
                std::vector<int32_t> expected;
                // A run ends on work with no rest after it, so n cycles give 2n - 1 segments. One
                // cycle is a single segment, and the rest width of 0 in its case is not used.
                for (uint32_t i = 0; i < 2 * c.cycles - 1; i++) expected.push_back(i % 2 == 0 ? c.work : c.rest);
                EXPECT_EQ(segment_widths(view), expected) << c.cycles;
                EXPECT_EQ(lv_obj_get_height(segment(view, 0)), 3);
            }
            // Moving to another period must leave the widths alone, since they depend on the cycle
            // count.
            progress_view_set_progress(view, 1, 3, false);
            EXPECT_EQ(segment_widths(view), (std::vector<int32_t>{18, 7, 18, 7, 18}));
            progress_view_free(view);
        }))
        return;
}

// Finished and current segments in their kind's colours, the current one uncovered after a second,
// waiting ones grey.
TEST(ProgressView, ColoursOfFinishedCurrentAndWaitingSegments) {
    if (!widgets_env::run([](Env& env) {
            ProgressView* view = progress_view_alloc(env.front_screen());
            // Period 1 of 3 cycles is the first rest: segment 0 is finished, 1 is current and 2 to
            // 4 are waiting.
            progress_view_set_progress(view, 1, 3, false);
            EXPECT_EQ(bg_color(segment(view, 0)), 0xFF0002u);
            EXPECT_EQ(bg_grad_color(segment(view, 0)), 0x9B0000u);
            EXPECT_EQ(bg_color(segment(view, 1)), 0x00E96Bu);
            EXPECT_EQ(bg_grad_color(segment(view, 1)), 0x00833Du);
            for (int i : {2, 3, 4}) EXPECT_EQ(bg_color(segment(view, i)), kInactive) << i;
            // Only the current segment has a child, the grey cover that hides its colours at
            // first. The colours read above are already set underneath it.
            EXPECT_EQ(lv_obj_get_child_count(segment(view, 0)), 0u);
            ASSERT_EQ(lv_obj_get_child_count(segment(view, 1)), 1u);
            lv_obj_t* cover = lv_obj_get_child(segment(view, 1), 0);
            EXPECT_EQ(bg_color(cover), 0x9FAAAFu);
            EXPECT_EQ(bg_grad_color(cover), kInactive);
            lv_obj_update_layout(cover);
            // The cover starts as wide as its segment, 7 px for a rest of 3 cycles. It still has
            // that width at 950 ms and has shrunk to nothing by 1400 ms.
            EXPECT_EQ(lv_obj_get_width(cover), 7);
            widgets_env::step(950);
            lv_obj_update_layout(cover);
            EXPECT_EQ(lv_obj_get_width(cover), 7);
            widgets_env::step(450);
            lv_obj_update_layout(cover);
            EXPECT_EQ(lv_obj_get_width(cover), 0);

            // Waiting for the next period: the coloured ones dimmed, the next one blinking from grey.
            progress_view_set_progress(view, 1, 3, true);
            EXPECT_EQ(bg_color(segment(view, 0)), hex(lv_color_darken(lv_color_hex(0xFF0002), 127)));
            EXPECT_EQ(bg_grad_color(segment(view, 1)), hex(lv_color_darken(lv_color_hex(0x00833D), 127)));
            // Calling the setter again on the same view must also drop the cover of the running
            // state.
            EXPECT_EQ(lv_obj_get_child_count(segment(view, 1)), 0u);
            EXPECT_EQ(bg_color(segment(view, 2)), kInactive);
            EXPECT_EQ(bg_grad_color(segment(view, 2)), kInactive);
            EXPECT_EQ(bg_color(segment(view, 3)), kInactive);
            // The first peak of the blink is due about 1.5 s after the call, and both gradient
            // colours are checked there.
            widgets_env::step(1520);
            EXPECT_EQ(bg_color(segment(view, 2)), 0xFE567Au);
            EXPECT_EQ(bg_grad_color(segment(view, 2)), 0xE80919u);
            // Back to grey in 1.5 s, grey for a second, and again, for ever.
            widgets_env::step(1500);
            EXPECT_EQ(bg_color(segment(view, 2)), kInactive);
            widgets_env::step(900);
            EXPECT_EQ(bg_color(segment(view, 2)), kInactive);
            // The time since the call is now 1520 + 1500 + 900 + 620 = 4540 ms, about 3 s after
            // the first peak, so the second peak is due.
            widgets_env::step(620);
            EXPECT_EQ(bg_color(segment(view, 2)), 0xFE567Au);

            // Nothing finished yet: the first segment is the next one.
            progress_view_set_progress(view, -1, 2, true);
            EXPECT_EQ(bg_color(segment(view, 1)), kInactive);
            widgets_env::step(1520);
            EXPECT_EQ(bg_color(segment(view, 0)), 0xFE567Au);
            progress_view_free(view);
        }))
        return;
}

TEST(ProgressView, ManyCyclesScrollToKeepTheCurrentSegmentInView) {
    if (!widgets_env::run([](Env& env) {
            ProgressView* view = progress_view_alloc(env.front_screen());
            // Early periods fit without scrolling.
            progress_view_set_progress(view, 5, 35, true);
            EXPECT_TRUE(in_view(view, 0));
            EXPECT_FALSE(in_view(view, 13));
            // Waiting: at once, with seven segments ahead in view.
            progress_view_set_progress(view, 20, 35, true);
            EXPECT_TRUE(in_view(view, 27));
            EXPECT_TRUE(in_view(view, 20));
            EXPECT_FALSE(in_view(view, 28));
            // Running: the view scrolls after 600 ms.
            progress_view_set_progress(view, 40, 35, false);
            EXPECT_TRUE(in_view(view, 0));
            widgets_env::step(550);
            EXPECT_FALSE(in_view(view, 47));
            widgets_env::step(500);
            EXPECT_TRUE(in_view(view, 47));
            EXPECT_TRUE(in_view(view, 40));
            // Near the end the last segment is the one kept in view.
            progress_view_set_progress(view, 66, 35, true);
            EXPECT_TRUE(in_view(view, 68));
            lv_area_t last;
            lv_obj_get_coords(segment(view, 68), &last);
            EXPECT_EQ(last.x2, 71);
            progress_view_free(view);
        }))
        return;
}

// Zero cycles would make the segment count 2 * 0 - 1, so the view has to halt instead of laying
// anything out.
TEST(ProgressViewDeath, NoCyclesCrashes) {
    widgets_env::keep_child_folders();
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    ProgressView* view = progress_view_alloc(env.front_screen());
                    progress_view_set_progress(view, 0, 0, false);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

}  // namespace
