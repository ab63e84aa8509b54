// The end-of-run summaries: the summary label's texts and cross-fade, the summary view's elements.
#include <rtos_host.h>
#include <summary_label.h>
#include <summary_view.h>

#include <string>
#include <vector>

#include "nolt_widgets_support.h"

namespace {

using namespace nolt_widgets_test;
using widgets_env::Env;

// Tests how the two summary widgets change over time, by stepping the clock and reading style
// values from their LVGL objects. For the label, opacity and vertical offset are captured together
// as one value, so a cross-fade can be compared as a whole at its start, middle and end. For the
// view, the tests follow the opacity of the elements and count the completion callback in a
// global, which has to be reset before each run that is checked. A last test expects a zero cycle
// count to halt the process.
struct Faded {
    // Wider than LVGL's 8-bit opacity, so it prints as a number and not as a character.
    int32_t opa;
    int32_t translate_y;
    bool operator==(const Faded& o) const { return opa == o.opa && translate_y == o.translate_y; }
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages,
// which would otherwise show the raw bytes of the struct.
void PrintTo(const Faded& f, std::ostream* os) { *os << "{opa " << f.opa << ", y " << f.translate_y << "}"; }

Faded faded(lv_obj_t* o) {
    return {lv_obj_get_style_opa(o, LV_PART_MAIN), lv_obj_get_style_translate_y(o, LV_PART_MAIN)};
}

TEST(SummaryLabel, ShowsTheCyclesAndCrossFadesWithTheMessage) {
    if (!widgets_env::run([](Env& env) {
            widgets_env::install_themes(env);
            SummaryLabel* label = summary_label_alloc(env.front_screen());
            lv_obj_t* base = obj(summary_label_get_base(label));
            lv_obj_t* cycles = lv_obj_get_child(base, 0);
            lv_obj_t* message = lv_obj_get_child(base, 1);
            // Before a count is set the message is the visible one. The two texts are children of
            // the same base and swap by opacity, not by being hidden or removed.
            EXPECT_EQ(label_text(message), "Well done!");
            EXPECT_EQ(faded(message), (Faded{255, 0}));
            EXPECT_EQ(faded(cycles), (Faded{0, 0}));

            // Setting the count shows the cycles at once, with no step in between. The one count
            // fills both sides of the text, so 4 gives "4/4".
            summary_label_set_cycles_count(label, 4);
            EXPECT_EQ(label_text(lv_obj_get_child(cycles, 1)), "4/4");
            EXPECT_EQ(faded(cycles), (Faded{255, 0}));
            EXPECT_EQ(faded(message), (Faded{0, 0}));

            // The message rises into place while the cycles rise away, then the other way round.
            summary_label_switch_display(label);
            // 300 ms is enough for the whole cross-fade. The text that leaves ends transparent and
            // 7 px above its place.
            widgets_env::step(300);
            EXPECT_EQ(faded(message), (Faded{255, 0}));
            EXPECT_EQ(faded(cycles), (Faded{0, -7}));
            summary_label_switch_display(label);
            // A sample in the middle of the fade: the returning cycles must be partly opaque and
            // still above their place, which a plain switch without animation would fail.
            widgets_env::step(120);
            Faded half = faded(cycles);
            EXPECT_GT(half.opa, 0);
            EXPECT_LT(half.opa, 255);
            EXPECT_LT(half.translate_y, 0);
            // 120 + 180 = 300 ms since the switch, the same time as the first fade, and now the
            // two texts have changed roles.
            widgets_env::step(180);
            EXPECT_EQ(faded(cycles), (Faded{255, 0}));
            EXPECT_EQ(faded(message), (Faded{0, -7}));
            summary_label_free(label);
        }))
        return;
}

int g_completed;

void count_completed(void* context) {
    // The counter's own address is passed as the context, so this proves that the view hands the
    // pointer back unchanged.
    EXPECT_EQ(context, &g_completed);
    g_completed++;
}

// Elements are 70 / n wide, at most ten; they appear from 500 ms on, and the last one calls back.
TEST(SummaryView, ElementsAppearOneAfterTheOtherThenCallBack) {
    if (!widgets_env::run([](Env& env) {
            SummaryView* view = summary_view_alloc(env.front_screen());
            g_completed = 0;
            // Set once for all the cases below, so the callback also has to survive each new cycle
            // count.
            summary_view_set_completed_callback(view, count_completed, &g_completed);
            lv_obj_t* base = obj(summary_view_get_base(view));
            struct Case {
                uint32_t cycles;
                uint32_t elements;
                int32_t width;
            };
            // The width is a whole-number division: 12 cycles are capped at 10 elements, 70 / 10 =
            // 7, and 70 / 3 = 23 leaves one pixel over. 12 and 10 give the same layout, yet the
            // second must start again from transparent elements.
            for (const Case& c : {Case{12, 10, 7}, Case{10, 10, 7}, Case{3, 3, 23}, Case{1, 1, 70}}) {
                summary_view_set_cycles_count(view, c.cycles);
                lv_obj_update_layout(base);
                ASSERT_EQ(lv_obj_get_child_count(base), c.elements) << c.cycles;
                for (uint32_t i = 0; i < c.elements; i++) {
                    lv_obj_t* element = lv_obj_get_child(base, int32_t(i));
                    EXPECT_EQ(lv_obj_get_width(element), c.width);
                    EXPECT_EQ(lv_obj_get_height(element), 7);
                    EXPECT_EQ(bg_color(element), 0xFF001Du);
                    EXPECT_EQ(bg_grad_color(element), 0x680000u);
                    // The colours are in place from the start and only the opacity is animated, so
                    // an element that has not appeared yet is transparent, not missing.
                    EXPECT_EQ(lv_obj_get_style_bg_opa(element, LV_PART_MAIN), 0);
                }
                // Cleared for each case, so the count below belongs to this run and also shows
                // that the callback does not repeat.
                g_completed = 0;
                // 450 ms is just short of the start of the first element. The next step goes to
                // 2450 ms, well past the last one.
                widgets_env::step(450);
                EXPECT_EQ(lv_obj_get_style_bg_opa(lv_obj_get_child(base, 0), LV_PART_MAIN), 0);
                widgets_env::step(2000);
                EXPECT_EQ(g_completed, 1) << c.cycles;
                for (uint32_t i = 0; i < c.elements; i++) {
                    lv_obj_t* element = lv_obj_get_child(base, int32_t(i));
                    EXPECT_EQ(lv_obj_get_style_bg_opa(element, LV_PART_MAIN), 255) << i;
                    // The white flash is over.
                    EXPECT_EQ(lv_obj_get_style_bg_opa(lv_obj_get_child(element, 0), LV_PART_MAIN), 0) << i;
                }
            }
            summary_view_free(view);
        }))
        return;
}

// The first elements appear before the last: ease-in over the second after the start.
TEST(SummaryView, TheLastElementAppearsLast) {
    if (!widgets_env::run([](Env& env) {
            SummaryView* view = summary_view_alloc(env.front_screen());
            g_completed = 0;
            summary_view_set_completed_callback(view, count_completed, &g_completed);
            // 12 cycles give ten elements, so index 9 below is the last one.
            summary_view_set_cycles_count(view, 12);
            lv_obj_t* base = obj(summary_view_get_base(view));
            // At 1200 ms the sequence is under way: the first element shows, the last is still
            // transparent and the callback has not come. By 1600 ms the last one has had its turn
            // and the callback has fired.
            widgets_env::step(1200);
            EXPECT_GT(lv_obj_get_style_bg_opa(lv_obj_get_child(base, 0), LV_PART_MAIN), 0);
            EXPECT_EQ(lv_obj_get_style_bg_opa(lv_obj_get_child(base, 9), LV_PART_MAIN), 0);
            EXPECT_EQ(g_completed, 0);
            widgets_env::step(400);
            EXPECT_EQ(g_completed, 1);
            summary_view_free(view);
        }))
        return;
}

// The element width is 70 divided by the count, so zero has no layout and must halt. The check
// runs in a child process, which ends before the view could be freed.
TEST(SummaryViewDeath, NoCyclesCrashes) {
    widgets_env::keep_child_folders();
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    SummaryView* view = summary_view_alloc(env.front_screen());
                    summary_view_set_cycles_count(view, 0);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

}  // namespace
