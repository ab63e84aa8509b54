// Text and image widgets, layout, canvas, countdown, navigation bar and item list on both displays.
#include <canvas.h>
#include <datetime.h>
#include <flex_box.h>
#include <gtest/gtest.h>
#include <image.h>
#include <kelo_hal_rtc.h>
#include <label.h>
#include <nav_bar.h>
#include <progress_bar.h>
#include <rtos_host.h>
#include <snap_image.h>
#include <var_item_list.h>

#include <cstring>
#include <string>
#include <vector>

#include "widgets_env.h"

namespace {

using widgets_env::Env;

constexpr Color kWhite{0xFF, 0xFF, 0xFF, 0xFF};
constexpr Color kBlack{0x00, 0x00, 0x00, 0xFF};

// Gives the LVGL object embedded in the widget, so that tests can read the library's own state.
// The pointer is good only as long as the widget lives.
lv_obj_t* obj(Widget* w) {
    return &w->base;
}
// The library label inside a label widget.
lv_obj_t* inner_label(Label* label) {
    // Depends on the library label being the first child of the widget's object.
    return lv_obj_get_child(obj(label_get_base(label)), 0);
}

// Offers a Short press of the key; true when consumed.
bool press(Widget* widget, InputKey key) {
    InputEvent event{uint8_t(key), uint8_t(InputTypeShort), 0, 0};
    return widget_input(widget, &event);
}

// An opaque black background makes untouched pixels read as 0, which lit_columns and the pixel
// checks rely on.
void black_screen(Widget* screen) {
    lv_obj_set_style_bg_color(obj(screen), lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj(screen), LV_OPA_COVER, LV_PART_MAIN);
}

// Lit columns of a front frame: x of every column with a pixel brighter than black.
std::vector<int32_t> lit_columns(const widgets_env::Display& d) {
    std::vector<int32_t> columns;
    for(int32_t x = 0; x < d.w; x++) {
        for(int32_t y = 0; y < d.h; y++) {
            if(d.pixel(x, y) != 0) {
                columns.push_back(x);
                // One lit pixel is enough, so a column is listed once. As x rises, back() on the
                // result is the rightmost lit column.
                break;
            }
        }
    }
    return columns;
}

TEST(Label, KeepsItsOwnCopyOfTheText) {
    if(!widgets_env::run([](Env& env) {
           Label* label = label_alloc(env.front_screen());
           char text[] = "abc";
           label_set_text(label, text);
           // Overwrites the caller's buffer after the call. The label must still say "abc", so it
           // cannot be pointing at this array. The new text has the same length and fits.
           strcpy(text, "xyz");
           EXPECT_STREQ(lv_label_get_text(inner_label(label)), "abc");
           label_set_text_fmt(label, "%d:%02d", 7, 5);
           EXPECT_STREQ(lv_label_get_text(inner_label(label)), "7:05");
           label_free(label);
       }))
        return;
}

TEST(Label, ScrollDurationIsTextAndThreeSpacesAtTheRate) {
    if(!widgets_env::run([](Env& env) {
           Label* label = label_alloc(env.front_screen());
           const lv_font_t* font = lv_obj_get_style_text_font(inner_label(label), LV_PART_MAIN);
           int32_t space = lv_font_get_glyph_width(font, ' ', 0);
           // No text has been set yet, so the text width counts as 0 and just the gap of three
           // spaces remains: 60000 / 600 = 100, which makes 300 times the width of a space.
           EXPECT_EQ(label_calculate_scroll_duration(label, 600), uint32_t(3 * space * 60000 / 600));
           label_set_text(label, "Hello there");
           int32_t width = lv_text_get_width("Hello there", 11, font, 0);
           // 7000 does not divide 60000, so the result depends on multiplying before dividing. The
           // 11 is the length of "Hello there" in bytes.
           EXPECT_EQ(label_calculate_scroll_duration(label, 7000), uint32_t((width + 3 * space) * 60000 / 7000));
           label_free(label);
       }))
        return;
}

// Has to be wider than the 72 pixel box of long_label, or there would be nothing to scroll or
// clip.
const char kLong[] = "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG";

// Builds a white label on a black front screen, 72 pixels wide, and refreshes once so that layout
// and mode have taken effect. The caller frees it.
Label* long_label(Env& env, LabelLongContentMode mode, uint32_t duration) {
    black_screen(env.front_screen());
    Label* label = label_alloc(env.front_screen());
    widget_set_width(label_get_base(label), 72);
    label_set_text_color(label, kWhite);
    label_set_text(label, kLong);
    label_set_long_content_mode(label, mode, duration);
    widgets_env::refresh(env);
    return label;
}

// Circular scroll at a rate moves rate/60000 pixels a millisecond, and scroll moves (text - box) in the
// duration; both frame by frame from offset 0.
TEST(Label, ScrollModesMoveByThePixelsOfTheirRate) {
    if(!widgets_env::run([](Env& env) {
           Label* label = long_label(env, LabelLongContentModeScrollCircular, 0);
           // The rate is in pixels a minute: 6000 / 60 = 100 a second. The duration depends on the
           // text, so the label is first made with 0 and then given its real duration below.
           uint32_t duration = label_calculate_scroll_duration(label, 6000); // 100 px a second
           label_set_long_content_mode(label, LabelLongContentModeScrollCircular, duration);
           widgets_env::refresh(env);
           // Setting the mode again starts the scroll from offset 0, the base for the positions
           // expected in the loop.
           EXPECT_EQ(lv_label_get_scroll_offset(inner_label(label)), 0);
           for(int frame = 1; frame <= 5; frame++) {
               widgets_env::step(80);
               // 80 ms at 100 pixels a second is 8 pixels, so the offsets run 8, 16, 24, 32, 40.
               // The tolerance of 1 allows for rounding to whole pixels.
               EXPECT_NEAR(lv_label_get_scroll_offset(inner_label(label)), frame * 8, 1) << frame;
           }
           label_free(label);

           // The first label is freed before this one is made, so just one label scrolls on the
           // front screen.
           label = long_label(env, LabelLongContentModeScroll, 1000);
           const lv_font_t* font = lv_obj_get_style_text_font(inner_label(label), LV_PART_MAIN);
           // The distance is the text width less the 72 pixel box set in long_label. sizeof counts
           // the closing zero byte, hence the minus one.
           int32_t travel = lv_text_get_width(kLong, sizeof(kLong) - 1, font, 0) - 72;
           ASSERT_GT(travel, 0);
           for(int frame = 1; frame <= 4; frame++) {
               widgets_env::step(200);
               // Linear movement over 1000 ms: with a travel of 200 pixels, frame 2 at 400 ms
               // would expect 200 * 2 * 200 / 1000 = 80.
               EXPECT_NEAR(lv_label_get_scroll_offset(inner_label(label)), travel * frame * 200 / 1000, 1) << frame;
           }
           // The far end, held there.
           widgets_env::step(300);
           EXPECT_EQ(lv_label_get_scroll_offset(inner_label(label)), travel);
           label_free(label);
       }))
        return;
}

// Clip cuts at the box; dots end the line with "..." where the font's widths say it fits.
TEST(Label, ClipAndDotsCutWhereTheFontSays) {
    if(!widgets_env::run([](Env& env) {
           Label* label = long_label(env, LabelLongContentModeClip, 0);
           // Narrows the box that long_label made 72 pixels wide, leaving columns 0 to 29.
           widget_set_width(label_get_base(label), 30);
           widgets_env::refresh(env);
           std::vector<int32_t> lit = lit_columns(env.front);
           // Stops the test here if nothing was drawn, because back() on an empty vector is
           // undefined.
           ASSERT_FALSE(lit.empty());
           EXPECT_LE(lit.back(), 29);
           // The lower bound shows that the text runs up to the cut: a glyph sliced at the edge
           // may leave a few dark columns, but no more than four.
           EXPECT_GE(lit.back(), 25);

           const lv_font_t* font = lv_obj_get_style_text_font(inner_label(label), LV_PART_MAIN);
           const char* word = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"; // one line cut inside the word
           label_set_text(label, word);
           // One line high: the same height the clipped line had, so no size change is seen.
           widget_set_height(label_get_base(label), lv_font_get_line_height(font));
           label_set_long_content_mode(label, LabelLongContentModeDots, 0);
           widgets_env::refresh(env);
           // A copy is needed, since the next refresh draws into the same frame buffer.
           std::vector<uint8_t> dots = env.front.frame;
           // The longest start of the text that fits with the dots, drawn plainly.
           std::string cut;
           // Tries "A...", "AB..." and so on, and keeps the last candidate no wider than the 30
           // pixel box. The test thus works out the cut from the font's widths and needs no fixed
           // letter count.
           for(size_t n = 1; n <= strlen(word); n++) {
               std::string candidate = std::string(word, n) + "...";
               if(lv_text_get_width(candidate.c_str(), uint32_t(candidate.size()), font, 0) > 30) break;
               cut = candidate;
           }
           // Back to clip before the shortened text is set, so the dots in this frame come from
           // the string and not from the label's dots mode. Equal frames then prove that both cut
           // at the same letter.
           label_set_long_content_mode(label, LabelLongContentModeClip, 0);
           label_set_text(label, cut.c_str());
           widgets_env::refresh(env);
           EXPECT_EQ(env.front.frame, dots) << cut;
           label_free(label);
       }))
        return;
}

TEST(Image, MissingFileShowsTheLoadErrorPicture) {
    if(!widgets_env::run([](Env& env) {
           Image* image = image_alloc(env.front_screen());
           // A failed load is reported as false, yet the widget still ends up with a source, which
           // is checked below.
           EXPECT_FALSE(image_set_source(image, "/ext/nothing_here.image"));
           lv_obj_t* inner = lv_obj_get_child(obj(image_get_base(image)), 0);
           // LVGL gives the source as an untyped pointer that may be a path or an image
           // descriptor. The cast fits here because the fallback picture is a descriptor in
           // memory.
           const lv_image_dsc_t* shown = static_cast<const lv_image_dsc_t*>(lv_image_get_src(inner));
           ASSERT_NE(shown, nullptr);
           EXPECT_EQ(shown->header.w, 9u);
           EXPECT_EQ(shown->header.h, 9u);
           // The loader that bypasses the cache must report the missing file in the same way.
           EXPECT_FALSE(image_set_source_no_cache(image, "/ext/nothing_here.image"));
           image_free(image);
       }))
        return;
}

TEST(SnapImage, CapturesTheFrameWithDimAndBlur) {
    if(!widgets_env::run([](Env& env) {
           black_screen(env.front_screen());
           Widget* block = widget_alloc(env.front_screen());
           widget_set_width(block, 3);
           widget_set_height(block, 3);
           // The block covers x 10 to 12 and y 5 to 7, so the sampled pixel 11, 6 is its centre,
           // away from the edges.
           widget_set_pos(block, 10, 5);
           widget_set_background_color(block, Color{0x00, 0x00, 0xF0, 0xFF});
           widgets_env::refresh(env);
           // The third Color channel comes back in the top byte of pixel(), so 0xF0 reads as
           // 0xF00000. This also proves that the block was on screen before the capture.
           ASSERT_EQ(env.front.pixel(11, 6), 0xF00000u);

           SnapImage* snap = snap_image_alloc(env.front_screen());
           // The effect is set before the capture that it applies to. Strength 255 darkens a pixel
           // completely, and strength 0 leaves it as it was.
           snap_image_set_effect(snap, SnapImageEffectDim, 255);
           snap_image_capture_display(snap);
           // The block goes after the capture, so from here on its place shows what the snap image
           // holds.
           widget_free(block);
           widgets_env::refresh(env);
           EXPECT_EQ(env.front.pixel(11, 6), 0u); // dimmed to black

           snap_image_set_effect(snap, SnapImageEffectDim, 0);
           // Capturing again replaces the earlier picture. With dim at 0 the block's colour would
           // show if the old frame were still in use.
           snap_image_capture_display(snap);
           widgets_env::refresh(env);
           EXPECT_EQ(env.front.pixel(11, 6), 0u); // the frame without the block, as it is now
           snap_image_free(snap);
       }))
        return;
}

TEST(ProgressBar, FillFollowsThePercentage) {
    if(!widgets_env::run([](Env& env) {
           ProgressBar* bar = progress_bar_alloc(env.front_screen());
           // At 50 pixels wide one per cent is half a pixel, so 50 % must give 25 and 100 % the
           // full 50.
           widget_set_width(progress_bar_get_base(bar), 50);
           lv_obj_t* fill = lv_obj_get_child(obj(progress_bar_get_base(bar)), 0);
           for(auto [value, width] : {std::pair{0, 0}, std::pair{50, 25}, std::pair{100, 50}}) {
               progress_bar_set_value(bar, value);
               // LVGL works out sizes lazily; without this call the width read below could be the
               // one from the previous value.
               lv_obj_update_layout(fill);
               EXPECT_EQ(lv_obj_get_width(fill), width) << value;
           }
           progress_bar_free(bar);
       }))
        return;
}

TEST(Flex, BoxSettersNeedTheFlowAndLayoutChildrenStretch) {
    if(!widgets_env::run([](Env& env) {
           FlexLayout* column = flex_layout_alloc(env.back_screen(), FlexLayoutTypeColumn);
           Label* label = label_alloc(flex_layout_get_base(column));
           label_set_text(label, "x");
           // Widths are not final until the layout has run, so it is forced before the two are
           // compared.
           lv_obj_update_layout(obj(env.back_screen()));
           EXPECT_EQ(widget_get_width(label_get_base(label)), widget_get_width(flex_layout_get_base(column)));

           // Only direct children grow.
           Widget* child = widget_alloc(flex_layout_get_base(column));
           Widget* grandchild = widget_alloc(child);
           // The grandchild belongs to child and not to the column, so the call must leave its
           // grow factor at 0. The same call on child does take effect.
           flex_layout_set_child_widget_grow(column, grandchild, 1);
           EXPECT_EQ(lv_obj_get_style_flex_grow(obj(grandchild), LV_PART_MAIN), 0);
           flex_layout_set_child_widget_grow(column, child, 2);
           EXPECT_EQ(lv_obj_get_style_flex_grow(obj(child), LV_PART_MAIN), 2);

           FlexBox* box = flex_box_alloc(env.back_screen());
           flex_box_set_flow(box, FlexBoxFlowColumn);
           flex_box_set_spacing(box, 4);
           // In a column flow the gap lies between rows, so the spacing of 4 arrives as LVGL's row
           // padding.
           EXPECT_EQ(lv_obj_get_style_pad_row(obj(flex_box_get_base(box)), LV_PART_MAIN), 4);
           flex_layout_free(column);
           flex_box_free(box);
       }))
        return;
}

TEST(FlexDeath, BoxAlignBeforeTheFlowCrashes) {
    // A failed kelo_check ends the whole process, so the run happens inside a death test.
    // googletest then compares the exit code and the message on stderr.
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    FlexBox* box = flex_box_alloc(env.back_screen());
                    flex_box_set_align(box, FlexBoxAlignStart, FlexBoxAlignCenter);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

TEST(Canvas, PixelsLinesRectanglesAndNestedBrackets) {
    if(!widgets_env::run([](Env& env) {
           black_screen(env.front_screen());
           Canvas* canvas = canvas_alloc(env.front_screen(), 8, 4);
           canvas_set_fill_color(canvas, kBlack);
           canvas_fill(canvas);
           // The canvas is 8 wide, so x = -1 and x = 8 are just outside on either side and must be
           // ignored. If one landed elsewhere on the canvas, it would turn up in the list of lit
           // pixels below.
           canvas_draw_pixel(canvas, -1, 0, kWhite);
           canvas_draw_pixel(canvas, 8, 0, kWhite);
           canvas_draw_begin(canvas);
           // No line colour has been set, so the line comes out in the default, which the checks
           // expect to be white.
           canvas_draw_line(canvas, 0, 0, 3, 1);
           canvas_draw_end(canvas);
           widgets_env::refresh(env);
           std::vector<std::pair<int, int>> lit;
           // Reads screen coordinates as canvas coordinates, since the canvas sits at the top left
           // of the screen. Going row by row gives the order of the expected list.
           for(int y = 0; y < 4; y++)
               for(int x = 0; x < 8; x++)
                   if(env.front.pixel(x, y) == 0xFFFFFFu) lit.emplace_back(x, y);
           EXPECT_EQ(lit, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));

           // Rectangles render only at the outermost end.
           canvas_clear(canvas);
           canvas_set_fill_color(canvas, Color{0x00, 0xFF, 0x00, 0xFF});
           canvas_draw_begin(canvas);
           // A second begin nests. The end after the rectangle closes this inner bracket alone, so
           // the pixel must still be 0; the outer end brings the rectangle out.
           canvas_draw_begin(canvas);
           // Covers x 4 to 7 and y 0 to 3. The border is one pixel thick, so 4, 0 is border and 5,
           // 1 is the first filled pixel inside it.
           canvas_draw_rect(canvas, 4, 0, 4, 4, true);
           canvas_draw_end(canvas);
           widgets_env::refresh(env);
           EXPECT_EQ(env.front.pixel(5, 1), 0u);
           canvas_draw_end(canvas);
           widgets_env::refresh(env);
           EXPECT_EQ(env.front.pixel(5, 1), 0x00FF00u); // fill
           EXPECT_EQ(env.front.pixel(4, 0), 0xFFFFFFu); // border in the line colour
           EXPECT_EQ(env.front.pixel(0, 0), 0u);        // cleared
           canvas_free(canvas);
       }))
        return;
}

TEST(CanvasDeath, RectangleOutsideABracketCrashes) {
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    Canvas* canvas = canvas_alloc(env.front_screen(), 4, 4);
                    // The check is about the bracket and not about filling: an outline rectangle
                    // without a begin halts as well.
                    canvas_draw_rect(canvas, 0, 0, 2, 2, false);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

// Sets the milliseconds to 0, so the clock starts at the beginning of a second and the next change
// is a full second away.
void set_clock(time_t t) {
    DateTimeMs now{datetime_timestamp_to_datetime(t), 0};
    kelo_hal_rtc_set_datetime(&now);
}

// A global, because the callback is a lambda without captures that ignores its context. The test
// resets it before use.
int g_zero_calls;

TEST(Countdown, TimeLeftAndSinceFollowTheClock) {
    if(!widgets_env::run([](Env& env) {
           set_clock(1700000000);
           Countdown* countdown = countdown_alloc(env.back_screen());
           lv_obj_t* label = lv_obj_get_child(obj(countdown_get_base(countdown)), 0);
           // 3725 s ago is 3600 + 2 * 60 + 5, hence "01:02:05". The text is there as soon as begin
           // returns, without a timer tick.
           countdown_begin(countdown, 1700000000 - 3725, CountdownDirectionTimeSince, CountdownShowHourWhenNonZero);
           EXPECT_STREQ(lv_label_get_text(label), "01:02:05");
           widgets_env::step(2000);
           // Reads the clock again instead of assuming exactly two seconds, so a slower run does
           // not break the expected text.
           time_t since = kelo_hal_rtc_get_timestamp() - (1700000000 - 3725);
           ASSERT_GT(since, 3725);
           widgets_env::step(120); // the 100 ms timer sees the second that began
           // Builds the last digit from the clock: since = 3727 gives 3727 - 3720 = 7 and
           // "01:02:07". This holds while the seconds have one digit, that is up to 3729.
           EXPECT_EQ(lv_label_get_text(label), "01:02:0" + std::to_string(since - 3720));

           g_zero_calls = 0;
           // The callback is set before begin because a target that has already passed reports
           // from within begin itself.
           countdown_set_callback(
               countdown, [](void*) { g_zero_calls++; }, nullptr);
           // The target lies in the past. The time left is held at zero instead of going negative,
           // and the first call comes at once.
           countdown_begin(countdown, 1700000000 - 10, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);
           EXPECT_STREQ(lv_label_get_text(label), "00:00");
           EXPECT_EQ(g_zero_calls, 1);
           widgets_env::step(3000);
           // One call from begin and about three from the 3000 ms give 4. The bounds of 3 and 5
           // leave room for where the second boundaries fall.
           EXPECT_GE(g_zero_calls, 3); // once a clock second
           EXPECT_LE(g_zero_calls, 5);
           // This target has passed too, but with the hour mode set to always the zero is written
           // with its hours.
           countdown_begin(countdown, 1700000000, CountdownDirectionTimeLeft, CountdownShowHourAlways);
           EXPECT_STREQ(lv_label_get_text(label), "00:00:00");

           // 61 hours show as they are.
           time_t now = kelo_hal_rtc_get_timestamp();
           // Hours are not wrapped into days: 61 * 3600 + 5 s gives "61:00:05".
           countdown_begin(countdown, now + 61 * 3600 + 5, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);
           EXPECT_STREQ(lv_label_get_text(label), "61:00:05");
           countdown_stop(countdown);
           // After the stop two seconds of clock time must leave the text alone.
           widgets_env::step(2000);
           EXPECT_STREQ(lv_label_get_text(label), "61:00:05");
           countdown_free(countdown);
       }))
        return;
}

TEST(NavBar, TrailShowsAndHidesTheTitle) {
    if(!widgets_env::run([](Env& env) {
           NavBar* bar = nav_bar_alloc(env.back_screen());
           nav_bar_set_header_text(bar, "Settings");
           // The title and the trail are found by their place among the bar's children, 1 and 2,
           // so a change in the order in which the bar creates them breaks this test.
           lv_obj_t* title = lv_obj_get_child(obj(nav_bar_get_base(bar)), 1);
           lv_obj_t* trail = lv_obj_get_child(obj(nav_bar_get_base(bar)), 2);
           char name[] = "Wifi";
           nav_bar_push_location(bar, "Menu");
           nav_bar_push_location(bar, name);
           // The last place is wrapped in a white colour mark, while earlier places stay plain.
           // The label reports the raw text, marks included.
           EXPECT_STREQ(lv_label_get_text(trail), "> Menu > #FFFFFF Wifi #");
           EXPECT_TRUE(lv_obj_has_flag(title, LV_OBJ_FLAG_HIDDEN));
           EXPECT_FALSE(lv_obj_has_flag(trail, LV_OBJ_FLAG_HIDDEN));
           nav_bar_pop_location(bar);
           // Reuses the same four-character buffer for a different name. After the pop the old
           // name must be gone and the new one stand in its place.
           strcpy(name, "BLE!");
           nav_bar_push_location(bar, name);
           EXPECT_STREQ(lv_label_get_text(trail), "> Menu > #FFFFFF BLE! #");
           // With no locations left the two labels swap back: the title shows and the trail is
           // hidden.
           nav_bar_reset_location(bar);
           EXPECT_FALSE(lv_obj_has_flag(title, LV_OBJ_FLAG_HIDDEN));
           EXPECT_TRUE(lv_obj_has_flag(trail, LV_OBJ_FLAG_HIDDEN));
           nav_bar_free(bar);
       }))
        return;
}

TEST(NavBarDeath, PopFromAnEmptyBarCrashes) {
    EXPECT_EXIT(widgets_env::run([](Env& env) { nav_bar_pop_location(nav_bar_alloc(env.back_screen())); }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

// Reports in the order they arrived, so tests can check the order as well as the count. Shared by
// the callbacks of three rows and cleared before use.
std::vector<std::string> g_changes;

// The context is a string naming the row, so an entry reads "spin=11". The value is read back from
// the item, which means it must already be updated when the callback runs.
void record_change(VarItem* item, void* context) {
    g_changes.push_back(static_cast<const char*>(context) + std::string("=") +
                        std::to_string(var_item_get_value(item)));
}

// Treats the item pointer as its LVGL row object, then takes child 2 of the row as the editor and
// child 1 of that as the value label. A change in the item's layout or in the child order breaks
// this helper.
std::string editor_text(VarItem* item) {
    lv_obj_t* editor = lv_obj_get_child(reinterpret_cast<lv_obj_t*>(item), 2);
    return lv_label_get_text(lv_obj_get_child(editor, 1));
}

TEST(VarItemList, EditingStepsValuesAndReportsChanges) {
    if(!widgets_env::run([](Env& env) {
           g_changes.clear();
           VarItemList* list = var_item_list_alloc(env.back_screen());
           Widget* base = var_item_list_get_base(list);
           VarItem* spin = var_item_list_add_spinbox(list, "Count", nullptr, 0, 11, 1, record_change, (void*)"spin");
           var_item_set_flags(spin, VAR_ITEM_FLAG_MAX_INFINITE);
           const char* levels[] = {"Low", "Mid", "High"};
           VarItem* sel = var_item_list_add_selector(list, "Level", nullptr, levels, 3, record_change, (void*)"sel");
           VarItem* odd = var_item_list_add_spinbox(list, "Odd", "s", 1, 11, 5, record_change, (void*)"odd");

           // Not editing: Back is the application's; Up moves to the next row.
           EXPECT_FALSE(press(base, InputKeyBack));
           // Ok opens the editor of the first row. From here Up changes the value instead of
           // moving between rows.
           EXPECT_TRUE(press(base, InputKeyOk));
           // From 0 to 11 takes 11 presses; the twelfth finds the value at its maximum and reports
           // nothing. The text there is the infinity sign because of the flag.
           for(int i = 0; i < 12; i++) press(base, InputKeyUp);
           EXPECT_EQ(editor_text(spin), "\xE2\x88\x9E");
           EXPECT_EQ(g_changes.size(), 11u);       // nothing at the top
           EXPECT_TRUE(press(base, InputKeyBack)); // ends the edit, reports anyway
           EXPECT_EQ(g_changes.back(), "spin=11");
           EXPECT_EQ(g_changes.size(), 12u);

           // Long presses are not the list's.
           InputEvent long_up{uint8_t(InputKeyUp), uint8_t(InputTypeLong), 0, 0};
           EXPECT_FALSE(widget_input(base, &long_up));

           // Back has ended the edit, so Up moves through the rows again, from "Count" over
           // "Level" to "Odd".
           press(base, InputKeyUp); // row "Level"
           press(base, InputKeyUp); // row "Odd"
           // Start opens the editor just as Ok does.
           press(base, InputKeyStart);
           g_changes.clear();
           // From 1 in steps of 5 the values land on multiples of 5 and then on the maximum: 5,
           // 10, 11. The fourth press has nowhere to go and adds no report.
           for(int i = 0; i < 4; i++) press(base, InputKeyUp);
           EXPECT_EQ(g_changes, (std::vector<std::string>{"odd=5", "odd=10", "odd=11"}));
           EXPECT_EQ(editor_text(odd), "11 s");
           // Ok and Back differ here: Back reports the value once more on leaving, Ok does not.
           press(base, InputKeyOk); // ends without a report
           EXPECT_EQ(g_changes.size(), 3u);

           // Values outside the range are clamped and not refused: with three choices 7 becomes
           // index 2 and -3 becomes index 0.
           var_item_set_value(sel, 7);
           EXPECT_EQ(var_item_get_value(sel), 2);
           var_item_set_value(sel, -3);
           EXPECT_EQ(editor_text(sel), "Low");
           // The call below takes no length, so the table has one entry for each of the selector's
           // three choices.
           const VarItemKeyValue kv[] = {{"Low", 10}, {"Mid", 20}, {"High", 30}};
           var_item_set_value_key_value(sel, kv, 20);
           EXPECT_EQ(var_item_get_value(sel), 1);
           // A value that is not in the table selects the last entry. The item was at 1 before, so
           // the 2 cannot be left over.
           var_item_set_value_key_value(sel, kv, 99);
           EXPECT_EQ(var_item_get_value(sel), 2);
           var_item_list_free(list);
       }))
        return;
}

TEST(VarItemListDeath, RangeAndStepErrors) {
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    // 100 is not a multiple of 7 (7 * 14 = 98), so adding the row already halts,
                    // before a value is set or a key pressed.
                    var_item_list_add_timebox(var_item_list_alloc(env.back_screen()), "T", 0, 100, 7, nullptr, nullptr);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "Step error: range must be evenly divisible");
}

} // namespace
